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
//   S_k    bound on |item| and on the radius of every node and object of
//          bvhk, in its own frame: |c_root|_1 + 4 r_root (node centres lie
//          within 2 r_root of the root's; a node sphere is its objects'
//          Welzl sphere, at most the root's, or within Jung's bound of their
//          box, at most about 2.2 r_root plus two pads: the slack of the
//          constants below covers radii up to 5 r_root), or |o|_1 for a tree
//          of one object;
//   W      S1 + |A|_F S2 + |t|_1, X = [A | t]: bound on every bvh1 item, every
//          bvh2 item mapped by X, every offset of a mapped bvh2 item from a
//          bvh1 item, and every radius;
//   stretch (|A|_2 - 1)+ S2: how much X can lengthen a bvh2 radius (a few
//          units of rounding for a rigid X; |A|_2 is bounded through the
//          Gershgorin bound of A^T A).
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
//     |p - q|   <= |A| r2 (1 + 6 u) + gamma4 (|A|_F (|o2| + |c2|) + 2 |t|)
//                                                        mapping of o2 and c2
// and the computed distance, the two subtractions of the radii and the sum
// d + margin add gamma6 |c1 - q| + 2 u (|c1 - q| + r1 + r2) + u |d + m|. All
// terms together stay below 42 u W + stretch; the margin is 48 u W +
// stretch, plus 2^(e/2 + 4) (e the exponent of the smallest subnormal) for
// squares that underflow. The node-point tests of the descents read a subset
// of the same terms. The best-first searches compare a bound with a distance
// evaluated as computed (relative rounding gamma6 of at most 2 W) in place of
// the limit: the same margin covers them.
//
// Contact tests of the slide (contact_margin). The contact parameter
// proj - sqrt(R^2 - perp2) with perp2 = d.d - proj^2 cancels: perp2 carries
// an error of up to 14 u |d|^2, so the parameter of a pair as computed is the
// exact parameter of a contact distance R' with
//   R'^2 within A = 14 u W^2 + 2 u R^2 of R^2,   so |R' - R| <= min(sqrt A, A / 2R)
// (taken as A = 8 eps W^2 + eps R^2).
// That is far more than eps |d| near grazing. The node bounds are grown by a
// margin delta in their contact distance: a node ball grown by
// 3 min(sqrt A, A / 2R) (the pair's R' and the node's own R'n, whose error is
// at most that of the pair once the node is grown) plus 64 u (W + R) (the
// enclosure, the mapping, the offsets and the forward rounding of proj, the
// root and the final subtraction: growing a contact distance by x lowers the
// parameter by at least x) holds the balls of every pair below it as their
// parameters are computed, and the line meets it no later than any of them.
// stretch is added as for distances.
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

/// Scale of one pair query: W and stretch at the top of this file.
template <class T>
struct PairScale {
  T reach = T(0);    ///< W: bound on every item, mapped item, offset and radius
  T stretch = T(0);  ///< (|A|_2 - 1)+ S2
};

namespace detail {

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

/// |v|_1 of the finite parts of v, saturated.
template <class T>
inline T l1_magnitude(const Vec3<T>& v) {
  return saturated_sum(saturated_sum(finite_magnitude(v[0]), finite_magnitude(v[1])), finite_magnitude(v[2]));
}

/// Bound on the square root of the smallest subnormal of T, times 16: the
/// rounding of a distance whose squares underflow.
template <class T>
inline T underflow_floor() {
  constexpr int e = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits;
  return std::ldexp(T(1), e / 2 + 4);
}

}  // namespace detail

/// S of a tree: bound on the magnitude of every node centre, finite object
/// and radius in the tree's own frame (see the top of this file).
template <class Tree>
typename Tree::Scalar tree_reach(const Tree& tree) {
  using T = typename Tree::Scalar;
  if (tree.nodes.empty()) return tree.objs.empty() ? T(0) : detail::l1_magnitude(tree.objs.front().pos);
  const auto& root = tree.nodes.back();
  return detail::saturated_sum(detail::l1_magnitude(root.center), T(4) * detail::finite_magnitude(root.radius));
}

/// Scale of a pair query of bvh1 and bvh2 mapped by x.
template <class Tree>
PairScale<typename Tree::Scalar> pair_scale(const Tree& bvh1, const Tree& bvh2, const Mat4<typename Tree::Scalar>& x) {
  using T = typename Tree::Scalar;
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const T s1 = tree_reach(bvh1), s2 = tree_reach(bvh2);
  // A^T A, its trace (|A|_F^2) and its largest absolute row sum (>= |A|_2^2).
  T frob2 = T(0), gersh = T(0);
  for (int i = 0; i < 3; ++i) {
    T row = T(0);
    for (int j = 0; j < 3; ++j) {
      const T g = x(0, i) * x(0, j) + x(1, i) * x(1, j) + x(2, i) * x(2, j);
      row += detail::finite_magnitude(g);
      if (i == j) frob2 += detail::finite_magnitude(g);
    }
    gersh = std::max(gersh, detail::finite_magnitude(row));
  }
  const T frob = detail::finite_magnitude(std::sqrt(frob2) * (T(1) + T(4) * eps));
  const T norm2 = detail::finite_magnitude(std::sqrt(gersh) * (T(1) + T(4) * eps));
  const Vec3<T> t(x(0, 3), x(1, 3), x(2, 3));
  PairScale<T> s;
  s.reach = detail::saturated_sum(detail::saturated_sum(s1, detail::finite_magnitude(frob * s2)), detail::l1_magnitude(t));
  s.stretch = norm2 > T(1) ? detail::finite_magnitude((norm2 - T(1)) * s2) : T(0);
  return s;
}

/// Scale of a single-tree query against the point p (nothing is mapped).
template <class Tree>
PairScale<typename Tree::Scalar> point_scale(const Tree& tree, const Vec3<typename Tree::Scalar>& p) {
  PairScale<typename Tree::Scalar> s;
  s.reach = detail::saturated_sum(tree_reach(tree), detail::l1_magnitude(p));
  return s;
}

/// Margin of the distance tests: a sphere test widened by it passes for
/// every node pair (or node and point) with an object pair below it that the
/// object test accepts, or whose distance is below the best in use, as
/// computed in T. 0 with kRoundingMargin off. Always finite.
template <class T>
T distance_margin(const PairScale<T>& s) {
  if (!kRoundingMargin) return T(0);
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const T m = detail::saturated_sum(detail::finite_magnitude(T(24) * eps * s.reach), s.stretch);
  return detail::saturated_sum(m, detail::underflow_floor<T>());
}

/// Margin of the contact tests of the slide, for the contact distance
/// `contact` of two objects: the growth of every node ball's contact distance
/// that keeps its contact parameter below the computed parameter of every
/// pair below it. 0 with kRoundingMargin off. Always finite.
template <class T>
T contact_margin(const PairScale<T>& s, T contact) {
  if (!kRoundingMargin) return T(0);
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const T w = s.reach, r = detail::finite_magnitude(contact);
  const T top = std::max(w, r);
  T grazing = T(0);
  if (top > T(0)) {
    // A = 8 eps W^2 + eps R^2 and min(sqrt A, A / 2R), formed in units of a
    // power of two near the larger of W and R so that nothing overflows.
    const int e = std::ilogb(top);
    const T ws = std::ldexp(w, -e), rs = std::ldexp(r, -e);
    const T a = T(8) * eps * ws * ws + eps * rs * rs;
    T g = std::sqrt(a);
    if (rs > T(0)) g = std::min(g, a / (T(2) * rs));
    grazing = detail::finite_magnitude(std::ldexp(T(3) * g * (T(1) + T(8) * eps), e));
  }
  const T linear = detail::finite_magnitude(T(32) * eps * detail::saturated_sum(w, r));
  T m = detail::saturated_sum(detail::saturated_sum(grazing, linear), s.stretch);
  return detail::saturated_sum(m, detail::underflow_floor<T>());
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

/// dist - r, with the same reading of infinity less infinity.
template <class T>
MORVANE_ALWAYS_INLINE T sphere_gap(T dist, T r) {
  const T g = dist - r;
  if (g != g && dist == std::numeric_limits<T>::infinity()) return -std::numeric_limits<T>::infinity();
  return g;
}

}  // namespace morvane::bvh
