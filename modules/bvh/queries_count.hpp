// Pair counting queries: how many object pairs of two posed hierarchies lie
// closer than maxdist. The interpreter lock is released around all numeric
// work (in the _vec form after the pose checks).
//
// Counts are int32 and saturate: a pose pair with more than INT32_MAX pairs
// within maxdist reports INT32_MAX (count_pairs_traverse never overflows).
#pragma once

#include <cmath>
#include <cstdint>

#include "bvh/binding_types.hpp"

#include "bvh/pose_pairs.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/geom/transform.hpp"

namespace morvane::bind {

namespace pair_queries {

template <class T>
inline bvh::CountPairsQuery<T> count_query(T maxdist, T maxdist2, const Mat4<T>& x) {
  bvh::CountPairsQuery<T> q;
  q.maxdist = std::fabs(maxdist);  // the sphere tests take the limit's magnitude, as its square does
  q.maxdist2 = maxdist2;
  q.transform = x;
  q.count = 0;
  return q;
}

}  // namespace pair_queries

/// The entry points of this header, compiled once per scalar type in
/// queries_isect_count.cpp; module.cpp registers them.
template <class T>
struct CountPairs {
  static int bvh_count_pairs(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T maxdist) {
    py::gil_scoped_release nogil;
    bvh::CountPairsQuery<T> q =
        pair_queries::count_query<T>(maxdist, maxdist * maxdist, relative_transform<T>(pos1, pos2));
    bvh1.count_pairs_traverse(bvh2, q);
    return q.count;
  }

  static Int32Vec bvh_count_pairs_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<T> pos1, PoseArray<T> pos2, T maxdist) {
    const PosePairs<T> poses(pos1, pos2, CountRule::broadcast, "pos1 and pos2 must have same length");
    const T maxdist2 = maxdist * maxdist;
    return poses.template map<Int32Vec, bvh::PairScratch>([&](const Mat4<T>& x, bvh::PairScratch& scratch) {
      bvh::CountPairsQuery<T> q = pair_queries::count_query<T>(maxdist, maxdist2, x);
      bvh::count_pairs_traverse(bvh1, bvh2, q, scratch);
      return q.count;
    });
  }
};
extern template struct CountPairs<float>;
extern template struct CountPairs<double>;

}  // namespace morvane::bind
