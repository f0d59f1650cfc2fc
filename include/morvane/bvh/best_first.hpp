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
// entries of one heap are equal, so the order of work is fully determined, and
// any exact priority queue gives it. The heaps hold each entry as one unsigned
// integer key whose order is that tuple order (see PackedHeap), and take a
// popped entry's first pushed child straight into the freed front slot.
// Most expansions are two nodes against two nodes (no objects, no descents):
// they run as four straight-line push tests, reading the mapped centres of
// b's children from the scratch (see MappedCentres), since b is expanded
// against many nodes of bvh1 and its children need mapping only once a search.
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

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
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

namespace detail {

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Uint128;
#else
#error "the best-first heaps need a 128-bit unsigned integer type"
#endif

/// Order-preserving image of a bound that is not NaN: the unsigned results
/// compare as the bounds do under <, with -0 and +0 mapped to the same value.
/// (Sign and magnitude become one biased integer: negative values have all
/// bits flipped, others only the sign bit.)
inline std::uint32_t ordered_bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  if ((u << 1) == 0) u = 0;
  return u ^ ((0u - (u >> 31)) | 0x80000000u);
}
inline std::uint64_t ordered_bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  if ((u << 1) == 0) u = 0;
  return u ^ ((std::uint64_t(0) - (u >> 63)) | (std::uint64_t(1) << 63));
}

/// Node index as the low bits of a key: indices of pushed entries are never
/// negative, so their unsigned order is their int32 order; -1 (the start entry
/// of a tree without nodes, always alone in its heap) reads back unchanged.
inline std::uint32_t node_bits(std::int32_t n) { return static_cast<std::uint32_t>(n); }
inline std::int32_t bits_node(std::uint32_t u) { return static_cast<std::int32_t>(u); }

}  // namespace detail

/// Key of a BoundedNodePair: bound, node1, node2 from the high bits down.
template <class T>
struct PairKey {
  using type = detail::Uint128;
  static type pack(T bound, std::int32_t node1, std::int32_t node2) {
    return (type(detail::ordered_bits(bound)) << 64) |
           (type(detail::node_bits(node1)) << 32) | type(detail::node_bits(node2));
  }
  static std::int32_t node1(type k) { return detail::bits_node(static_cast<std::uint32_t>(k >> 32)); }
  static std::int32_t node2(type k) { return detail::bits_node(static_cast<std::uint32_t>(k)); }
};

/// Key of a BoundedNode: bound, node; 64 bits for float, 128 for double.
template <class T>
struct NodeKey {
  using type = std::conditional_t<sizeof(T) == 4, std::uint64_t, detail::Uint128>;
  static type pack(T bound, std::int32_t node) {
    return (type(detail::ordered_bits(bound)) << 32) | type(detail::node_bits(node));
  }
  static std::int32_t node(type k) { return detail::bits_node(static_cast<std::uint32_t>(k)); }
};

template <class T>
inline typename PairKey<T>::type pack(const BoundedNodePair<T>& e) {
  return PairKey<T>::pack(e.bound, e.node1, e.node2);
}
template <class T>
inline typename NodeKey<T>::type pack(const BoundedNode<T>& e) {
  return NodeKey<T>::pack(e.bound, e.node);
}

/// Min-heap of distinct integer keys in one flat array, four children per
/// slot (children of slot i: 4i+1 .. 4i+4). Beside push and pop it can
/// replace the front key, which is what an expansion does with its first
/// pushed child: one sift from the front instead of a pop and a push. The
/// array keeps four largest keys behind the last entry, so that a sift reads
/// every child slot of a slot without a bounds test.
template <class Key>
class PackedHeap {
 public:
  PackedHeap() {
    v_.reserve(64);  // one allocation covers the heaps of typical searches
    v_.assign(kPad, kNone);
  }
  void clear() { v_.assign(kPad, kNone); }
  bool empty() const { return v_.size() == kPad; }
  std::size_t size() const { return v_.size() - kPad; }
  void reserve(std::size_t n) { v_.reserve(n + kPad); }
  const Key& top() const { return v_.front(); }

  void push(Key k) {
    std::size_t i = size();
    v_.push_back(kNone);
    Key* h = v_.data();
    while (i > 0) {
      const std::size_t p = (i - 1) / 4;
      if (!(k < h[p])) break;
      h[i] = h[p];
      i = p;
    }
    h[i] = k;
  }
  void replace_top(Key k) { sift_down(k); }
  void pop() {
    const std::size_t last = size() - 1;
    const Key k = v_[last];
    v_[last] = kNone;
    v_.pop_back();
    if (last > 0) sift_down(k);
  }

 private:
  static constexpr std::size_t kPad = 4;
  static constexpr Key kNone = ~Key(0);

  void sift_down(Key k) {
    Key* h = v_.data();
    const std::size_t n = size();
    std::size_t i = 0;
    for (;;) {
      const std::size_t c = 4 * i + 1;
      if (c >= n) break;
      std::size_t m = c + (h[c + 1] < h[c]);
      const std::size_t m2 = c + 2 + (h[c + 3] < h[c + 2]);
      m = h[m2] < h[m] ? m2 : m;
      if (!(h[m] < k)) break;
      h[i] = h[m];
      i = m;
    }
    h[i] = k;
  }
  std::vector<Key> v_;
};

/// The heap of a descent (best_first_point).
template <class T>
using PointHeap = PackedHeap<typename NodeKey<T>::type>;

/// The node centres of the two children of second-hierarchy nodes, mapped by
/// the transform of the current search. A node is expanded against many nodes
/// of the first hierarchy, and its children's centres would be mapped anew
/// each time; here they are mapped the first time and read back after that.
/// A stamp per node tells whether its entry holds the current search's images,
/// so a new search only bumps the stamp. Mapping is plain arithmetic on the
/// same values, so a read-back image is bit for bit a fresh one.
///
/// The entries (one per node) are made only once the searches run with this
/// scratch have expanded a quarter as many node pairs as there are nodes, so
/// that a single search, or a few, on a large hierarchy never pays for them;
/// until then the centres are mapped at every expansion.
template <class T>
class MappedCentres {
 public:
  /// Starts a search of bvh2.
  template <class Tree>
  void start(const Tree& bvh2) {
    const std::size_t n = bvh2.nodes.size();
    on_ = work_ >= n / 4;
    if (!on_) return;
    if (v_.size() < n) v_.resize(n);
    if (++stamp_ == 0) {  // after 2^32 searches: forget every stamp
      for (auto& e : v_) e.stamp = 0;
      stamp_ = 1;
    }
  }
  /// Counts expanded node pairs toward the threshold above.
  void add_work(std::uint64_t n) { work_ += n; }

  /// X(c.center) of the two children n2[0], n2[1] of bvh2 node b.
  template <class Tree>
  MORVANE_ALWAYS_INLINE const Vec3<T>* children(const Tree& bvh2, std::int32_t b, const std::int32_t* n2,
                                                const Mat4<T>& x) {
    Entry& e = on_ ? v_[static_cast<std::size_t>(b)] : local_;
    if (!on_ || e.stamp != stamp_) {
      e.c[0] = apply_transform(x, bvh2.nodes[n2[0]].center);
      e.c[1] = apply_transform(x, bvh2.nodes[n2[1]].center);
      e.stamp = stamp_;
    }
    return e.c;
  }

 private:
  struct Entry {
    Vec3<T> c[2] = {Vec3<T>::Zero(), Vec3<T>::Zero()};
    std::uint32_t stamp = 0;
  };
  std::vector<Entry> v_;
  Entry local_;
  std::uint32_t stamp_ = 0;
  bool on_ = false;
  std::uint64_t work_ = 0;
};

/// Heaps of one search, and the mapped centres of the second hierarchy. A
/// query may reuse one scratch for many searches (e.g. one per pose of a
/// stack): each search clears, never frees, them. One descent heap serves
/// every descent of a search, since descents never nest.
template <class T>
struct BestFirstScratch {
  PackedHeap<typename PairKey<T>::type> pairs;
  PointHeap<T> points;
  MappedCentres<T> mapped;
  BestFirstScratch() {
    pairs.reserve(256);
    points.reserve(128);
  }
};

namespace detail {

/// The expanded entry keeps the heap's front slot until the expansion pushes
/// its first child into it; an expansion that pushes nothing pops it at the end.
template <class Heap>
struct Expansion {
  Heap& heap;
  bool front_held = true;
  template <class Key>
  MORVANE_ALWAYS_INLINE void push(Key k) {
    if (front_held) {
      heap.replace_top(k);
      front_held = false;
    } else {
      heap.push(k);
    }
  }
  MORVANE_ALWAYS_INLINE void finish() {
    if (front_held) heap.pop();
  }
};

/// Whether node k (>= 0, or -1 for a tree without nodes) has two nodes as
/// children: its second child code names a node, and then so does its first.
template <class Tree>
MORVANE_ALWAYS_INLINE bool has_two_nodes(const Tree& tree, std::int32_t k) {
  return k >= 0 && tree.child[2 * static_cast<std::size_t>(k) + 1] < tree.node_count();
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
                                       Visitor& visit, PointHeap<typename Tree::Scalar>& heap) {
  using T = typename Tree::Scalar;
  using K = NodeKey<T>;
  heap.clear();
  heap.push(K::pack(T(0), start));
  const std::int32_t *nf, *nl;
  const typename Tree::Obj *of, *ol;
  while (!heap.empty()) {
    detail::Expansion<PointHeap<T>> ex{heap};
    tree.node_children(K::node(heap.top()), nf, nl, of, ol);
    for (const auto* o = of; o != ol; ++o) visit.object(*o, best);
    for (const std::int32_t* c = nf; c != nl; ++c) {
      const T bound = visit.bound(tree.nodes[*c]);
      if (best > bound) ex.push(K::pack(bound, *c));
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
  T best = std::numeric_limits<T>::max();

  auto& heap = scratch.pairs;
  auto& mapped = scratch.mapped;
  mapped.start(bvh2);
  std::uint64_t expanded = 0;
  heap.clear();
  heap.push(K::pack(T(0), bvh1.root(), bvh2.root()));

  const std::int32_t *n1f, *n1l;
  const Obj *o1f, *o1l;
  MappedChildren<Tree> c2;
  while (!heap.empty()) {
    detail::Expansion<std::remove_reference_t<decltype(heap)>> ex{heap};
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
      if (best > b00) ex.push(K::pack(b00, n1f[0], n2[0]));
      if (best > b01) ex.push(K::pack(b01, n1f[0], n2[1]));
      if (best > b10) ex.push(K::pack(b10, n1f[1], n2[0]));
      if (best > b11) ex.push(K::pack(b11, n1f[1], n2[1]));
      ex.finish();
      continue;
    }
    c2.load(bvh2, b, x, n1f != n1l);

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
        if (best > bound) ex.push(K::pack(bound, *i, c2.nf[k]));
      }
    }
    ex.finish();
  }
  mapped.add_work(expanded);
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
