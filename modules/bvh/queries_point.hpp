// Single-hierarchy functions: the nearest object to a point, and the object
// listing on sys.stdout.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bvh/binding_types.hpp"

#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

namespace point_queries {

/// Visitor of best_first_point for the nearest object to a fixed point. The
/// distance goes by the descent's best (largest finite T at the start), the id
/// by a recording threshold that starts at 9e9: an object farther than that is
/// found but not named.
template <class Tree>
struct NearestObject {
  using T = typename Tree::Scalar;
  Vec3<T> p;
  T threshold = T(9e9);
  std::int32_t idx = -1;

  void object(const typename Tree::Obj& o, T& best) {
    const T d = distance(o.pos, p);
    if (threshold > d) idx = o.idx;
    if (d < best) best = d;
    if (d < threshold) threshold = d;
  }
  T bound(const typename Tree::Vol& c) const {
    return distance(c.center, p) - c.radius;
  }
};

}  // namespace point_queries

/// (distance, id) of the object nearest to `point`, in the hierarchy's frame.
/// The id is -1 when no object is closer than 9e9 (or the point is NaN).
template <class T>
py::tuple bvh_min_dist_one(BVH<T>& bvh, Vec3<T> point) {
  T best;
  std::int32_t idx;
  {
    py::gil_scoped_release nogil;
    point_queries::NearestObject<BVH<T>> visit{point};
    bvh::PointHeap<T> heap;
    best = bvh::best_first_point(bvh, bvh.root(), std::numeric_limits<T>::max(), visit, heap);
    idx = visit.idx;
  }
  return py::make_tuple(best, idx);
}

/// Prints "BVH PT  <id> <position array>" for every object in storage order,
/// through sys.stdout as looked up for each line. Holds the lock; returns 0.
template <class T>
int bvh_print(BVH<T>& bvh) {
  for (const auto& o : bvh.objs) {
    py::str head("BVH PT ");
    py::int_ id(o.idx);
    py::array_t<T> pos(3);
    T* d = pos.mutable_data();
    d[0] = o.pos[0];
    d[1] = o.pos[1];
    d[2] = o.pos[2];
    py::print(head, id, pos);
  }
  return 0;
}

#define MORVANE_POINT_ENTRIES(X) \
  X(bvh_print<float>) X(bvh_print<double>) X(bvh_min_dist_one<float>) X(bvh_min_dist_one<double>)
MORVANE_POINT_ENTRIES(MORVANE_DECLARE_ENTRY)

}  // namespace morvane::bind
