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

#include "bvh/binding_types.hpp"

#include "bvh/pose_pairs.hpp"
#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/geom/transform.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

namespace pair_queries {

template <class T>
inline bvh::MinDistQuery<T> min_dist_query(const Mat4<T>& x) {
  bvh::MinDistQuery<T> q;
  q.id1 = -1;
  q.id2 = -1;
  q.transform = x;
  q.best = kNoContact<T>;
  return q;
}

template <class T>
inline bvh::IsectQuery<T> isect_query(T mindist, T mindist2, const Mat4<T>& x) {
  bvh::IsectQuery<T> q;
  q.mindist = std::fabs(mindist);  // the sphere tests take the limit's magnitude, as its square does
  q.mindist2 = mindist2;
  q.hit = false;
  q.transform = x;
  return q;
}

/// Smallest squared distance over all object pairs, starting from 9e9.
template <class T, class Map>
inline T naive_min_dist2(const BVH<T>& bvh1, const BVH<T>& bvh2, Map map) {
  T best2 = kNoContact<T>;
  for (const auto& a : bvh1.objs)
    for (const auto& b : bvh2.objs) {
      const T d2 = squared_distance(a.pos, map(b.pos));
      if (d2 < best2) best2 = d2;
    }
  return best2;
}

/// First object pair with squared distance below m2.
template <class T, class Map>
inline bool naive_any_below(const BVH<T>& bvh1, const BVH<T>& bvh2, T m2, Map map) {
  for (const auto& a : bvh1.objs)
    for (const auto& b : bvh2.objs)
      if (m2 > squared_distance(a.pos, map(b.pos))) return true;
  return false;
}

}  // namespace pair_queries

/// The entry points of this header, compiled once per scalar type in
/// queries_isect_count.cpp; module.cpp registers them.
template <class T>
struct MinDistIsect {
  // --- minimum distance ----------------------------------------------------

  static py::tuple bvh_min_dist(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2) {
    T d;
    bvh::MinDistQuery<T> q;
    {
      py::gil_scoped_release nogil;
      q = pair_queries::min_dist_query<T>(relative_transform<T>(pos1, pos2));
      d = bvh1.min_dist_search(bvh2, q);
    }
    return py::make_tuple(d, q.id1, q.id2);
  }

  static py::tuple bvh_min_dist_fixed(BVH<T>& bvh1, BVH<T>& bvh2) {
    bvh::MinDistQuery<T> q = pair_queries::min_dist_query<T>(Mat4<T>::Identity());
    const T d = bvh1.min_dist_search(bvh2, q);
    return py::make_tuple(d, q.id1, q.id2);
  }

  static py::tuple bvh_min_dist_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<T> pos1, PoseArray<T> pos2) {
    const PosePairs<T> poses(pos1, pos2, CountRule::equal, "pos1 and pos2 must have same length");
    ScalarVec<T> dist;
    Int32Vec id1, id2;
    {
      py::gil_scoped_release nogil;
      dist.resize(poses.size());
      id1.resize(poses.size());
      id2.resize(poses.size());
      bvh::BestFirstScratch<T> scratch;  // heaps shared by every pose
      poses.for_each([&](std::int64_t i, const Mat4<T>& x) {
        bvh::MinDistQuery<T> q = pair_queries::min_dist_query<T>(x);
        dist[i] = bvh::min_dist_search(bvh1, bvh2, q, scratch);
        id1[i] = q.id1;
        id2[i] = q.id2;
      });
    }
    py::object d = py::cast(std::move(dist)), a = py::cast(std::move(id1)), b = py::cast(std::move(id2));
    return py::make_tuple(d, a, b);
  }

  static T naive_min_dist(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2) {
    const Mat4<T> x = relative_transform<T>(pos1, pos2);
    const auto map = [&x](const Vec3<T>& p) { return apply_transform(x, p); };
    return std::sqrt(pair_queries::naive_min_dist2(bvh1, bvh2, map));
  }

  static T naive_min_dist_fixed(BVH<T>& bvh1, BVH<T>& bvh2) {
    const auto same = [](const Vec3<T>& p) -> const Vec3<T>& { return p; };
    return std::sqrt(pair_queries::naive_min_dist2(bvh1, bvh2, same));
  }

  // --- intersection --------------------------------------------------------

  static bool bvh_isect(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T mindist) {
    py::gil_scoped_release nogil;
    bvh::IsectQuery<T> q =
        pair_queries::isect_query<T>(mindist, mindist * mindist, relative_transform<T>(pos1, pos2));
    bvh1.isect_traverse(bvh2, q);
    return q.hit;
  }

  static bool bvh_isect_fixed(BVH<T>& bvh1, BVH<T>& bvh2, T mindist) {
    bvh::IsectQuery<T> q = pair_queries::isect_query<T>(mindist, mindist * mindist, Mat4<T>::Identity());
    bvh1.isect_traverse(bvh2, q);
    return q.hit;
  }

  static BoolVec bvh_isect_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<T> pos1, PoseArray<T> pos2, T mindist) {
    const PosePairs<T> poses(pos1, pos2, CountRule::broadcast, "pos1 and pos2 must have same length");
    const T mindist2 = mindist * mindist;
    return poses.template map<BoolVec, bvh::PairScratch>([&](const Mat4<T>& x, bvh::PairScratch& scratch) {
      bvh::IsectQuery<T> q = pair_queries::isect_query<T>(mindist, mindist2, x);
      bvh::isect_traverse(bvh1, bvh2, q, scratch);
      return q.hit;
    });
  }

  static bool naive_isect(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T mindist) {
    const Mat4<T> x = relative_transform<T>(pos1, pos2);
    // Root spheres in the world frame, grown by |mindist| and the rounding,
    // must touch (bvh::roots_may_meet).
    if (!bvh1.nodes.empty() && !bvh2.nodes.empty() && !bvh::roots_may_meet(bvh1, bvh2, pos1, pos2, mindist))
      return false;
    const auto map = [&x](const Vec3<T>& p) { return apply_transform(x, p); };
    return pair_queries::naive_any_below(bvh1, bvh2, mindist * mindist, map);
  }

  static bool naive_isect_fixed(BVH<T>& bvh1, BVH<T>& bvh2, T mindist) {
    const auto same = [](const Vec3<T>& p) -> const Vec3<T>& { return p; };
    return pair_queries::naive_any_below(bvh1, bvh2, mindist * mindist, same);
  }
};
extern template struct MinDistIsect<float>;
extern template struct MinDistIsect<double>;

}  // namespace morvane::bind
