// Rounding margins of the sphere tests of the pair searches.
//
// The object test compares a squared distance formed in T with the squared
// limit; the sphere tests compare distances between node centres (bvh2's
// mapped by X) less the node radii with the limit, or with the running best.
// Each is rounded at the scale of the coordinates, radii and translation it
// reads, and the node radii enclose their objects only as computed in T
// (build.hpp grows them until the distance formed in T is within the
// radius). Where coordinates are large against the pad of the node spheres,
// that rounding exceeds the pad, and a sphere test could fail although an
// object pair below it passes the object test as computed. The margin below,
// formed once per query, widens every sphere test by the whole rounding, so
// no node pair is pruned while an object pair below it can pass; a pair
// pushed for the margin alone holds no passing pair and changes nothing
// reported.
//
// Scale of a query (PairScale), formed from the two root spheres and X only:
//   S_k    bound on |item| for every node centre and object of bvhk in its own
//          frame: |c_root| + 4 r_root (node centres lie within 2 r_root of the
//          root's; see below for radii), or |o| for a tree of one object;
//   M      |A|_F S2 + |t|, X = [A | t]: the magnitude at which X maps bvh2
//          items (0 when X is exactly [I | 0]: the mapping is then exact);
//   D      |c_root1 - X c_root2| + 5 (r_root1 + |A|_2 r_root2), plus the
//          rounding of X c_root2: bound on the offset between any bvh1 item
//          and any mapped bvh2 item, and on every node radius (a node sphere
//          is its objects' Welzl sphere, at most the root's, or within
//          Jung's bound of their box, at most about 2.2 r_root plus two
//          pads: 5 r_root covers both); where a root centre is NaN, S1 + M;
//   stretch (|A|_2 - 1)+ D: how much X can lengthen a bvh2 radius (a few
//          units of rounding for a rigid X; |A|_2 is bounded through the
//          Gershgorin bound of A^T A).
// Offsets and radii enter the rounding relative to themselves, so D is small
// when the clouds are near each other, wherever they are; the coordinates
// enter only through the mapping of bvh2 items, at M.
// Non-finite parts: a NaN coordinate or radius contributes nothing (its
// tests fail whatever the margin), an infinite one saturates at the largest
// finite T, so the margin is always finite, and one object at infinity (left
// out of every node sphere) does not change it.
//
// Distance tests (distance_margin). With u = eps / 2 and gamma_k = k u, for
// an object pair o1 (below bvh1 node P) and o2 (below bvh2 node Q, mapped to
// p = fl(X o2)) that passes the object test, |o1 - p| < |d| (1 + 3.5 u), and
//   |c1 - q| <= |c1 - o1| + |o1 - p| + |p - q|,
//     |c1 - o1| <= r1 (1 + 6 u)                       enclosure as computed
//     |p - q|   <= |A|_2 r2 (1 + 6 u) + 2 gamma4 M      mapping of o2 and c2
// (a mapped point is off by at most gamma4 (|A| |v| + |t|) in each component,
// so by gamma4 (|A|_F |v| + |t|) in all).
// The computed distance adds 4 u |c1 - q|, the two subtractions of the radii
// 2 u (|c1 - q| + 2 r1 + r2) and the sum d + margin u |d + m| (|d| <= 2 D
// where it matters: beyond, every test passes). The best-first searches
// compare with a distance evaluated as computed (4 u of at most D) and form
// best + margin (3 u D where it matters). All together at most 35 u D + 8 u M + stretch;
// the margin is 48 u D + 9 u M + stretch, plus 2^(e/2 + 4) (e the exponent
// of the smallest subnormal) for squares that underflow. The node-point
// tests of the descents read a subset of the same terms.
//
// Contact tests of the slide (contact_margin). The contact parameter
// proj - sqrt(R^2 - perp2) with perp2 = d.d - proj^2 cancels: perp2 carries
// an error of up to 14 u |d|^2, so the parameter of a pair as computed is the
// exact parameter of a contact distance R' with
//   R'^2 within A = 14 u D^2 + 2 u R^2 of R^2,   so |R' - R| <= min(sqrt A, A / 2R)
// (taken as A = 8 eps D^2 + eps R^2). That is far more than eps |d| near
// grazing. The node bounds are grown by a margin delta in their contact
// distance: a node ball grown by 3 min(sqrt A, A / 2R) (the pair's R' and
// the node's own R'n, whose error is at most that of the pair once the node
// is grown) plus 64 u (D + R) + 9 u M (the enclosure, the mapping, the
// offsets, the radius sums and the forward rounding of proj, the root and
// the final subtraction: growing a contact distance by x lowers the
// parameter by at least x) holds the balls of every pair below it as their
// parameters are computed, and the line meets it no later than any of them.
// stretch is added as for distances.
//
// The same distance margin bounds, at the scale of the query, the rounding
// of any node-pair bound against the distances of the pairs below it: a rule
// that stops a best-first search once its front entry's bound exceeds the
// running best can read it (bound >= best + margin: nothing below can come
// under the best as computed).
//
// Two further pieces of the same argument: sphere_gap reads the NaN of a
// distance beyond the range of T less an infinite radius as -inf (no test
// may prune such a node), and roots_may_meet is the references' root
// pre-test widened by the rounding of the world frame.
//
// kRoundingMargin switches every margin off in one edit (they are then 0 and
// every test is as formed without them).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Whether the sphere tests of the pair searches are widened by the rounding
/// margin of their query (see the top of this file).
inline constexpr bool kRoundingMargin = true;

/// Scale of one pair query: M, D and stretch at the top of this file.
template <class T>
struct PairScale {
  T coords = T(0);   ///< M: magnitude of the mapping of bvh2 items
  T span = T(0);     ///< D: bound on every offset of a bvh1 item from a mapped bvh2 item, and every radius
  T stretch = T(0);  ///< (|A|_2 - 1)+ D
};

namespace detail {

/// 2^e, at compile time.
template <class T>
constexpr T pow2(int e) {
  T r = T(1);
  for (; e > 0; --e) r *= T(2);
  for (; e < 0; ++e) r /= T(2);
  return r;
}

/// v with NaN read as 0 and magnitudes beyond the largest finite T saturated.
template <class T>
inline T finite_magnitude(T v) {
  const T a = std::fabs(v);
  if (!(a == a)) return T(0);
  return std::min(a, std::numeric_limits<T>::max());
}

/// a + b for finite non-negative values, saturated at the largest finite T.
template <class T>
inline T saturated_sum(T a, T b) {
  return std::min(a + b, std::numeric_limits<T>::max());
}

/// |v| of the finite parts of v, rounded up a little and saturated; formed
/// without overflow.
template <class T>
inline T l2_magnitude(const Vec3<T>& v) {
  constexpr T up = T(1) + T(4) * std::numeric_limits<T>::epsilon();
  const Vec3<T> a(finite_magnitude(v[0]), finite_magnitude(v[1]), finite_magnitude(v[2]));
  const T top = a.maxCoeff();
  // Squares neither overflow nor lose more than rounding to underflow here.
  constexpr T hi = pow2<T>(std::numeric_limits<T>::max_exponent / 2 - 2);
  constexpr T lo = pow2<T>(std::numeric_limits<T>::min_exponent / 2 + 2);
  if (top < hi && top > lo) return std::sqrt(a.squaredNorm()) * up;
  if (!(top > T(0))) return T(0);
  const Vec3<T> w = a / top;
  return finite_magnitude(top * (std::sqrt(w.squaredNorm()) * up));
}

/// Bound on the square root of the smallest subnormal of T, times 16: the
/// rounding of a distance whose squares underflow.
template <class T>
inline T underflow_floor() {
  constexpr int e = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits;
  constexpr T floor = pow2<T>(e / 2 + 4);
  return floor;
}

/// The root sphere of a tree as the margins read it: the root node, the one
/// object of a tree without nodes (radius 0), or nothing (centre 0, radius 0).
template <class Tree>
void root_of(const Tree& tree, Vec3<typename Tree::Scalar>& c, typename Tree::Scalar& r) {
  using T = typename Tree::Scalar;
  if (!tree.nodes.empty()) {
    c = tree.nodes.back().center;
    r = finite_magnitude(tree.nodes.back().radius);
  } else {
    c = tree.objs.empty() ? Vec3<T>::Zero() : Vec3<T>(tree.objs.front().pos);
    r = T(0);
  }
}

/// Bounds on |A|_F and |A|_2 of the linear part A of x, from A^T A: its trace
/// f >= |A|_F^2 and its largest absolute row sum g >= |A|_2^2 (Gershgorin),
/// taken through sqrt(f) <= (f + 3) / (2 sqrt 3) and sqrt(g) <= (g + 1) / 2,
/// which are tight where they matter (a rotation: f = 3, g = 1) and need no
/// root; rounded up a little. NaN parts read as 0.
template <class T>
inline void linear_norms(const Mat4<T>& x, T& frob, T& norm2) {
  constexpr T eps = std::numeric_limits<T>::epsilon();
  T g[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j)
      g[i][j] = g[j][i] = finite_magnitude(x(0, i) * x(0, j) + x(1, i) * x(1, j) + x(2, i) * x(2, j));
  const T f = g[0][0] + g[1][1] + g[2][2];
  const T rows = std::max(std::max(g[0][0] + g[0][1] + g[0][2], g[1][0] + g[1][1] + g[1][2]),
                          g[2][0] + g[2][1] + g[2][2]);
  frob = finite_magnitude((f + T(3)) * T(0.28867513459481287) * (T(1) + T(8) * eps));
  norm2 = finite_magnitude((rows + T(1)) * T(0.5) * (T(1) + T(8) * eps));
}

}  // namespace detail

/// S of a tree: bound on the magnitude of every node centre and finite object
/// in the tree's own frame (see the top of this file).
template <class Tree>
typename Tree::Scalar tree_reach(const Tree& tree) {
  using T = typename Tree::Scalar;
  Vec3<T> c;
  T r;
  detail::root_of(tree, c, r);
  return detail::saturated_sum(detail::l2_magnitude(c), T(4) * r);
}

/// Scale of a pair query of bvh1 and bvh2 mapped by x.
template <class Tree>
PairScale<typename Tree::Scalar> pair_scale(const Tree& bvh1, const Tree& bvh2, const Mat4<typename Tree::Scalar>& x) {
  using T = typename Tree::Scalar;
  using detail::finite_magnitude;
  using detail::saturated_sum;
  constexpr T eps = std::numeric_limits<T>::epsilon();
  T frob, norm2;
  detail::linear_norms(x, frob, norm2);
  const Vec3<T> t(x(0, 3), x(1, 3), x(2, 3));
  const bool exact = x.template topLeftCorner<3, 3>() == Eigen::Matrix<T, 3, 3>::Identity() && t == Vec3<T>::Zero();

  Vec3<T> c1, c2;
  T r1, r2;
  detail::root_of(bvh1, c1, r1);
  detail::root_of(bvh2, c2, r2);
  PairScale<T> s;
  s.coords = exact ? T(0) : saturated_sum(finite_magnitude(frob * tree_reach(bvh2)), detail::l2_magnitude(t));
  const Vec3<T> gap = c1 - apply_transform(x, c2);
  const T radii = saturated_sum(T(5) * r1, finite_magnitude(T(5) * std::max(norm2, T(1)) * r2));
  const T centres = gap.allFinite() ? detail::l2_magnitude(gap) : saturated_sum(tree_reach(bvh1), s.coords);
  s.span = saturated_sum(saturated_sum(centres, radii), finite_magnitude(T(4) * eps * s.coords));
  s.stretch = norm2 > T(1) ? finite_magnitude((norm2 - T(1)) * s.span) : T(0);
  return s;
}

/// Scale of a single-tree query against the point p (nothing is mapped).
template <class Tree>
PairScale<typename Tree::Scalar> point_scale(const Tree& tree, const Vec3<typename Tree::Scalar>& p) {
  using T = typename Tree::Scalar;
  Vec3<T> c;
  T r;
  detail::root_of(tree, c, r);
  const Vec3<T> gap = c - p;
  PairScale<T> s;
  const T centre = gap.allFinite() ? detail::l2_magnitude(gap)
                                   : detail::saturated_sum(tree_reach(tree), detail::l2_magnitude(p));
  s.span = detail::saturated_sum(centre, T(5) * r);
  return s;
}

/// Margin of the distance tests: a sphere test widened by it passes for
/// every node pair (or node and point) with an object pair below it that the
/// object test accepts, or whose distance is below the best in use, as
/// computed in T. 0 with kRoundingMargin off. Always finite.
template <class T>
T distance_margin(const PairScale<T>& s) {
  if (!kRoundingMargin) return T(0);
  using detail::finite_magnitude;
  using detail::saturated_sum;
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const T m = saturated_sum(finite_magnitude(T(24) * eps * s.span), finite_magnitude(T(4.5) * eps * s.coords));
  return saturated_sum(saturated_sum(m, s.stretch), detail::underflow_floor<T>());
}

/// Margin of the contact tests of the slide, for the contact distance
/// `contact` of two objects: the growth of every node ball's contact distance
/// that keeps its contact parameter below the computed parameter of every
/// pair below it. 0 with kRoundingMargin off. Always finite.
template <class T>
T contact_margin(const PairScale<T>& s, T contact) {
  if (!kRoundingMargin) return T(0);
  using detail::finite_magnitude;
  using detail::saturated_sum;
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const T w = s.span, r = finite_magnitude(contact);
  const T top = std::max(w, r);
  T grazing = T(0);
  if (top > T(0)) {
    // A = 8 eps D^2 + eps R^2 and min(sqrt A, A / 2R), formed in units of a
    // power of two near the larger of D and R so that nothing overflows.
    const int e = std::ilogb(top);
    const T ws = std::ldexp(w, -e), rs = std::ldexp(r, -e);
    const T a = T(8) * eps * ws * ws + eps * rs * rs;
    T g = std::sqrt(a);
    if (rs > T(0)) g = std::min(g, a / (T(2) * rs));
    grazing = finite_magnitude(std::ldexp(T(3) * g * (T(1) + T(8) * eps), e));
  }
  const T linear = saturated_sum(finite_magnitude(T(32) * eps * saturated_sum(w, r)),
                                 finite_magnitude(T(4.5) * eps * s.coords));
  const T m = saturated_sum(saturated_sum(grazing, linear), s.stretch);
  return saturated_sum(m, detail::underflow_floor<T>());
}

/// The root pre-test of the brute-force references, made sound: whether the
/// root spheres of bvh1 and bvh2, placed in the world frame by pos1 and pos2
/// and grown by |limit|, can hold an object pair that the object test (in
/// bvh1's frame, through X = inverse(pos1) pos2) accepts. Objects lie within
/// |A_k|_2 r_k of their mapped root centre and an offset of length l in
/// bvh1's frame is at most |A1|_2 l long in the world, so the radii and the
/// limit are grown by those norms; the roundings of the two world centres,
/// of X and of the test itself are at most 64 u of the world magnitudes
/// (|A_k|_F S_k + |t_k|) and of the roots' span there, and are added as well.
/// For rigid poses that is the plain test (r1 + r2 + |limit|)^2 >= |c1 - c2|^2
/// widened by the rounding only. A NaN limit, centre or pose fails.
template <class Tree>
bool roots_may_meet(const Tree& bvh1, const Tree& bvh2, const Mat4<typename Tree::Scalar>& pos1,
                    const Mat4<typename Tree::Scalar>& pos2, typename Tree::Scalar limit) {
  using T = typename Tree::Scalar;
  using detail::finite_magnitude;
  using detail::saturated_sum;
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const auto& s1 = bvh1.nodes.back();
  const auto& s2 = bvh2.nodes.back();
  T f1, n1, f2, n2;
  detail::linear_norms(pos1, f1, n1);
  detail::linear_norms(pos2, f2, n2);
  n1 = std::max(n1, T(1));
  n2 = std::max(n2, T(1));
  const Vec3<T> c1 = apply_transform(pos1, s1.center), c2 = apply_transform(pos2, s2.center);
  const Vec3<T> t1(pos1(0, 3), pos1(1, 3), pos1(2, 3)), t2(pos2(0, 3), pos2(1, 3), pos2(2, 3));
  const T world = saturated_sum(saturated_sum(finite_magnitude(f1 * tree_reach(bvh1)), detail::l2_magnitude(t1)),
                                saturated_sum(finite_magnitude(f2 * tree_reach(bvh2)), detail::l2_magnitude(t2)));
  const T radii = saturated_sum(finite_magnitude(n1 * s1.radius), finite_magnitude(n2 * s2.radius));
  const T span = saturated_sum(detail::l2_magnitude(Vec3<T>(c1 - c2)), radii);
  const T m = kRoundingMargin ? finite_magnitude(T(32) * eps * saturated_sum(world, span)) : T(0);
  const T r = radii + n1 * std::fabs(limit) + m;
  return r * r >= squared_distance(c1, c2);
}

/// (dist - r1) - r2 as the sphere tests form it, except that the NaN of
/// infinity less infinity (a distance beyond the range of T against an
/// infinite radius: a node whose objects lie farther apart than T reaches)
/// reads as -inf, a node that no test may prune. NaN distances stay NaN.
template <class T>
MORVANE_ALWAYS_INLINE T sphere_gap(T dist, T r1, T r2) {
  const T g = (dist - r1) - r2;
  if (g != g && dist == std::numeric_limits<T>::infinity()) return -std::numeric_limits<T>::infinity();
  return g;
}

/// d > (dist - r1) - r2 with the reading of sphere_gap, the NaN check made
/// only where the plain comparison fails (the stack traversals' tests).
template <class T>
MORVANE_ALWAYS_INLINE bool sphere_test(T d, T dist, T r1, T r2) {
  const T g = (dist - r1) - r2;
  return d > g || (g != g && dist == std::numeric_limits<T>::infinity());
}

/// d > dist - r, the same way.
template <class T>
MORVANE_ALWAYS_INLINE bool sphere_test(T d, T dist, T r) {
  const T g = dist - r;
  return d > g || (g != g && dist == std::numeric_limits<T>::infinity());
}

/// dist - r, with the same reading of infinity less infinity.
template <class T>
MORVANE_ALWAYS_INLINE T sphere_gap(T dist, T r) {
  const T g = dist - r;
  if (g != g && dist == std::numeric_limits<T>::infinity()) return -std::numeric_limits<T>::infinity();
  return g;
}

}  // namespace morvane::bvh
