// Single-hierarchy functions: the nearest object to a point, and the object
// listing on sys.stdout.
#pragma once

#include "bvh/binding_types.hpp"

#include "morvane/bvh/nearest_object.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

/// The entry points of this header, compiled once per scalar type in
/// queries_slide_point.cpp; module.cpp registers them.
template <class T>
struct PointQueries {
  /// (distance, id) of the object nearest to `point`, in the hierarchy's frame.
  /// The id is -1 when no object is closer than 9e9 (or the point is NaN).
  static py::tuple bvh_min_dist_one(BVH<T>& bvh, Vec3<T> point) {
    bvh::Nearest<T> r;
    {
      py::gil_scoped_release nogil;
      bvh::PointHeap<T> heap;
      r = bvh::nearest_object(bvh, point, heap);
    }
    return py::make_tuple(r.distance, r.idx);
  }

  /// Prints "BVH PT  <id> <position array>" for every object in storage order,
  /// through sys.stdout as looked up for each line. Holds the lock; returns 0.
  static int bvh_print(BVH<T>& bvh) {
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
};
extern template struct PointQueries<float>;
extern template struct PointQueries<double>;

}  // namespace morvane::bind
