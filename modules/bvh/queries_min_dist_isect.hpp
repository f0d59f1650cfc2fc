// Minimum-distance and intersection queries of two posed hierarchies, with
// their brute-force references.
//
// bvh1 is the hierarchy the work is done on, bvh2 is mapped into its frame by
// X = inverse(pos1) * pos2. The bvh_ functions release the interpreter lock
// around all numeric work (the _vec ones after their pose checks); the _fixed
// and naive_ functions hold it throughout.
#pragma once

#include <cmath>
#include <cstdint>

#include "bvh/pybind_eigen.hpp"

#include "bvh/pose_array.hpp"
#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/geom/transform.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

namespace py = pybind11;

namespace pair_queries {

template <class T> using PoseArray = py::array_t<T, py::array::forcecast>;
using BoolVec = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using Int32Vec = Eigen::Matrix<int, Eigen::Dynamic, 1>;
template <class T> using ScalarVec = Eigen::Matrix<T, Eigen::Dynamic, 1>;

template <class T>
inline bvh::MinDistQuery<T> min_dist_query(const Mat4<T>& x) {
  bvh::MinDistQuery<T> q;
  q.id1 = -1;
  q.id2 = -1;
  q.transform = x;
  q.best = T(9e9);
  return q;
}

template <class T>
inline bvh::IsectQuery<T> isect_query(T mindist, T mindist2, const Mat4<T>& x) {
  bvh::IsectQuery<T> q;
  q.mindist = mindist;
  q.mindist2 = mindist2;
  q.hit = false;
  q.transform = x;
  return q;
}

/// Smallest squared distance over all object pairs, starting from 9e9.
template <class T, class Map>
inline T naive_min_dist2(const bvh::SphereBVH<T>& bvh1, const bvh::SphereBVH<T>& bvh2, Map map) {
  T best2 = T(9e9);
  for (const auto& a : bvh1.objs)
    for (const auto& b : bvh2.objs) {
      const T d2 = squared_distance(a.pos, map(b.pos));
      if (d2 < best2) best2 = d2;
    }
  return best2;
}

/// First object pair with squared distance below m2.
template <class T, class Map>
inline bool naive_any_below(const bvh::SphereBVH<T>& bvh1, const bvh::SphereBVH<T>& bvh2, T m2, Map map) {
  for (const auto& a : bvh1.objs)
    for (const auto& b : bvh2.objs)
      if (m2 > squared_distance(a.pos, map(b.pos))) return true;
  return false;
}

}  // namespace pair_queries

// --- minimum distance ------------------------------------------------------

template <class T>
py::tuple bvh_min_dist(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2) {
  T d;
  bvh::MinDistQuery<T> q;
  {
    py::gil_scoped_release nogil;
    q = pair_queries::min_dist_query<T>(relative_transform<T>(pos1, pos2));
    d = bvh1.min_dist_search(bvh2, q);
  }
  return py::make_tuple(d, q.id1, q.id2);
}

template <class T>
py::tuple bvh_min_dist_fixed(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2) {
  bvh::MinDistQuery<T> q = pair_queries::min_dist_query<T>(Mat4<T>::Identity());
  const T d = bvh1.min_dist_search(bvh2, q);
  return py::make_tuple(d, q.id1, q.id2);
}

template <class T>
py::tuple bvh_min_dist_vec(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2,
                           pair_queries::PoseArray<T> pos1, pair_queries::PoseArray<T> pos2) {
  const TransformArrayView<T> v1 = transforms_from_array<T>(pos1);
  const TransformArrayView<T> v2 = transforms_from_array<T>(pos2);
  const std::int64_t n = equal_count(v1.count, v2.count, "pos1 and pos2 must have same length");
  pair_queries::ScalarVec<T> dist;
  pair_queries::Int32Vec id1, id2;
  {
    py::gil_scoped_release nogil;
    dist.resize(n);
    id1.resize(n);
    id2.resize(n);
    bvh::BestFirstScratch<T> scratch;  // heaps shared by every pose
    for (std::int64_t i = 0; i < n; ++i) {
      bvh::MinDistQuery<T> q = pair_queries::min_dist_query<T>(relative_transform<T>(v1.pose(i), v2.pose(i)));
      dist[i] = bvh::min_dist_search(bvh1, bvh2, q, scratch);
      id1[i] = q.id1;
      id2[i] = q.id2;
    }
  }
  py::object d = py::cast(std::move(dist)), a = py::cast(std::move(id1)), b = py::cast(std::move(id2));
  return py::make_tuple(d, a, b);
}

template <class T>
T naive_min_dist(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2) {
  const Mat4<T> x = relative_transform<T>(pos1, pos2);
  const auto map = [&x](const Vec3<T>& p) { return apply_transform(x, p); };
  return std::sqrt(pair_queries::naive_min_dist2(bvh1, bvh2, map));
}

template <class T>
T naive_min_dist_fixed(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2) {
  const auto same = [](const Vec3<T>& p) -> const Vec3<T>& { return p; };
  return std::sqrt(pair_queries::naive_min_dist2(bvh1, bvh2, same));
}

// --- intersection ----------------------------------------------------------

template <class T>
bool bvh_isect(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T mindist) {
  py::gil_scoped_release nogil;
  bvh::IsectQuery<T> q =
      pair_queries::isect_query<T>(mindist, mindist * mindist, relative_transform<T>(pos1, pos2));
  bvh1.isect_traverse(bvh2, q);
  return q.hit;
}

template <class T>
bool bvh_isect_fixed(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, T mindist) {
  bvh::IsectQuery<T> q = pair_queries::isect_query<T>(mindist, mindist * mindist, Mat4<T>::Identity());
  bvh1.isect_traverse(bvh2, q);
  return q.hit;
}

template <class T>
pair_queries::BoolVec bvh_isect_vec(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2,
                                    pair_queries::PoseArray<T> pos1, pair_queries::PoseArray<T> pos2,
                                    T mindist) {
  const TransformArrayView<T> v1 = transforms_from_array<T>(pos1);
  const TransformArrayView<T> v2 = transforms_from_array<T>(pos2);
  const std::int64_t n = broadcast_count(v1.count, v2.count, "pos1 and pos2 must have same length");
  pair_queries::BoolVec hit;
  {
    py::gil_scoped_release nogil;
    hit.resize(n);
    const T mindist2 = mindist * mindist;
    bvh::PairScratch scratch;  // stacks shared by every pose
    for (std::int64_t i = 0; i < n; ++i) {
      const Mat4<T> x = broadcast_relative_transform(v1, v2, i);
      bvh::IsectQuery<T> q = pair_queries::isect_query<T>(mindist, mindist2, x);
      bvh::isect_traverse(bvh1, bvh2, q, scratch);
      hit[i] = q.hit;
    }
  }
  return hit;
}

template <class T>
bool naive_isect(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T mindist) {
  const Mat4<T> x = relative_transform<T>(pos1, pos2);
  if (!bvh1.nodes.empty() && !bvh2.nodes.empty()) {
    // Root spheres in the world frame, grown by mindist, must touch.
    const auto& s1 = bvh1.nodes.back();
    const auto& s2 = bvh2.nodes.back();
    const Vec3<T> c1 = apply_transform(pos1, s1.center), c2 = apply_transform(pos2, s2.center);
    const T r = (s1.radius + s2.radius) + mindist;
    if (!(r * r >= squared_distance(c1, c2))) return false;
  }
  const auto map = [&x](const Vec3<T>& p) { return apply_transform(x, p); };
  return pair_queries::naive_any_below(bvh1, bvh2, mindist * mindist, map);
}

template <class T>
bool naive_isect_fixed(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, T mindist) {
  const auto same = [](const Vec3<T>& p) -> const Vec3<T>& { return p; };
  return pair_queries::naive_any_below(bvh1, bvh2, mindist * mindist, same);
}

}  // namespace morvane::bind
