// The object of one hierarchy nearest to a point: the best-first descent of
// best_first_point from the root, in the hierarchy's own frame.
//
// The distance goes by the descent's best, which starts at the largest finite
// T, so it is always the true smallest distance; the id goes by a recording
// threshold that starts at 9e9, so an object farther than that is found but
// not named (id -1). Of several objects at the smallest distance, the first
// evaluated is named; a distance of 0 ends the search (see best_is_final).
#pragma once

#include <cstdint>
#include <limits>

#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/packed_heap.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Point visitor of best_first_point for the nearest object to p.
template <class Tree>
struct NearestObject {
  using T = typename Tree::Scalar;
  Vec3<T> p;
  T threshold = kNoContact<T>;
  std::int32_t idx = -1;
  /// Rounding margin of the push tests (rounding_margin.hpp); nearest_object
  /// sets it from the tree's root sphere and p.
  T slack = T(0);

  void object(const typename Tree::Obj& o, T& best) {
    const T d = distance(o.pos, p);
    if (threshold > d) idx = o.idx;
    if (d < best) best = d;
    if (d < threshold) threshold = d;
  }
  T bound(const typename Tree::Vol& c) const { return sphere_gap(distance(c.center, p), c.radius); }
  T push_slack() const { return slack; }
  /// A best of 0 is final: no distance is below it, and the threshold took
  /// the 0 as well, so no later object is named.
  bool best_is_final(T best) const { return !(best > T(0)); }
};

/// Distance and id of the object nearest to p.
template <class T>
struct Nearest {
  T distance;
  std::int32_t idx;
};

/// The object of `tree` nearest to `point`, with caller-held heap.
template <class Tree>
Nearest<typename Tree::Scalar> nearest_object(const Tree& tree, const Vec3<typename Tree::Scalar>& point,
                                               PointHeap<typename Tree::Scalar>& heap) {
  using T = typename Tree::Scalar;
  NearestObject<Tree> visit{point};
  visit.slack = distance_margin(point_scale(tree, point));
  const T best = best_first_point(tree, tree.root(), std::numeric_limits<T>::max(), visit, heap);
  return {best, visit.idx};
}

}  // namespace morvane::bvh
