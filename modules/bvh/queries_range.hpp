// Id-range intersection queries.
//
//   bvh_isect_fixed_range_vec  per broadcast pose pair: the first pair closer
//                              than mindist whose raw ids lie in [lb1, ub1] and
//                              [lb2, ub2] (the ids filter pairs only, never
//                              nodes);
//   bvh_isect_range_single     trimming of the bvh1 id window [0, nasym1 - 1] by
//   bvh_isect_range            clashes (isect_range_traverse), one pose pair or
//                              broadcast stacks, within limits derived from
//                              maxtrim, maxtrim_lb and maxtrim_ub;
//   naive_bvh_isect_range      brute-force trimming with the defaults, without
//                              limits and without remainders.
//
// The trimming limits, with t = nasym1 - 1, L = maxtrim_lb, U = maxtrim_ub,
// M = maxtrim (M = -1 exactly is replaced as shown; divisions truncate):
//   L >= 0, U >= 0: lb_max L, ub_min t - U, mid ((t - U) + L) / 2, M -1 -> L + U, minspan t - M
//   L <  0, U >= 0: lb_max t, ub_min t - U, mid 0,                 M -1 -> U,     minspan t - M
//   L >= 0, U <  0: lb_max L, ub_min 0,     mid t,                 M -1 -> L,     minspan t - M
//   L <  0, U <  0: lb_max t, ub_min 0,     mid t / 2,             minspan -1 if M < 0 else t - M
// They are computed in 64 bits; a limit outside int32 is refused, as are
// nasym1 = 0 and a default nasym1 (1 + the largest id) outside int32.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "bvh/binding_types.hpp"

#include "bvh/id_modulus.hpp"
#include "bvh/int32_arg.hpp"
#include "bvh/pose_pairs.hpp"
#include "morvane/bvh/range_traversals.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/geom/transform.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

/// Query of one pose pair of bvh_isect_fixed_range_vec.
template <class T>
struct IsectFixedRangeQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T mindist = T(0);
  T mindist2 = T(0);
  bool hit = false;
  Mat4<T> transform = Mat4<T>::Identity();
  std::int32_t lb1 = 0, ub1 = 0;  ///< inclusive range of bvh1 ids
  std::int32_t lb2 = 0, ub2 = 0;  ///< inclusive range of bvh2 ids
  std::int32_t id1 = -1, id2 = -1;  ///< first qualifying pair
};

/// Raw id filter before the object test; the first passing pair ends the traversal.
template <class T>
struct IsectFixedRangePolicy : bvh::PairPolicyBase {
  IsectFixedRangeQuery<T>& q;
  explicit IsectFixedRangePolicy(IsectFixedRangeQuery<T>& query) : q(query) {}
  T sphere_dist() const { return q.mindist; }
  T object_dist2() const { return q.mindist2; }
  const Mat4<T>& transform() const { return q.transform; }
  template <class Obj> bool pair_passes(const Obj& o1, const Obj& o2) const {
    return q.lb1 <= o1.idx && o1.idx <= q.ub1 && q.lb2 <= o2.idx && o2.idx <= q.ub2;
  }
  template <class Obj> bool accept(const Obj& o1, const Obj& o2) {
    q.hit = true;
    q.id1 = o1.idx;
    q.id2 = o2.idx;
    return true;
  }
};

namespace range_queries {

/// The trimming query's window top and limits, all within int32.
struct TrimLimits {
  std::int32_t t, mid, lb_max, ub_min, minspan;
};

inline std::int32_t limit_in_int32(std::int64_t v, const char* name) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw std::runtime_error(std::string("trimming limit ") + name + " = " + std::to_string(v) +
                             " does not fit int32; check maxtrim, maxtrim_lb, maxtrim_ub and nasym1");
  return static_cast<std::int32_t>(v);
}

/// Limits of the table at the top of this file, for a resolved nasym1 >= 1.
inline TrimLimits trimming_limits(std::int32_t nasym1, int maxtrim, int maxtrim_lb, int maxtrim_ub) {
  const std::int64_t t = std::int64_t(nasym1) - 1, L = maxtrim_lb, U = maxtrim_ub;
  std::int64_t M = maxtrim, lb_max, ub_min, mid, minspan;
  if (L >= 0 && U >= 0) {
    lb_max = L;
    ub_min = t - U;
    mid = ((t - U) + L) / 2;
    if (M == -1) M = L + U;
    minspan = t - M;
  } else if (U >= 0) {
    lb_max = t;
    ub_min = t - U;
    mid = 0;
    if (M == -1) M = U;
    minspan = t - M;
  } else if (L >= 0) {
    lb_max = L;
    ub_min = 0;
    mid = t;
    if (M == -1) M = L;
    minspan = t - M;
  } else {
    lb_max = t;
    ub_min = 0;
    mid = t / 2;
    minspan = M < 0 ? -1 : t - M;
  }
  return TrimLimits{static_cast<std::int32_t>(t), limit_in_int32(mid, "mid"), limit_in_int32(lb_max, "lb_max"),
                    limit_in_int32(ub_min, "ub_min"), limit_in_int32(minspan, "minspan")};
}

/// Trimming query with the window [0, t] and no transform yet.
template <class T>
bvh::IsectRangeQuery<T> trim_query(T mindist, std::int32_t nasym1, const TrimLimits& lim) {
  bvh::IsectRangeQuery<T> q;
  q.mindist = std::fabs(mindist);  // the sphere tests take the limit's magnitude, as its square does
  q.mindist2 = mindist * mindist;
  q.lb = 0;
  q.ub = lim.t;
  q.mid = lim.mid;
  q.nasym = nasym1;
  q.minspan = lim.minspan;
  q.lb_max = lim.lb_max;
  q.ub_min = lim.ub_min;
  return q;
}

inline void check_id_range_size(const Int32Vec& v, std::int64_t n, const char* message) {
  if (v.size() != 1 && v.size() != n) throw std::runtime_error(message);
}

}  // namespace range_queries

/// The entry points of this header, compiled once per scalar type in
/// queries_range_collect.cpp; module.cpp registers them (naive_bvh_isect_range
/// for double only).
template <class T>
struct RangeIsect {
  /// (hit (n,), hit_pair (n, 2)): per broadcast pose pair, whether some pair
  /// closer than mindist has lb1 <= id1 <= ub1 and lb2 <= id2 <= ub2, and the
  /// first such pair in visiting order ((-1, -1) without one).
  static py::tuple bvh_isect_fixed_range_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<T> pos1, PoseArray<T> pos2, T mindist,
                                             Int32Arg<int32_names::lb1> lb1, Int32Arg<int32_names::ub1> ub1,
                                             Int32Arg<int32_names::lb2> lb2, Int32Arg<int32_names::ub2> ub2) {
    const PosePairs<T> poses(pos1, pos2, CountRule::broadcast, "pos1 and pos2 must have same length");
    const std::int64_t n = poses.size();
    BoolVec hit(n);
    PairRows hit_pair(n, 2);
    {
      py::gil_scoped_release nogil;
      range_queries::check_id_range_size(lb1, n, "lb1 size best be broadcastable with pos1/2");
      range_queries::check_id_range_size(ub1, n, "ub1 size best be broadcastable with pos1/2");
      range_queries::check_id_range_size(lb2, n, "lb2 size best be broadcastable with pos1/2");
      range_queries::check_id_range_size(ub2, n, "ub2 size best be broadcastable with pos1/2");
      IsectFixedRangeQuery<T> q;
      q.mindist = std::fabs(mindist);  // the sphere tests take the limit's magnitude, as its square does
      q.mindist2 = mindist * mindist;
      bvh::PairScratch scratch;  // stacks shared by every pose
      poses.for_each([&](std::int64_t i, const Mat4<T>& x) {
        q.transform = x;
        q.lb1 = lb1[broadcast_index(lb1.size(), i)];
        q.ub1 = ub1[broadcast_index(ub1.size(), i)];
        q.lb2 = lb2[broadcast_index(lb2.size(), i)];
        q.ub2 = ub2[broadcast_index(ub2.size(), i)];
        q.hit = false;
        q.id1 = q.id2 = -1;
        IsectFixedRangePolicy<T> pol(q);
        bvh::visit_pairs(bvh1, bvh2, pol, scratch);
        hit[i] = q.hit;
        hit_pair(i, 0) = q.id1;
        hit_pair(i, 1) = q.id2;
      });
    }
    return py::make_tuple(std::move(hit), std::move(hit_pair));
  }

  /// Trimmed bvh1 id window (lb, ub) of one pose pair, (-1, -1) when a limit broke.
  static py::tuple bvh_isect_range_single(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2,
                                          T mindist, int maxtrim, int maxtrim_lb, int maxtrim_ub, int nasym1) {
    std::int32_t lb, ub;
    {
      py::gil_scoped_release nogil;
      const std::int32_t nasym = resolve_modulus(bvh1, nasym1, "nasym1");
      const range_queries::TrimLimits lim = range_queries::trimming_limits(nasym, maxtrim, maxtrim_lb, maxtrim_ub);
      bvh::IsectRangeQuery<T> q = range_queries::trim_query<T>(mindist, nasym, lim);
      q.transform = relative_transform<T>(pos1, pos2);
      bvh1.isect_range_traverse(bvh2, q);
      lb = q.lb;
      ub = q.ub;
    }
    return py::make_tuple(lb, ub);
  }

  /// bvh_isect_range_single for every broadcast pose pair: (lb (n,), ub (n,)).
  static py::tuple bvh_isect_range(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<T> pos1, PoseArray<T> pos2, T mindist, int maxtrim,
                                   int maxtrim_lb, int maxtrim_ub, int nasym1) {
    const PosePairs<T> poses(pos1, pos2, CountRule::broadcast, "pos1 and pos2 must have same length");
    Int32Vec lbs, ubs;
    {
      py::gil_scoped_release nogil;
      const std::int32_t nasym = resolve_modulus(bvh1, nasym1, "nasym1");
      const range_queries::TrimLimits lim = range_queries::trimming_limits(nasym, maxtrim, maxtrim_lb, maxtrim_ub);
      lbs.resize(poses.size());
      ubs.resize(poses.size());
      bvh::IsectRangeQuery<T> q = range_queries::trim_query<T>(mindist, nasym, lim);
      bvh::PairScratch scratch;  // stacks shared by every pose
      poses.for_each([&](std::int64_t i, const Mat4<T>& x) {
        q.transform = x;
        q.lb = 0;
        q.ub = lim.t;
        bvh::isect_range_traverse(bvh1, bvh2, q, scratch);
        lbs[i] = q.lb;
        ubs[i] = q.ub;
      });
    }
    return py::make_tuple(std::move(lbs), std::move(ubs));
  }

  /// Brute-force trimming with u = the largest bvh1 id: every pair closer than
  /// mindist with bvh1 id a raises lb to a + 1 when a < u / 2 and lowers ub to
  /// a - 1 otherwise; no remainder, no limit, no early end.
  static py::tuple naive_bvh_isect_range(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2,
                                         T mindist) {
    const Mat4<T> x = relative_transform<T>(pos1, pos2);
    const std::int32_t u = bvh::largest_id(bvh1);
    const std::int32_t split = u / 2;
    const T mindist2 = mindist * mindist;
    std::int32_t lb = 0, ub = u;
    for (const auto& a : bvh1.objs)
      for (const auto& b : bvh2.objs) {
        if (!(mindist2 > squared_distance(a.pos, apply_transform(x, b.pos)))) continue;
        // a.idx < split <= 2^30 and a.idx >= split >= 0 keep both steps in int32.
        if (a.idx < split)
          lb = std::max(lb, a.idx + 1);
        else
          ub = std::min(ub, a.idx - 1);
      }
    return py::make_tuple(lb, ub);
  }
};
extern template struct RangeIsect<float>;
extern template struct RangeIsect<double>;

}  // namespace morvane::bind
