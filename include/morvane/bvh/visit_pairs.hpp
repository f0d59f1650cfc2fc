// Stack pair traversal of two posed sphere hierarchies.
//
// `visit_pairs` walks node pairs of bvh1 and bvh2 depth first with an explicit
// stack and hands every object pair that the sphere tests cannot rule out to a
// policy. bvh2 is mapped into bvh1's frame by the policy's transform at the
// moment an item is tested; nothing is transformed up front.
//
// Visiting order (the same for every policy, and relied on by callers):
//   1. the stack starts with (root1, root2); the root pair is never tested;
//   2. pop the last pair (a, b); with (N1, O1) = children of a in bvh1 and
//      (N2, O2) = children of b in bvh2:
//        for i in N1:  for j in N2: push (i, j) if the node-node test passes;
//                      for o2 in O2: descend_point in bvh1 from i at X(o2.pos);
//        for o1 in O1: for j in N2: descend_point in bvh2 from j at o1.pos;
//                      for o2 in O2: object pair (o1, o2);
//   3. a descent pops the last node, pushes each child (first, then second)
//      that passes the node-point test, then forms the pairs of its objects in
//      storage order; the start node's own sphere is never tested. (The order
//      of the two steps shows only when a filter reads state that accept()
//      changes, as the id-window trimming does.)
// Both stacks are LIFO, so of two pushed entries the later is expanded first.
//
// Tests, with d = policy.sphere_dist() and d2 = policy.object_dist2(), all in T
// and all strict (a value equal to the limit fails, NaN fails):
//   node-node   d + m > (|c1 - X(c2)| - r1) - r2
//   node-point  d + m > |cc - p| - rc
//   object      d2 > |o1.pos - X(o2.pos)|^2          (no square root)
// m is the rounding margin of the query (rounding_margin.hpp), formed once per
// traversal from the two root spheres and X: no sphere test fails while an
// object pair below it passes the object test as computed. A distance beyond
// the range of T against an infinite radius passes (sphere_test).
//
// Pair policy: the per-query part of a traversal, a plain class with these
// non-virtual members (derive from PairPolicyBase for the defaults):
//   T sphere_dist() const;                  d, read once per traversal
//   T object_dist2() const;                 d2, read once per traversal
//   const Mat4<T>& transform() const;       X, copied once per traversal
//   bool node1_passes(const Vol& c, const Obj& o2) const;
//       id filter of bvh1 child node c in a descent for bvh2 object o2;
//       checked before the node-point test (default: true)
//   bool node2_passes(const Obj& o1, const Vol& c) const;
//       id filter of bvh2 child node c in a descent for bvh1 object o1;
//       checked before the node-point test (default: true)
//   bool pair_passes(const Obj& o1, const Obj& o2) const;
//       id filter of an object pair, checked before it is measured (default: true)
//   bool accept(const Obj& o1, const Obj& o2);
//       action on a pair that passed its filter and the object test;
//       returning true ends the whole traversal at once
// Node pairs are never filtered. Filters may read state that accept() changes:
// they are called at the moment of the test.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "morvane/bvh/mapped_children.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Entry of the pair stack: bvh1 node in the low 32 bits, bvh2 node in the high.
using NodePair = std::uint64_t;

inline NodePair pack_node_pair(std::int32_t a, std::int32_t b) {
  return static_cast<NodePair>(static_cast<std::uint32_t>(a)) |
         (static_cast<NodePair>(static_cast<std::uint32_t>(b)) << 32);
}
inline std::int32_t node_pair_first(NodePair p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p & 0xffffffffu));
}
inline std::int32_t node_pair_second(NodePair p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p >> 32));
}

/// Stacks of one traversal. A query may reuse one scratch for many traversals
/// (e.g. one per pose of a stack): each traversal clears, never frees, them.
struct PairScratch {
  std::vector<NodePair> pairs;
  std::vector<std::int32_t> descent;
  PairScratch() {
    // Depth-first over balanced trees keeps at most 3 * depth + 1 pairs and
    // depth + 1 descent nodes; these cover any tree this library builds.
    pairs.reserve(256);
    descent.reserve(128);
  }
};

namespace detail {

/// Filter, object test and action of one object pair; true ends the traversal.
template <class Policy, class Obj, class T>
inline bool object_pair(Policy& pol, const Obj& o1, const Obj& o2, const Vec3<T>& x2, T d2) {
  if (!pol.pair_passes(o1, o2)) return false;
  if (!(d2 > squared_distance(o1.pos, x2))) return false;
  return pol.accept(o1, o2);
}

/// Descent of bvh1 for a bvh2 object o2 placed at p = X(o2.pos).
template <class Tree, class Policy>
struct DescentOfFirst {
  using T = typename Tree::Scalar;
  Policy& pol;
  const typename Tree::Obj& o2;
  const Vec3<T>& p;
  T d, d2;
  bool node_passes(const typename Tree::Vol& c) const {
    return pol.node1_passes(c, o2) && sphere_test(d, distance(c.center, p), c.radius);
  }
  bool object(const typename Tree::Obj& o) { return object_pair(pol, o, o2, p, d2); }
};

/// Descent of bvh2 for a bvh1 object o1; bvh2 items are mapped by X.
template <class Tree, class Policy>
struct DescentOfSecond {
  using T = typename Tree::Scalar;
  Policy& pol;
  const typename Tree::Obj& o1;
  const Mat4<T>& x;
  T d, d2;
  bool node_passes(const typename Tree::Vol& c) const {
    return pol.node2_passes(o1, c) &&
           sphere_test(d, distance(apply_transform(x, c.center), o1.pos), c.radius);
  }
  bool object(const typename Tree::Obj& o) { return object_pair(pol, o1, o, apply_transform(x, o.pos), d2); }
};

}  // namespace detail

/// Defaults of the pair policy hooks: no id filter.
struct PairPolicyBase {
  template <class Vol, class Obj> bool node1_passes(const Vol&, const Obj&) const { return true; }
  template <class Obj, class Vol> bool node2_passes(const Obj&, const Vol&) const { return true; }
  template <class Obj> bool pair_passes(const Obj&, const Obj&) const { return true; }
};

/// Single-tree descent of `tree` from node `start` (-1: the whole object list of
/// a tree without nodes). The visitor supplies
///   bool node_passes(const Vol& c)   filter and node-point test of child c;
///   bool object(const Obj& o)        the object pair of o; true ends everything.
/// Returns true when the visitor ended the traversal. `stack` is cleared first.
template <class Tree, class Visitor>
bool descend_point(const Tree& tree, std::int32_t start, Visitor& visit, std::vector<std::int32_t>& stack) {
  stack.clear();
  stack.push_back(start);
  const std::int32_t *nf, *nl;
  const typename Tree::Obj *of, *ol;
  while (!stack.empty()) {
    const std::int32_t v = stack.back();
    stack.pop_back();
    tree.node_children(v, nf, nl, of, ol);
    for (const std::int32_t* c = nf; c != nl; ++c)
      if (visit.node_passes(tree.nodes[*c])) stack.push_back(*c);
    for (const auto* o = of; o != ol; ++o)
      if (visit.object(*o)) return true;
  }
  return false;
}

/// The stack pair traversal of bvh1 (a pair's first object) and bvh2 (second,
/// mapped by the policy's transform). See the top of this file for the order,
/// the tests and the policy hooks. The stacks of `scratch` are reused.
template <class Tree, class Policy>
void visit_pairs(const Tree& bvh1, const Tree& bvh2, Policy& pol, PairScratch& scratch) {
  using T = typename Tree::Scalar;
  using Obj = typename Tree::Obj;
  const Mat4<T> x = pol.transform();
  const T d = pol.sphere_dist() + distance_margin(pair_scale(bvh1, bvh2, x));
  const T d2 = pol.object_dist2();

  std::vector<NodePair>& stack = scratch.pairs;
  stack.clear();
  stack.push_back(pack_node_pair(bvh1.root(), bvh2.root()));

  const std::int32_t *n1f, *n1l;
  const Obj *o1f, *o1l;
  MappedChildren<Tree> c2;
  while (!stack.empty()) {
    const NodePair top = stack.back();
    stack.pop_back();
    bvh1.node_children(node_pair_first(top), n1f, n1l, o1f, o1l);
    c2.load(bvh2, node_pair_second(top), x, n1f != n1l);

    for (const std::int32_t* i = n1f; i != n1l; ++i) {
      const auto& s1 = bvh1.nodes[*i];
      for (std::ptrdiff_t k = 0; k < c2.nodes; ++k) {
        const auto& s2 = bvh2.nodes[c2.nf[k]];
        if (sphere_test(d, distance(s1.center, c2.centre[k]), s1.radius, s2.radius))
          stack.push_back(pack_node_pair(*i, c2.nf[k]));
      }
      for (std::ptrdiff_t k = 0; k < c2.objects; ++k) {
        const Vec3<T> p = c2.object(k);
        detail::DescentOfFirst<Tree, Policy> visit{pol, c2.of[k], p, d, d2};
        if (descend_point(bvh1, *i, visit, scratch.descent)) return;
      }
    }
    for (const Obj* o1 = o1f; o1 != o1l; ++o1) {
      for (std::ptrdiff_t k = 0; k < c2.nodes; ++k) {
        detail::DescentOfSecond<Tree, Policy> visit{pol, *o1, x, d, d2};
        if (descend_point(bvh2, c2.nf[k], visit, scratch.descent)) return;
      }
      for (std::ptrdiff_t k = 0; k < c2.objects; ++k)
        if (detail::object_pair(pol, *o1, c2.of[k], c2.object(k), d2)) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Query records of the plain instances. The caller fills every field; the
// traversal writes only the result fields.

template <class T>
struct IsectQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T mindist = T(0);   ///< distance of the sphere tests
  T mindist2 = T(0);  ///< squared distance of the object test
  bool hit = false;   ///< set true at the first passing pair, never cleared
  Mat4<T> transform = Mat4<T>::Identity();
};

template <class T>
struct CountPairsQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T maxdist = T(0);
  T maxdist2 = T(0);
  Mat4<T> transform = Mat4<T>::Identity();
  /// Raised by one per accepted pair; saturates at INT32_MAX instead of
  /// overflowing (more pairs than that are reported as INT32_MAX).
  std::int32_t count = 0;
};

template <class T>
struct CollectPairsQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  T maxdist = T(0);
  T maxdist2 = T(0);
  Mat4<T> transform = Mat4<T>::Identity();
  /// Caller's array; each accepted pair appends (bvh1 id, bvh2 id) behind the
  /// entries already there.
  std::vector<std::int32_t>* pairs = nullptr;
};

// Policies of the plain instances.

template <class T>
struct IsectPolicy : PairPolicyBase {
  IsectQuery<T>& q;
  explicit IsectPolicy(IsectQuery<T>& query) : q(query) {}
  T sphere_dist() const { return q.mindist; }
  T object_dist2() const { return q.mindist2; }
  const Mat4<T>& transform() const { return q.transform; }
  template <class Obj> bool accept(const Obj&, const Obj&) {
    q.hit = true;
    return true;
  }
};

template <class T>
struct CountPairsPolicy : PairPolicyBase {
  CountPairsQuery<T>& q;
  explicit CountPairsPolicy(CountPairsQuery<T>& query) : q(query) {}
  T sphere_dist() const { return q.maxdist; }
  T object_dist2() const { return q.maxdist2; }
  const Mat4<T>& transform() const { return q.transform; }
  template <class Obj> bool accept(const Obj&, const Obj&) {
    if (q.count < std::numeric_limits<std::int32_t>::max()) ++q.count;
    return false;
  }
};

template <class T>
struct CollectPairsPolicy : PairPolicyBase {
  CollectPairsQuery<T>& q;
  explicit CollectPairsPolicy(CollectPairsQuery<T>& query) : q(query) {}
  T sphere_dist() const { return q.maxdist; }
  T object_dist2() const { return q.maxdist2; }
  const Mat4<T>& transform() const { return q.transform; }
  template <class Obj> bool accept(const Obj& o1, const Obj& o2) {
    q.pairs->push_back(o1.idx);
    q.pairs->push_back(o2.idx);
    return false;
  }
};

// Instances with caller-held scratch, for loops over many poses.

template <class Tree>
void isect_traverse(const Tree& bvh1, const Tree& bvh2, IsectQuery<typename Tree::Scalar>& query,
                    PairScratch& scratch) {
  IsectPolicy<typename Tree::Scalar> pol(query);
  visit_pairs(bvh1, bvh2, pol, scratch);
}

template <class Tree>
void count_pairs_traverse(const Tree& bvh1, const Tree& bvh2, CountPairsQuery<typename Tree::Scalar>& query,
                          PairScratch& scratch) {
  CountPairsPolicy<typename Tree::Scalar> pol(query);
  visit_pairs(bvh1, bvh2, pol, scratch);
}

template <class Tree>
void collect_pairs_traverse(const Tree& bvh1, const Tree& bvh2, CollectPairsQuery<typename Tree::Scalar>& query,
                            PairScratch& scratch) {
  CollectPairsPolicy<typename Tree::Scalar> pol(query);
  visit_pairs(bvh1, bvh2, pol, scratch);
}

// Member operations: one traversal with its own scratch.

template <class T, class O, int D, class V, class B>
void SphereBVH<T, O, D, V, B>::isect_traverse(const SphereBVH& bvh2, IsectQuery<T>& query) const {
  PairScratch scratch;
  ::morvane::bvh::isect_traverse(*this, bvh2, query, scratch);
}

template <class T, class O, int D, class V, class B>
void SphereBVH<T, O, D, V, B>::count_pairs_traverse(const SphereBVH& bvh2, CountPairsQuery<T>& query) const {
  PairScratch scratch;
  ::morvane::bvh::count_pairs_traverse(*this, bvh2, query, scratch);
}

template <class T, class O, int D, class V, class B>
void SphereBVH<T, O, D, V, B>::collect_pairs_traverse(const SphereBVH& bvh2, CollectPairsQuery<T>& query) const {
  PairScratch scratch;
  ::morvane::bvh::collect_pairs_traverse(*this, bvh2, query, scratch);
}

}  // namespace morvane::bvh
