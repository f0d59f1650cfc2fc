// Id-range instances of the stack pair traversal.
//
// Both run `visit_pairs` (visit_pairs.hpp) unchanged: same stacks, sphere tests,
// object test and visiting order. They add id filters through the policy hooks.
// Ids are compared by their truncating remainder modulo a positive modulus n
// (x % n, which has the sign of x):
//   an id x passes a window [lo, hi] under n   iff lo <= x % n <= hi;
//   a node passes [lo, hi] under n              iff lb % n <= hi and ub % n >= lo,
// lb and ub being the smallest and largest id below the node. The node test is
// exact when the node's id range lies within one block [k n, k n + n - 1] of
// non-negative ids, or within (-n, n); a range that crosses from one block into
// the next may fail although ids below it pass (those objects are then not
// visited in that descent). With n = 1 + the largest id and non-negative ids no
// range crosses a block.
//
// Node pairs are never filtered; filters act in descents and on object pairs.
//
// collect_pairs_range_traverse: a pair is measured only when its bvh1 id passes
// [lb1, ub1] under nasym1 and its bvh2 id passes [lb2, ub2] under nasym2; a
// descent pushes a child node only when the node and the descent's fixed object
// pass their windows. Accepted pairs are appended as ids (not remainders).
//
// isect_range_traverse: trims the window [lb, ub] of bvh1 id remainders modulo
// nasym. Object pairs are not filtered; every accepted pair is a clash with
// m = (bvh1 id) % nasym: m < mid raises lb to m + 1, otherwise ub falls to
// m - 1; after every clash, ub < ub_min, lb > lb_max or ub - lb < minspan makes
// the result (-1, -1) and ends the traversal. A descent of bvh1 pushes a child
// only when it passes the current window; a descent of bvh2 pushes children
// only while the bvh1 object's id passes it.
//
// Precondition of both: every modulus is positive (callers resolve defaults and
// refuse 0 before calling).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// lo <= x % n <= hi, with the truncating remainder; n > 0.
inline bool id_in_window(std::int32_t x, std::int32_t lo, std::int32_t hi, std::int32_t n) {
  const std::int32_t m = x % n;
  return lo <= m && m <= hi;
}

/// Remainders of the node's id range overlap [lo, hi]; n > 0.
template <class Vol>
inline bool node_in_window(const Vol& v, std::int32_t lo, std::int32_t hi, std::int32_t n) {
  return v.lb % n <= hi && v.ub % n >= lo;
}

/// Largest object id, as a running maximum that starts at 0 (so 0 for a tree
/// without objects or with negative ids only).
template <class Tree>
std::int32_t largest_id(const Tree& tree) {
  std::int32_t r = 0;
  for (const auto& o : tree.objs) r = std::max(r, o.idx);
  return r;
}

// ---------------------------------------------------------------------------
// Query records. The caller fills every field.

template <class T>
struct CollectPairsRangeQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T maxdist = T(0);
  T maxdist2 = T(0);
  Mat4<T> transform = Mat4<T>::Identity();
  std::int32_t lb1 = std::numeric_limits<std::int32_t>::min();  ///< window of bvh1 id remainders
  std::int32_t ub1 = std::numeric_limits<std::int32_t>::max();
  std::int32_t lb2 = std::numeric_limits<std::int32_t>::min();  ///< window of bvh2 id remainders
  std::int32_t ub2 = std::numeric_limits<std::int32_t>::max();
  std::int32_t nasym1 = 1;  ///< modulus of bvh1 ids, > 0
  std::int32_t nasym2 = 1;  ///< modulus of bvh2 ids, > 0
  /// Caller's array; each accepted pair appends (bvh1 id, bvh2 id) behind the
  /// entries already there.
  std::vector<std::int32_t>* pairs = nullptr;
};

template <class T>
struct IsectRangeQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T mindist = T(0);
  T mindist2 = T(0);
  std::int32_t lb = 0;        ///< window, input and result; (-1, -1) when trimming failed
  std::int32_t ub = 0;
  std::int32_t mid = 0;       ///< clashes with remainder below mid raise lb, others lower ub
  std::int32_t nasym = 1;     ///< modulus of bvh1 ids, > 0
  std::int32_t minspan = 0;   ///< smallest allowed ub - lb
  std::int32_t lb_max = 0;    ///< largest allowed lb
  std::int32_t ub_min = 0;    ///< smallest allowed ub
  Mat4<T> transform = Mat4<T>::Identity();
};

// ---------------------------------------------------------------------------
// Policies of visit_pairs.

template <class T>
struct CollectPairsRangePolicy : PairPolicyBase {
  CollectPairsRangeQuery<T>& q;
  explicit CollectPairsRangePolicy(CollectPairsRangeQuery<T>& query) : q(query) {}
  T sphere_dist() const { return q.maxdist; }
  T object_dist2() const { return q.maxdist2; }
  const Mat4<T>& transform() const { return q.transform; }
  template <class Vol, class Obj> bool node1_passes(const Vol& c, const Obj& o2) const {
    return id_in_window(o2.idx, q.lb2, q.ub2, q.nasym2) && node_in_window(c, q.lb1, q.ub1, q.nasym1);
  }
  template <class Obj, class Vol> bool node2_passes(const Obj& o1, const Vol& c) const {
    return id_in_window(o1.idx, q.lb1, q.ub1, q.nasym1) && node_in_window(c, q.lb2, q.ub2, q.nasym2);
  }
  template <class Obj> bool pair_passes(const Obj& o1, const Obj& o2) const {
    return id_in_window(o1.idx, q.lb1, q.ub1, q.nasym1) && id_in_window(o2.idx, q.lb2, q.ub2, q.nasym2);
  }
  template <class Obj> bool accept(const Obj& o1, const Obj& o2) {
    q.pairs->push_back(o1.idx);
    q.pairs->push_back(o2.idx);
    return false;
  }
};

template <class T>
struct IsectRangePolicy : PairPolicyBase {
  IsectRangeQuery<T>& q;
  explicit IsectRangePolicy(IsectRangeQuery<T>& query) : q(query) {}
  T sphere_dist() const { return q.mindist; }
  T object_dist2() const { return q.mindist2; }
  const Mat4<T>& transform() const { return q.transform; }
  template <class Vol, class Obj> bool node1_passes(const Vol& c, const Obj&) const {
    return node_in_window(c, q.lb, q.ub, q.nasym);
  }
  template <class Obj, class Vol> bool node2_passes(const Obj& o1, const Vol&) const {
    return id_in_window(o1.idx, q.lb, q.ub, q.nasym);
  }
  /// A clash: trim the window from below or above, then test the limits. With
  /// nasym > 0, |m| < nasym, so m + 1 and m - 1 stay in int32; ub - lb is taken
  /// in 64 bits.
  template <class Obj> bool accept(const Obj& o1, const Obj&) {
    const std::int32_t m = o1.idx % q.nasym;
    if (m < q.mid)
      q.lb = std::max(q.lb, m + 1);
    else
      q.ub = std::min(q.ub, m - 1);
    if (q.ub < q.ub_min || q.lb > q.lb_max ||
        static_cast<std::int64_t>(q.ub) - static_cast<std::int64_t>(q.lb) < q.minspan) {
      q.lb = q.ub = -1;
      return true;
    }
    return false;
  }
};

// Instances with caller-held scratch, for loops over many poses.

template <class Tree>
void collect_pairs_range_traverse(const Tree& bvh1, const Tree& bvh2,
                                  CollectPairsRangeQuery<typename Tree::Scalar>& query, PairScratch& scratch) {
  CollectPairsRangePolicy<typename Tree::Scalar> pol(query);
  visit_pairs(bvh1, bvh2, pol, scratch);
}

template <class Tree>
void isect_range_traverse(const Tree& bvh1, const Tree& bvh2, IsectRangeQuery<typename Tree::Scalar>& query,
                          PairScratch& scratch) {
  IsectRangePolicy<typename Tree::Scalar> pol(query);
  visit_pairs(bvh1, bvh2, pol, scratch);
}

// Member operations: one traversal with its own scratch.

template <class T, class O, int D, class V, class B>
void SphereBVH<T, O, D, V, B>::collect_pairs_range_traverse(const SphereBVH& bvh2,
                                                             CollectPairsRangeQuery<T>& query) const {
  PairScratch scratch;
  ::morvane::bvh::collect_pairs_range_traverse(*this, bvh2, query, scratch);
}

template <class T, class O, int D, class V, class B>
void SphereBVH<T, O, D, V, B>::isect_range_traverse(const SphereBVH& bvh2, IsectRangeQuery<T>& query) const {
  PairScratch scratch;
  ::morvane::bvh::isect_range_traverse(*this, bvh2, query, scratch);
}

}  // namespace morvane::bvh
