// Pair counting queries: how many object pairs of two posed hierarchies lie
// closer than maxdist. The interpreter lock is released around all numeric
// work (in the _vec form after the pose checks).
//
// Counts are int32 and saturate: a pose pair with more than INT32_MAX pairs
// within maxdist reports INT32_MAX (count_pairs_traverse never overflows).
#pragma once

#include <cstdint>

#include "bvh/pybind_eigen.hpp"

#include "bvh/queries_min_dist_isect.hpp"

namespace morvane::bind {

namespace pair_queries {

template <class T>
inline bvh::CountPairsQuery<T> count_query(T maxdist, T maxdist2, const Mat4<T>& x) {
  bvh::CountPairsQuery<T> q;
  q.maxdist = maxdist;
  q.maxdist2 = maxdist2;
  q.transform = x;
  q.count = 0;
  return q;
}

}  // namespace pair_queries

template <class T>
int bvh_count_pairs(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T maxdist) {
  py::gil_scoped_release nogil;
  bvh::CountPairsQuery<T> q =
      pair_queries::count_query<T>(maxdist, maxdist * maxdist, relative_transform<T>(pos1, pos2));
  bvh1.count_pairs_traverse(bvh2, q);
  return q.count;
}

template <class T>
pair_queries::Int32Vec bvh_count_pairs_vec(bvh::SphereBVH<T>& bvh1, bvh::SphereBVH<T>& bvh2,
                                           pair_queries::PoseArray<T> pos1, pair_queries::PoseArray<T> pos2,
                                           T maxdist) {
  const TransformArrayView<T> v1 = transforms_from_array<T>(pos1);
  const TransformArrayView<T> v2 = transforms_from_array<T>(pos2);
  const std::int64_t n = broadcast_count(v1.count, v2.count, "pos1 and pos2 must have same length");
  pair_queries::Int32Vec counts;
  {
    py::gil_scoped_release nogil;
    counts.resize(n);
    const T maxdist2 = maxdist * maxdist;
    bvh::PairScratch scratch;  // stacks shared by every pose
    for (std::int64_t i = 0; i < n; ++i) {
      const Mat4<T> x = broadcast_relative_transform(v1, v2, i);
      bvh::CountPairsQuery<T> q = pair_queries::count_query<T>(maxdist, maxdist2, x);
      bvh::count_pairs_traverse(bvh1, bvh2, q, scratch);
      counts[i] = q.count;
    }
  }
  return counts;
}

}  // namespace morvane::bind
