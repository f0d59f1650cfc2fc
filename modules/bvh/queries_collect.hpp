// Pair collection queries: which object pairs of two posed hierarchies lie
// closer than maxdist, as (bvh1 id, bvh2 id) rows.
//
//   bvh_collect_pairs            one pose pair, rows written into the caller's
//                                (N, 2) int32 array `out`, with an overflow flag;
//   bvh_collect_pairs_vec        pose stacks (broadcast), all pairs in one array
//                                plus the row range of every pose pair;
//   bvh_collect_pairs_range_vec  the same with id windows modulo nasym1 / nasym2;
//   naive_collect_pairs          brute force into `out`.
//
// The _vec functions come per hierarchy type T and pose dtype U: the relative
// transform is formed in U and then converted to T. They release the
// interpreter lock after their argument checks; bvh_collect_pairs after its
// checks on `out`; naive_collect_pairs holds it throughout.
//
// `out` must be rows of two adjacent int32 (strides (8, 4)); an array of any
// other layout with at least one element is refused, since rows are written as
// 8-byte records. Arrays without elements are accepted whatever their strides.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bvh/binding_types.hpp"

#include "bvh/id_modulus.hpp"
#include "bvh/int32_arg.hpp"
#include "bvh/pose_pairs.hpp"
#include "morvane/bvh/range_traversals.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/geom/transform.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

namespace collect {

/// Write access to the rows of a caller's output array. The buffer request is
/// held for the whole call, keeping the memory in place while the lock is
/// released.
struct OutRows {
  py::buffer_info buf;
  unsigned char* data = nullptr;  ///< row k at byte 8 k; not necessarily aligned for int32
  std::int64_t capacity = 0;
  /// Writes row k through memcpy: numpy accepts arrays at any byte offset.
  void put(std::int64_t k, std::int32_t id1, std::int32_t id2) const {
    const std::int32_t row[2] = {id1, id2};
    std::memcpy(data + 8 * k, row, sizeof row);
  }
};

/// Requests `out` for writing (a read-only array raises numpy's error) and
/// checks its form: shape (N, 2), and for N > 0 strides (8, 4).
inline OutRows request_out_rows(OutArray& out) {
  OutRows r{out.request(true)};
  if (r.buf.ndim != 2 || r.buf.shape[1] != 2) throw std::runtime_error("Shape must be (N, 2)");
  if (r.buf.shape[0] > 0 && (r.buf.strides[0] != 8 || r.buf.strides[1] != 4))
    throw std::runtime_error("out stride is not 2F");
  r.data = static_cast<unsigned char*>(r.buf.ptr);
  r.capacity = r.buf.shape[0];
  return r;
}

/// Pairs in a buffer of (bvh1 id, bvh2 id) entries; refuses counts that the
/// int32 ranges of the result cannot hold.
inline std::int32_t pair_count(const std::vector<std::int32_t>& buf) {
  const std::size_t m = buf.size() / 2;
  if (m > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::runtime_error("too many pairs: the int32 ranges cannot index more than 2147483647 pairs");
  return static_cast<std::int32_t>(m);
}

/// The pair buffer as a new (m, 2) row matrix.
inline PairRows pair_rows(const std::vector<std::int32_t>& buf) {
  const Eigen::Index m = pair_count(buf);
  return Eigen::Map<const PairRows>(buf.data(), m, 2);
}

/// bvh_collect_pairs' action: rows into `out` up to its capacity, then only the
/// overflow flag. Never ends the traversal.
template <class T>
struct OutRowsPolicy : bvh::PairPolicyBase {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T maxdist;
  T maxdist2;
  Mat4<T> x;
  const OutRows& rows;
  std::int64_t capacity;
  std::int64_t count = 0;
  bool overflow = false;
  OutRowsPolicy(T d, const Mat4<T>& xform, const OutRows& out)
      : maxdist(std::fabs(d)), maxdist2(d * d), x(xform), rows(out), capacity(out.capacity) {}
  T sphere_dist() const { return maxdist; }
  T object_dist2() const { return maxdist2; }
  const Mat4<T>& transform() const { return x; }
  template <class Obj> bool accept(const Obj& o1, const Obj& o2) {
    if (count < capacity) {
      rows.put(count, o1.idx, o2.idx);
      ++count;
    } else {
      overflow = true;
    }
    return false;
  }
};

/// The pairs of every pose pair of a stack, into one buffer: run with the
/// interpreter lock released. `q` (a collection query whose other fields the
/// caller has set) takes maxdist, its square and the buffer; for pose pair i,
/// its transform is set (cast to T) and `traverse(i, q, scratch)` appends the
/// pose pair's pairs. Rows ranges[i][0] up to ranges[i][1] of `pairs` belong
/// to pose pair i.
template <class T, class U, class Query, class Traverse>
void collect_stack(const PosePairs<U>& poses, T maxdist, Query& q, PairRows& pairs, PairRows& ranges,
                   Traverse traverse) {
  const std::int64_t n = poses.size();
  ranges.resize(n, 2);
  std::vector<std::int32_t> buf;
  buf.reserve(static_cast<std::size_t>(10 * n));
  q.maxdist = std::fabs(maxdist);  // the sphere tests take the limit's magnitude, as its square does
  q.maxdist2 = maxdist * maxdist;
  q.pairs = &buf;
  bvh::PairScratch scratch;  // stacks shared by every pose
  poses.for_each([&](std::int64_t i, const Mat4<U>& x) {
    q.transform = x.template cast<T>();
    ranges(i, 0) = pair_count(buf);
    traverse(i, q, scratch);
    ranges(i, 1) = pair_count(buf);
  });
  pairs = pair_rows(buf);
}

}  // namespace collect

/// The entry points of this header for one pose pair, compiled once per
/// scalar type in queries_range_collect.cpp; module.cpp registers them.
template <class T>
struct CollectPairs {
  /// Pairs closer than maxdist into the rows of `out`; returns (out[0:count:1],
  /// overflow), overflow being true when more pairs existed than `out` has rows.
  static py::tuple bvh_collect_pairs(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T maxdist,
                                     OutArray out) {
    const Mat4<T> x = relative_transform<T>(pos1, pos2);
    const collect::OutRows rows = collect::request_out_rows(out);
    collect::OutRowsPolicy<T> pol(maxdist, x, rows);
    {
      py::gil_scoped_release nogil;
      bvh::PairScratch scratch;
      bvh::visit_pairs(bvh1, bvh2, pol, scratch);
    }
    py::object view = out[py::slice(0, static_cast<py::ssize_t>(pol.count), 1)];
    return py::make_tuple(view, py::bool_(pol.overflow));
  }

  /// Brute force: every object pair in storage order (bvh1 outer), after a test
  /// of the two root spheres in the world frame. Writes the first N pairs into
  /// `out` and returns the number of all pairs found, also those beyond N.
  static std::int64_t naive_collect_pairs(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2,
                                          T maxdist, OutArray out) {
    const Mat4<T> x = relative_transform<T>(pos1, pos2);
    const T maxdist2 = maxdist * maxdist;
    const collect::OutRows rows = collect::request_out_rows(out);
    // Root spheres in the world frame, grown by |maxdist| and the rounding,
    // must touch (bvh::roots_may_meet).
    if (!bvh1.nodes.empty() && !bvh2.nodes.empty() && !bvh::roots_may_meet(bvh1, bvh2, pos1, pos2, maxdist))
      return 0;
    std::int64_t found = 0;
    for (const auto& a : bvh1.objs)
      for (const auto& b : bvh2.objs) {
        if (!(maxdist2 > squared_distance(a.pos, apply_transform(x, b.pos)))) continue;
        if (found < rows.capacity) {
          rows.put(found, a.idx, b.idx);
        }
        ++found;
      }
    return found;
  }
};
extern template struct CollectPairs<float>;
extern template struct CollectPairs<double>;

/// The entry points of this header for pose stacks, per hierarchy type T and
/// pose dtype U, compiled in queries_range_collect.cpp; module.cpp registers
/// them.
template <class T, class U>
struct CollectPoseStacks {
  /// Pairs of every broadcast pose pair: (pairs (m, 2), ranges (n, 2)), rows
  /// ranges[i][0] up to ranges[i][1] of pairs belonging to pose pair i.
  static py::tuple bvh_collect_pairs_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<U> pos1, PoseArray<U> pos2, T maxdist) {
    const PosePairs<U> poses(pos1, pos2, CountRule::broadcast, "pos1 and pos2 must have same len");
    PairRows pairs, ranges;
    {
      py::gil_scoped_release nogil;
      bvh::CollectPairsQuery<T> q;
      collect::collect_stack(poses, maxdist, q, pairs, ranges,
                             [&](std::int64_t, bvh::CollectPairsQuery<T>& qi, bvh::PairScratch& scratch) {
                               bvh::collect_pairs_traverse(bvh1, bvh2, qi, scratch);
                             });
    }
    return py::make_tuple(std::move(pairs), std::move(ranges));
  }

  /// bvh_collect_pairs_vec with per-pose id windows: a pair counts only when
  /// lb1 <= id1 % nasym1 <= ub1 and lb2 <= id2 % nasym2 <= ub2. Negative moduli
  /// default to 1 + the largest id of their hierarchy.
  static py::tuple bvh_collect_pairs_range_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<U> pos1, PoseArray<U> pos2, T maxdist,
                                               Int32Arg<int32_names::lb1> lb1, Int32Arg<int32_names::ub1> ub1, int nasym1,
                                               Int32Arg<int32_names::lb2> lb2, Int32Arg<int32_names::ub2> ub2, int nasym2) {
    PosePairs<U> poses(pos1, pos2, CountRule::broadcast, "pos1/pos2 must be broadcastable");
    const std::int64_t n1 = poses.count1(), n2 = poses.count2();
    struct Size {
      const char* name;
      std::int64_t size;
    };
    const Size s[6] = {{"pos1", n1}, {"pos2", n2}, {"lb1", lb1.size()},
                       {"ub1", ub1.size()}, {"lb2", lb2.size()}, {"ub2", ub2.size()}};
    const auto broadcastable = [](std::int64_t a, std::int64_t b) { return a == b || a == 1 || b == 1; };
    if (!broadcastable(n1, lb1.size())) throw std::runtime_error("pos1/lb1 must be broadcastable");
    if (!broadcastable(n2, lb2.size())) throw std::runtime_error("pos2/lb2 must be broadcastable");
    if (!broadcastable(lb1.size(), lb2.size())) throw std::runtime_error("lb1/lb2 must be broadcastable");
    if (!broadcastable(lb1.size(), ub1.size())) throw std::runtime_error("lb1/ub1 must be broadcastable");
    if (!broadcastable(lb2.size(), ub2.size())) throw std::runtime_error("lb2/ub2 must be broadcastable");
    std::int64_t n = 0;
    bool any_empty = false;
    for (const Size& e : s) {
      n = std::max(n, e.size);
      any_empty = any_empty || e.size == 0;
    }
    if (any_empty) n = 0;
    // The pairwise checks leave combinations such as lb1 of length 3 with ub2 of
    // length 5 (all else 1); every size must be 1 or n, or a vector would be read
    // past its end.
    for (const Size& e : s)
      if (n > 0 && e.size != 1 && e.size != n)
        throw std::runtime_error(std::string(e.name) + " has length " + std::to_string(e.size) +
                                 ", must be 1 or the broadcast length " + std::to_string(n));
    poses.broadcast_to(n);

    PairRows pairs, ranges;
    {
      py::gil_scoped_release nogil;
      bvh::CollectPairsRangeQuery<T> q;
      q.nasym1 = resolve_modulus(bvh1, nasym1, "nasym1");
      q.nasym2 = resolve_modulus(bvh2, nasym2, "nasym2");
      collect::collect_stack(poses, maxdist, q, pairs, ranges,
                             [&](std::int64_t i, bvh::CollectPairsRangeQuery<T>& qi, bvh::PairScratch& scratch) {
                               qi.lb1 = lb1[broadcast_index(lb1.size(), i)];
                               qi.ub1 = ub1[broadcast_index(ub1.size(), i)];
                               qi.lb2 = lb2[broadcast_index(lb2.size(), i)];
                               qi.ub2 = ub2[broadcast_index(ub2.size(), i)];
                               bvh::collect_pairs_range_traverse(bvh1, bvh2, qi, scratch);
                             });
    }
    return py::make_tuple(std::move(pairs), std::move(ranges));
  }
};
extern template struct CollectPoseStacks<float, float>;
extern template struct CollectPoseStacks<float, double>;
extern template struct CollectPoseStacks<double, float>;
extern template struct CollectPoseStacks<double, double>;

}  // namespace morvane::bind
