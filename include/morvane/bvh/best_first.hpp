// Best-first pair search of two posed sphere hierarchies, and its minimum
// distance instance.
//
// `best_first_pairs` keeps a running best B (starting at the largest finite T)
// and a min-heap of node pairs ordered by a lower bound of the query value
// below them. Each popped pair (a, b), with (N1, O1) = children of a in bvh1 and
// (N2, O2) = children of b in bvh2, is expanded as
//   for o1 in O1:  for o2 in O2: evaluate (o1, o2), lowering B;
//                  for j in N2:  B = best_first_point in bvh2 from j for o1;
//   for i in N1:   for o2 in O2: B = best_first_point in bvh1 from i for o2;
//                  for j in N2:  push (bound(i, j), i, j) if B > bound (strict).
// A popped entry is expanded whatever its bound; the heap is always drained.
// `best_first_point` is the same over one tree against one point: pop the
// smallest entry, evaluate its objects in storage order, push each child whose
// bound is strictly below the local best. The start node is always expanded.
// Heap entries compare as (bound, node1, node2) tuples, smallest first; no two
// entries of one heap are equal, so the order of work is fully determined.
//
// Pair policy of best_first_pairs: a plain class with the non-virtual members
//   const Mat4<T>& transform() const;           X, copied once per search
//   void evaluate(const Obj& a, const Obj& b, const Vec3<T>& xb, T& best);
//       pair evaluation of bvh1 object a and bvh2 object b (xb = X(b.pos));
//       lowers `best`, the best value in use (B, or a descent's local best)
//   T node_pair_bound(const Vol& p, const Vol& q, const Vec3<T>& xq) const;
//       bvh1 node p against bvh2 node q (xq = X(q.center))
//   T node_point_bound_first(const Vol& c, const Obj& b, const Vec3<T>& xb) const;
//       bvh1 node c against bvh2 object b at xb
//   T node_point_bound_second(const Vol& c, const Vec3<T>& xc, const Obj& a) const;
//       bvh2 node c (xc = X(c.center)) against bvh1 object a
// Point visitor of best_first_point (built by best_first_pairs from its policy,
// or supplied directly by a single-tree query):
//   void object(const Obj& o, T& best);   evaluation of object o, lowers best
//   T bound(const Vol& c) const;          bound of child node c
// A NaN bound or value fails every strict comparison: it never enters a heap
// and never becomes a best value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Entry of the main heap.
template <class T>
struct BoundedNodePair {
  T bound;
  std::int32_t node1;
  std::int32_t node2;
};

/// Entry of a descent's heap.
template <class T>
struct BoundedNode {
  T bound;
  std::int32_t node;
};

template <class T>
inline bool operator<(const BoundedNodePair<T>& a, const BoundedNodePair<T>& b) {
  if (a.bound < b.bound) return true;
  if (b.bound < a.bound) return false;
  if (a.node1 != b.node1) return a.node1 < b.node1;
  return a.node2 < b.node2;
}
template <class T>
inline bool operator>(const BoundedNodePair<T>& a, const BoundedNodePair<T>& b) { return b < a; }

template <class T>
inline bool operator<(const BoundedNode<T>& a, const BoundedNode<T>& b) {
  if (a.bound < b.bound) return true;
  if (b.bound < a.bound) return false;
  return a.node < b.node;
}
template <class T>
inline bool operator>(const BoundedNode<T>& a, const BoundedNode<T>& b) { return b < a; }

/// Heaps of one search. A query may reuse one scratch for many searches (e.g.
/// one per pose of a stack): each search clears, never frees, them. One descent
/// heap serves every descent of a search, since descents never nest.
template <class T>
struct BestFirstScratch {
  std::vector<BoundedNodePair<T>> pairs;
  std::vector<BoundedNode<T>> points;
  BestFirstScratch() {
    pairs.reserve(256);
    points.reserve(128);
  }
};

namespace detail {

template <class E, class V>
inline void heap_push(V& heap, const E& e) {
  heap.push_back(e);
  std::push_heap(heap.begin(), heap.end(), std::greater<E>());
}

template <class V>
inline auto heap_pop(V& heap) {
  using E = typename V::value_type;
  std::pop_heap(heap.begin(), heap.end(), std::greater<E>());
  const E e = heap.back();
  heap.pop_back();
  return e;
}

/// Descent of bvh1 for a bvh2 object b placed at xb.
template <class Tree, class Policy>
struct BestFirstFirst {
  using T = typename Tree::Scalar;
  Policy& pol;
  const typename Tree::Obj& b;
  const Vec3<T>& xb;
  void object(const typename Tree::Obj& o, T& best) { pol.evaluate(o, b, xb, best); }
  T bound(const typename Tree::Vol& c) const { return pol.node_point_bound_first(c, b, xb); }
};

/// Descent of bvh2 for a bvh1 object a; bvh2 items are mapped by X.
template <class Tree, class Policy>
struct BestFirstSecond {
  using T = typename Tree::Scalar;
  Policy& pol;
  const typename Tree::Obj& a;
  const Mat4<T>& x;
  void object(const typename Tree::Obj& o, T& best) { pol.evaluate(a, o, apply_transform(x, o.pos), best); }
  T bound(const typename Tree::Vol& c) const {
    return pol.node_point_bound_second(c, apply_transform(x, c.center), a);
  }
};

}  // namespace detail

/// Best-first descent of `tree` from node `start` (-1: the whole object list of
/// a tree without nodes) with the local best starting at `best`; returns the
/// final local best. `heap` is cleared first.
template <class Tree, class Visitor>
typename Tree::Scalar best_first_point(const Tree& tree, std::int32_t start, typename Tree::Scalar best,
                                       Visitor& visit, std::vector<BoundedNode<typename Tree::Scalar>>& heap) {
  using T = typename Tree::Scalar;
  heap.clear();
  heap.push_back(BoundedNode<T>{T(0), start});
  const std::int32_t *nf, *nl;
  const typename Tree::Obj *of, *ol;
  while (!heap.empty()) {
    const BoundedNode<T> e = detail::heap_pop(heap);
    tree.node_children(e.node, nf, nl, of, ol);
    for (const auto* o = of; o != ol; ++o) visit.object(*o, best);
    for (const std::int32_t* c = nf; c != nl; ++c) {
      const T bound = visit.bound(tree.nodes[*c]);
      if (best > bound) detail::heap_push(heap, BoundedNode<T>{bound, *c});
    }
  }
  return best;
}

/// The best-first pair search of bvh1 and bvh2 (mapped by the policy's
/// transform); returns the final running best. See the top of this file.
template <class Tree, class Policy>
typename Tree::Scalar best_first_pairs(const Tree& bvh1, const Tree& bvh2, Policy& pol,
                                       BestFirstScratch<typename Tree::Scalar>& scratch) {
  using T = typename Tree::Scalar;
  using Obj = typename Tree::Obj;
  const Mat4<T> x = pol.transform();
  T best = std::numeric_limits<T>::max();

  auto& heap = scratch.pairs;
  heap.clear();
  heap.push_back(BoundedNodePair<T>{T(0), bvh1.root(), bvh2.root()});

  const std::int32_t *n1f, *n1l;
  const Obj *o1f, *o1l;
  MappedChildren<Tree> c2;
  while (!heap.empty()) {
    const BoundedNodePair<T> e = detail::heap_pop(heap);
    bvh1.node_children(e.node1, n1f, n1l, o1f, o1l);
    c2.load(bvh2, e.node2, x, n1f != n1l);

    for (const Obj* o1 = o1f; o1 != o1l; ++o1) {
      for (std::ptrdiff_t k = 0; k < c2.objects; ++k) pol.evaluate(*o1, c2.of[k], c2.object(k, x), best);
      for (std::ptrdiff_t k = 0; k < c2.nodes; ++k) {
        detail::BestFirstSecond<Tree, Policy> visit{pol, *o1, x};
        best = best_first_point(bvh2, c2.nf[k], best, visit, scratch.points);
      }
    }
    for (const std::int32_t* i = n1f; i != n1l; ++i) {
      for (std::ptrdiff_t k = 0; k < c2.objects; ++k) {
        const Vec3<T> xb = c2.object(k, x);
        detail::BestFirstFirst<Tree, Policy> visit{pol, c2.of[k], xb};
        best = best_first_point(bvh1, *i, best, visit, scratch.points);
      }
      const auto& p = bvh1.nodes[*i];
      for (std::ptrdiff_t k = 0; k < c2.nodes; ++k) {
        const T bound = pol.node_pair_bound(p, bvh2.nodes[c2.nf[k]], c2.centre[k]);
        if (best > bound) detail::heap_push(heap, BoundedNodePair<T>{bound, *i, c2.nf[k]});
      }
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Minimum distance.

/// Query of min_dist_search. Callers start with id1 = id2 = -1 and best = 9e9;
/// a pair is recorded (best, id1, id2 together) only when strictly closer than
/// best.
template <class T>
struct MinDistQuery {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  std::int32_t id1 = -1;
  std::int32_t id2 = -1;
  Mat4<T> transform = Mat4<T>::Identity();
  T best = T(9e9);
};

template <class T>
struct MinDistPolicy {
  MinDistQuery<T>& q;
  explicit MinDistPolicy(MinDistQuery<T>& query) : q(query) {}
  const Mat4<T>& transform() const { return q.transform; }
  template <class Obj>
  void evaluate(const Obj& a, const Obj& b, const Vec3<T>& xb, T& best) {
    const T d = distance(a.pos, xb);
    if (q.best > d) {
      q.best = d;
      q.id1 = a.idx;
      q.id2 = b.idx;
    }
    if (d < best) best = d;
  }
  template <class Vol>
  T node_pair_bound(const Vol& p, const Vol& qn, const Vec3<T>& xq) const {
    return distance(p.center, xq) - p.radius - qn.radius;
  }
  template <class Vol, class Obj>
  T node_point_bound_first(const Vol& c, const Obj&, const Vec3<T>& xb) const {
    return distance(c.center, xb) - c.radius;
  }
  template <class Vol, class Obj>
  T node_point_bound_second(const Vol& c, const Vec3<T>& xc, const Obj& a) const {
    return distance(xc, a.pos) - c.radius;
  }
};

/// Minimum distance with caller-held scratch, for loops over many poses.
template <class Tree>
typename Tree::Scalar min_dist_search(const Tree& bvh1, const Tree& bvh2,
                                      MinDistQuery<typename Tree::Scalar>& query,
                                      BestFirstScratch<typename Tree::Scalar>& scratch) {
  MinDistPolicy<typename Tree::Scalar> pol(query);
  return best_first_pairs(bvh1, bvh2, pol, scratch);
}

template <class T, class O, int D, class V, class B>
T SphereBVH<T, O, D, V, B>::min_dist_search(const SphereBVH& bvh2, MinDistQuery<T>& query) const {
  BestFirstScratch<T> scratch;
  return ::morvane::bvh::min_dist_search(*this, bvh2, query, scratch);
}

}  // namespace morvane::bvh
