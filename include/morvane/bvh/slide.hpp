// Slide into contact: how far the first hierarchy can be translated along a
// unit direction before one of its balls touches a ball of the second.
//
// Every object is a ball of radius `rad`. For an offset d (second item mapped
// into the first hierarchy's frame, minus the first item) and a contact
// distance R, translating the first hierarchy by s * dir leaves the offset
// d - s * dir, which has length R at s = proj -+ sqrt(R^2 - perp2), with
// proj = dir . d and perp2 = d . d - proj^2. The contact parameter is the
// smaller root, or 9e9 when the line of motion misses (perp2 > R^2). It is
// negative for contacts behind the current position, which includes every
// pair closer than R already.
//
// The search is best_first_pairs with the contact parameter in place of the
// distance. A node sphere grown by the contact distance holds the contact balls
// of every object below it, so the line meets it no later than any of them:
// the parameter of the grown sphere is a lower bound for the subtree, and 9e9
// when the line misses it. Since the running best starts above 9e9, entries
// bounded by 9e9 are still expanded until the first object pair is evaluated.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Query of slide_traverse, read only by the search. `dir` is the direction in
/// the first hierarchy's frame and must have unit length; `best` is carried for
/// the callers (they store 9e9) and never read.
template <class T>
struct SlideQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Mat4<T> transform = Mat4<T>::Identity();
  T best = kNoContact<T>;
  T rad = T(0);
  Vec3<T> dir = Vec3<T>(T(1), T(0), T(0));
};

namespace detail {

/// contact_parameter where a square overflows: the offset and the contact
/// distance taken in units of a power of two near the larger of them (exact),
/// the parameter formed there and scaled back. Inputs that are not all
/// finite keep the plain formula's result, except that an infinite contact
/// distance against a finite offset is met at once (-inf), also where the
/// offset's square overflows.
/// The offset comes by value, component by component, so that the fast path
/// of the caller keeps it in registers.
template <class T>
MORVANE_NOINLINE T scaled_contact_parameter(T d0, T d1, T d2, const Vec3<T>& dir, T r, T plain) {
  const Vec3<T> d(d0, d1, d2);
  const T top = std::max(d.cwiseAbs().maxCoeff(), std::fabs(r));
  if (!(top <= std::numeric_limits<T>::max())) {
    if (std::isinf(r) && d.allFinite()) return -std::numeric_limits<T>::infinity();
    return plain;
  }
  const int e = std::ilogb(top);
  const Vec3<T> ds(std::ldexp(d[0], -e), std::ldexp(d[1], -e), std::ldexp(d[2], -e));
  const T rs = std::ldexp(r, -e);
  const T proj = dir[0] * ds[0] + dir[1] * ds[1] + dir[2] * ds[2];
  const T perp2 = (ds[0] * ds[0] + ds[1] * ds[1] + ds[2] * ds[2]) - proj * proj;
  const T r2 = rs * rs;
  if (perp2 > r2) return kNoContact<T>;
  return std::ldexp(proj - std::sqrt(r2 - perp2), e);
}

/// The contact parameter as formed where no square can overflow.
template <class T>
MORVANE_ALWAYS_INLINE T plain_contact_parameter(const Vec3<T>& d, const Vec3<T>& dir, T r) {
  const T proj = dir[0] * d[0] + dir[1] * d[1] + dir[2] * d[2];
  const T perp2 = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - proj * proj;
  const T r2 = r * r;
  if (perp2 > r2) return kNoContact<T>;
  return proj - std::sqrt(r2 - perp2);
}

}  // namespace detail

/// Translation along the unit direction `dir` at which an offset `d` first comes
/// within `r`; 9e9 (in T) when the line of motion misses. Where d.d, proj^2 or
/// r^2 overflows, the same formula is formed on the offset and r scaled down
/// by a power of two (as distance() does for squared distances), so far out
/// the parameter is the true one to rounding, never inf - inf; the result is
/// +-inf only where the parameter itself is beyond the range of T.
template <class T>
MORVANE_ALWAYS_INLINE T contact_parameter(const Vec3<T>& d, const Vec3<T>& dir, T r) {
  constexpr T inf = std::numeric_limits<T>::infinity();
  const T proj = dir[0] * d[0] + dir[1] * d[1] + dir[2] * d[2];
  const T perp2 = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - proj * proj;
  const T r2 = r * r;
  // A square that overflows shows as a miss with d.d infinite, or as a root
  // of infinity or NaN; only there are the squares looked at again.
  if (perp2 > r2) {
    if (perp2 == inf) return detail::scaled_contact_parameter(d[0], d[1], d[2], dir, r, kNoContact<T>);
    return kNoContact<T>;
  }
  const T root = r2 - perp2;
  if (!(root < inf)) return detail::scaled_contact_parameter(d[0], d[1], d[2], dir, r, proj - std::sqrt(root));
  return proj - std::sqrt(root);
}

/// Whether a slide query of this scale is within the plain formula's reach:
/// every offset is at most D (rounding_margin.hpp) and every contact
/// distance at most 3 D + the objects' contact distance (two node radii and
/// the margin), so below 2^(emax / 2 - 3) for both no square overflows, and
/// below 9e9 / 8 no contact parameter comes near 9e9 (|C| <= |d| + R).
template <class T>
inline bool plain_slide_suffices(const PairScale<T>& scale, T contact) {
  constexpr T top = std::min(detail::pow2<T>(std::numeric_limits<T>::max_exponent / 2 - 3), kNoContact<T> / T(8));
  return scale.span < top && std::fabs(contact) < top;
}

/// best_first_pairs policy of the slide: contact parameters in place of
/// distances; offsets are always the second hierarchy's mapped item minus the
/// first hierarchy's item. Wide: the contact parameter that scales offsets
/// whose squares overflow (contact_parameter), and node bounds of at most
/// 9e9: where contact parameters reach beyond 9e9, a node ball met that far
/// out can hold a pair that misses, whose value 9e9 is then the smaller one,
/// so the bound of the node is min(its parameter, 9e9). Without Wide, the
/// plain formula, for queries where neither matters (plain_slide_suffices);
/// the two give the same bits there.
template <class T, bool Wide = true>
struct SlidePolicy {
  const SlideQuery<T>& q;
  const T contact;  // 2 * rad: centre distance at which two object balls touch
  // contact grown by the rounding margin of the query (rounding_margin.hpp),
  // set by begin(): the contact distance of the node bounds beyond the radii
  T reach;
  explicit SlidePolicy(const SlideQuery<T>& query)
      : q(query), contact(T(2) * query.rad), reach(contact) {}

  const Mat4<T>& transform() const { return q.transform; }
  /// The margin of the slide goes into the node balls, not into the push
  /// tests: growing a contact distance by x lowers the parameter by at least
  /// x, and the parameter of a grown ball bounds the computed parameters of
  /// the pairs below it also near grazing (rounding_margin.hpp).
  void begin(const PairScale<T>& scale) {
    const T m = contact_margin(scale, contact);
    reach = m > T(0) ? contact + m : contact;
    if (reach == std::numeric_limits<T>::infinity() && contact != reach) reach = std::numeric_limits<T>::max();
  }
  T push_slack() const { return T(0); }

  static MORVANE_ALWAYS_INLINE T parameter(const Vec3<T>& d, const Vec3<T>& dir, T r) {
    return Wide ? contact_parameter<T>(d, dir, r) : detail::plain_contact_parameter<T>(d, dir, r);
  }
  /// The bound of a node ball: its parameter, at most 9e9 (Wide).
  static MORVANE_ALWAYS_INLINE T bound(const Vec3<T>& d, const Vec3<T>& dir, T r) {
    const T c = parameter(d, dir, r);
    return Wide ? std::min(c, kNoContact<T>) : c;
  }
  template <class Obj>
  void evaluate(const Obj& a, const Obj&, const Vec3<T>& xb, T& best) const {
    const T v = parameter(xb - a.pos, q.dir, contact);
    if (v < best) best = v;
  }
  template <class Vol>
  T node_pair_bound(const Vol& p, const Vol& qn, const Vec3<T>& xq) const {
    return bound(xq - p.center, q.dir, p.radius + qn.radius + reach);
  }
  template <class Vol, class Obj>
  T node_point_bound_first(const Vol& c, const Obj&, const Vec3<T>& xb) const {
    return bound(xb - c.center, q.dir, c.radius + reach);
  }
  template <class Vol, class Obj>
  T node_point_bound_second(const Vol& c, const Vec3<T>& xc, const Obj& a) const {
    return bound(xc - a.pos, q.dir, c.radius + reach);
  }
  /// No best is final: contact parameters can be negative and have no least
  /// value (a pair further behind along the line has a smaller one), so every
  /// heap is drained.
  bool best_is_final(T) const { return false; }
};

/// Slide with caller-held heaps, for loops over many poses. Returns the
/// smallest contact parameter over all object pairs, 9e9 when none can touch,
/// the largest finite T when no object pair exists.
template <class Tree>
typename Tree::Scalar slide_traverse(const Tree& bvh1, const Tree& bvh2,
                                     const SlideQuery<typename Tree::Scalar>& query,
                                     BestFirstScratch<typename Tree::Scalar>& scratch) {
  using T = typename Tree::Scalar;
  if (plain_slide_suffices(pair_scale(bvh1, bvh2, query.transform), T(2) * query.rad)) {
    SlidePolicy<T, false> pol(query);
    return best_first_pairs(bvh1, bvh2, pol, scratch);
  }
  SlidePolicy<T, true> pol(query);
  return best_first_pairs(bvh1, bvh2, pol, scratch);
}

template <class T, class O, int D, class V, class B>
T SphereBVH<T, O, D, V, B>::slide_traverse(const SphereBVH& bvh2, const SlideQuery<T>& query) const {
  BestFirstScratch<T> scratch;
  return ::morvane::bvh::slide_traverse(*this, bvh2, query, scratch);
}

}  // namespace morvane::bvh
