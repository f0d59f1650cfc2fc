// The children of a second-hierarchy node mapped into the first hierarchy's
// frame, as the pair traversals read them.
//
// Both pair traversals expand a node pair (a, b) by testing a's children in
// bvh1's frame against b's children mapped by the query's transform X. Nothing
// is transformed up front; an item is mapped when a test first needs it:
//   MappedChildren  the children of one bvh2 node, with their node centres and
//                   objects mapped once for the whole expansion;
//   MappedCentres   the mapped centres of the two node children of bvh2 nodes,
//                   kept across the expansions of one best-first search (a
//                   node is expanded against many nodes of bvh1).
// Mapping is plain arithmetic on the same values (apply_transform), so an image
// read back is bit for bit a fresh one.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// The children of one bvh2 node during a pair traversal, with their node
/// centres and objects mapped into bvh1's frame by x once for the whole node.
/// Every node has at most two of each, and so has the root of a tree without
/// nodes: such a tree holds at most one object (construction and state
/// validation see to it). Centres are mapped only when `centres` is set (they
/// enter node-pair tests only).
template <class Tree>
struct MappedChildren {
  using T = typename Tree::Scalar;
  const std::int32_t *nf, *nl;
  const typename Tree::Obj *of, *ol;
  std::ptrdiff_t nodes, objects;
  Vec3<T> centre[2], object_pos[2];

  MORVANE_ALWAYS_INLINE void load(const Tree& tree, std::int32_t k, const Mat4<T>& x, bool centres) {
    tree.node_children(k, nf, nl, of, ol);
    nodes = nl - nf;
    objects = ol - of;
    assert(objects <= 2);
    if (centres)
      for (std::ptrdiff_t i = 0; i < nodes; ++i) centre[i] = apply_transform(x, tree.nodes[nf[i]].center);
    for (std::ptrdiff_t i = 0; i < objects; ++i) object_pos[i] = apply_transform(x, of[i].pos);
  }
  /// Mapped position of object i.
  MORVANE_ALWAYS_INLINE const Vec3<T>& object(std::ptrdiff_t i) const { return object_pos[i]; }
};

/// The node centres of the two children of second-hierarchy nodes, mapped by
/// the transform of the current search. A node is expanded against many nodes
/// of the first hierarchy, and its children's centres would be mapped anew
/// each time; here they are mapped the first time and read back after that.
/// A stamp per node tells whether its entry holds the current search's images,
/// so a new search only bumps the stamp.
///
/// The entries (one per node) are made only once the searches run with this
/// cache have expanded a quarter as many node pairs as there are nodes, so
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

}  // namespace morvane::bvh
