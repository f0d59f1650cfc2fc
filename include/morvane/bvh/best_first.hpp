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
// A popped entry is expanded whatever its bound; the heap is drained, unless
// the best value becomes final (below).
// `best_first_point` is the same over one tree against one point: pop the
// smallest entry, evaluate its objects in storage order, push each child whose
// bound is strictly below the local best. The start node is always expanded.
// Heap entries are (bound, node1, node2) and (bound, node) tuples, smallest
// first; the order of work is fully determined by them, and any exact priority
// queue over the tuples gives it. The heaps hold each entry as one integer key
// of the same order, and take a popped entry's first pushed child straight into
// the freed front slot (packed_heap.hpp).
// Most expansions are two nodes against two nodes (no objects, no descents):
// they run as four straight-line push tests, reading the mapped centres of
// b's children from the scratch (MappedCentres, mapped_children.hpp), since b
// is expanded against many nodes of bvh1 and its children need mapping only
// once a search.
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
//   bool best_is_final(T best) const;
//       true when no later evaluation can lower `best` or change what the
//       query records (see "Final best" below)
//   void begin(const PairScale<T>& scale);
//       called once at the start of a search with the query's scale
//       (rounding_margin.hpp), from which the policy forms its margins
//   T push_slack() const;
//       the rounding margin of the push tests, read once per search after
//       begin(): an entry is pushed iff best + slack > bound (strict), so no
//       entry is dropped while a pair below it could, as computed, come
//       below the best in use; its bound enters the heap unchanged (best +
//       slack is formed once per expansion, when the best in use is final
//       for its push tests)
// Point visitor of best_first_point (built by best_first_pairs from its policy,
// or supplied directly by a single-tree query):
//   void object(const Obj& o, T& best);   evaluation of object o, lowers best
//   T bound(const Vol& c) const;          bound of child node c
//   bool best_is_final(T best) const;     as the pair policy's
//   T push_slack() const;                 as the pair policy's
// A NaN bound or value fails every strict comparison: it never enters a heap
// and never becomes a best value.
//
// Final best. Both searches end right after the evaluation that makes the best
// value in use final, with the result and the query as the drained search
// leaves them: what is left could only evaluate pairs that change nothing.
// For distances that is a best of 0: distances are never negative and every
// replacement is strict, so no later pair lowers the best or is recorded.
// Without this end, a cloud of many coincident points costs one expansion per
// pair of its nodes, since the bound of every such pair is below 0. The slide
// has no final best (contact parameters can be negative, without a least
// value). kEndAtFinalBest switches the end off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "morvane/bvh/mapped_children.hpp"
#include "morvane/bvh/packed_heap.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Heaps of one search, and the mapped centres of the second hierarchy. A
/// query may reuse one scratch for many searches (e.g. one per pose of a
/// stack): each search clears, never frees, them. One descent heap serves
/// every descent of a search, since descents never nest.
template <class T>
struct BestFirstScratch {
  PairHeap<T> pairs;
  PointHeap<T> points;
  MappedCentres<T> mapped;
  BestFirstScratch() {
    pairs.reserve(256);
    points.reserve(128);
  }
};

/// Whether the searches end once the best value is final (see the top of this
/// file). Results are the same either way; false drains every heap.
inline constexpr bool kEndAtFinalBest = true;

namespace detail {

/// The search may end: the best value in use is final for `v`, the policy or
/// point visitor.
template <class V, class T>
MORVANE_ALWAYS_INLINE bool ends_at(const V& v, T best) {
  return kEndAtFinalBest && v.best_is_final(best);
}

/// Whether node k (>= 0, or -1 for a tree without nodes) has two nodes as
/// children: its second child code names a node, and then so does its first.
template <class Tree>
MORVANE_ALWAYS_INLINE bool has_two_nodes(const Tree& tree, std::int32_t k) {
  return k >= 0 && tree.child[2 * static_cast<std::size_t>(k) + 1] < tree.node_count();
}

/// Descent of bvh1 for a bvh2 object b placed at xb.
template <class Tree, class Policy>
struct BestFirstDescentOfFirst {
  using T = typename Tree::Scalar;
  Policy& pol;
  const typename Tree::Obj& b;
  const Vec3<T>& xb;
  void object(const typename Tree::Obj& o, T& best) { pol.evaluate(o, b, xb, best); }
  T bound(const typename Tree::Vol& c) const { return pol.node_point_bound_first(c, b, xb); }
  bool best_is_final(T best) const { return pol.best_is_final(best); }
  T push_slack() const { return pol.push_slack(); }
};

/// Descent of bvh2 for a bvh1 object a; bvh2 items are mapped by X.
template <class Tree, class Policy>
struct BestFirstDescentOfSecond {
  using T = typename Tree::Scalar;
  Policy& pol;
  const typename Tree::Obj& a;
  const Mat4<T>& x;
  void object(const typename Tree::Obj& o, T& best) { pol.evaluate(a, o, apply_transform(x, o.pos), best); }
  T bound(const typename Tree::Vol& c) const {
    return pol.node_point_bound_second(c, apply_transform(x, c.center), a);
  }
  bool best_is_final(T best) const { return pol.best_is_final(best); }
  T push_slack() const { return pol.push_slack(); }
};

}  // namespace detail

/// Best-first descent of `tree` from node `start` (-1: the whole object list of
/// a tree without nodes) with the local best starting at `best`; returns the
/// final local best (ending early once it is final for the visitor). `heap` is
/// cleared first.
template <class Tree, class Visitor>
typename Tree::Scalar best_first_point(const Tree& tree, std::int32_t start, typename Tree::Scalar best,
                                       Visitor& visit, PointHeap<typename Tree::Scalar>& heap) {
  using T = typename Tree::Scalar;
  using K = NodeKey<T>;
  const T slack = visit.push_slack();
  heap.clear();
  heap.push(K::pack(T(0), start));
  const std::int32_t *nf, *nl;
  const typename Tree::Obj *of, *ol;
  while (!heap.empty()) {
    Expansion<PointHeap<T>> ex{heap};
    tree.node_children(K::node(heap.top()), nf, nl, of, ol);
    for (const auto* o = of; o != ol; ++o) {
      visit.object(*o, best);
      if (detail::ends_at(visit, best)) return best;
    }
    const T reach = best + slack;
    for (const std::int32_t* c = nf; c != nl; ++c) {
      const T bound = visit.bound(tree.nodes[*c]);
      if (reach > bound) ex.push(K::pack(bound, *c));
    }
    ex.finish();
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
  using K = PairKey<T>;
  const Mat4<T> x = pol.transform();
  pol.begin(pair_scale(bvh1, bvh2, x));
  const T slack = pol.push_slack();
  T best = std::numeric_limits<T>::max();

  auto& heap = scratch.pairs;
  auto& mapped = scratch.mapped;
  mapped.start(bvh2);
  std::uint64_t expanded = 0;
  heap.clear();
  heap.push(K::pack(T(0), bvh1.root(), bvh2.root()));

  const auto finish = [&] {
    mapped.add_work(expanded);
    return best;
  };
  const std::int32_t *n1f, *n1l;
  const Obj *o1f, *o1l;
  MappedChildren<Tree> c2;
  while (!heap.empty()) {
    Expansion<PairHeap<T>> ex{heap};
    const typename K::type e = heap.top();
    ++expanded;
    const std::int32_t a = K::node1(e), b = K::node2(e);
    bvh1.node_children(a, n1f, n1l, o1f, o1l);
    if (n1l - n1f == 2 && detail::has_two_nodes(bvh2, b)) {
      // Two nodes against two nodes, as most expansions are: the four push
      // tests in order, straight-line.
      const std::int32_t* n2 = bvh2.child.data() + 2 * static_cast<std::size_t>(b);
      const Vec3<T>* xc = mapped.children(bvh2, b, n2, x);
      const auto& p0 = bvh1.nodes[n1f[0]];
      const auto& p1 = bvh1.nodes[n1f[1]];
      const auto& q0 = bvh2.nodes[n2[0]];
      const auto& q1 = bvh2.nodes[n2[1]];
      const T b00 = pol.node_pair_bound(p0, q0, xc[0]);
      const T b01 = pol.node_pair_bound(p0, q1, xc[1]);
      const T b10 = pol.node_pair_bound(p1, q0, xc[0]);
      const T b11 = pol.node_pair_bound(p1, q1, xc[1]);
      const T reach = best + slack;
      if (reach > b00) ex.push(K::pack(b00, n1f[0], n2[0]));
      if (reach > b01) ex.push(K::pack(b01, n1f[0], n2[1]));
      if (reach > b10) ex.push(K::pack(b10, n1f[1], n2[0]));
      if (reach > b11) ex.push(K::pack(b11, n1f[1], n2[1]));
      ex.finish();
      continue;
    }
    c2.load(bvh2, b, x, n1f != n1l);

    for (const Obj* o1 = o1f; o1 != o1l; ++o1) {
      for (std::ptrdiff_t k = 0; k < c2.objects; ++k) {
        pol.evaluate(*o1, c2.of[k], c2.object(k), best);
        if (detail::ends_at(pol, best)) return finish();
      }
      for (std::ptrdiff_t k = 0; k < c2.nodes; ++k) {
        detail::BestFirstDescentOfSecond<Tree, Policy> visit{pol, *o1, x};
        best = best_first_point(bvh2, c2.nf[k], best, visit, scratch.points);
        if (detail::ends_at(pol, best)) return finish();
      }
    }
    for (const std::int32_t* i = n1f; i != n1l; ++i) {
      for (std::ptrdiff_t k = 0; k < c2.objects; ++k) {
        const Vec3<T> xb = c2.object(k);
        detail::BestFirstDescentOfFirst<Tree, Policy> visit{pol, c2.of[k], xb};
        best = best_first_point(bvh1, *i, best, visit, scratch.points);
        if (detail::ends_at(pol, best)) return finish();
      }
      const auto& p = bvh1.nodes[*i];
      const T reach = best + slack;
      for (std::ptrdiff_t k = 0; k < c2.nodes; ++k) {
        const T bound = pol.node_pair_bound(p, bvh2.nodes[c2.nf[k]], c2.centre[k]);
        if (reach > bound) ex.push(K::pack(bound, *i, c2.nf[k]));
      }
    }
    ex.finish();
  }
  return finish();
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
  T best = kNoContact<T>;
};

template <class T>
struct MinDistPolicy {
  MinDistQuery<T>& q;
  T slack = T(0);  // rounding margin of the push tests, set by begin()
  explicit MinDistPolicy(MinDistQuery<T>& query) : q(query) {}
  const Mat4<T>& transform() const { return q.transform; }
  void begin(const PairScale<T>& scale) { slack = distance_margin(scale); }
  T push_slack() const { return slack; }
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
    return sphere_gap(distance(p.center, xq), p.radius, qn.radius);
  }
  template <class Vol, class Obj>
  T node_point_bound_first(const Vol& c, const Obj&, const Vec3<T>& xb) const {
    return sphere_gap(distance(c.center, xb), c.radius);
  }
  template <class Vol, class Obj>
  T node_point_bound_second(const Vol& c, const Vec3<T>& xc, const Obj& a) const {
    return sphere_gap(distance(xc, a.pos), c.radius);
  }
  /// A best of 0 is final: no distance is below it, and since q.best took the
  /// 0 as well (or was at or below it), no later pair is recorded.
  bool best_is_final(T best) const { return !(best > T(0)); }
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
