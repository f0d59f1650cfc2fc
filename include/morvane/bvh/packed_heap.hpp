// The heaps of the best-first searches: entries packed into unsigned integer
// keys, a 4-ary min-heap of such keys, and the front-slot hand-over of an
// expansion.
//
// Entries of the main heap are (bound, node1, node2) tuples, entries of a
// descent's heap (bound, node) tuples; both order lexicographically, smallest
// bound first, then the smaller node indices. The key of an entry is
//   ordered_bits(bound) : node1 : node2     (PairKey, 128 bits)
//   ordered_bits(bound) : node              (NodeKey, 64 bits for float, 128 for double)
// from the high bits down, and unsigned key order is the tuple order, because
//   - ordered_bits maps bounds that are not NaN to unsigned integers in the
//     order of <, with -0 and +0 on one value (they compare equal as T); a NaN
//     bound never reaches a heap, since every push is behind a strict test;
//   - node indices of pushed entries are never negative, so their unsigned
//     order is their int32 order; -1 (the start entry of a tree without nodes)
//     is alone in its heap and only read back.
// So a heap of keys hands out entries in exactly the order of a priority queue
// over the tuples, and since no two entries of one heap are equal (a node pair,
// or a node, is pushed at most once per search) that order is fully fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "morvane/geom/types.hpp"

namespace morvane::bvh {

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

/// Node index as the low bits of a key, and back (-1 reads back unchanged).
inline std::uint32_t node_bits(std::int32_t n) { return static_cast<std::uint32_t>(n); }
inline std::int32_t bits_node(std::uint32_t u) { return static_cast<std::int32_t>(u); }

}  // namespace detail

/// Key of a main-heap entry: bound, node1, node2 from the high bits down.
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

/// Key of a descent-heap entry: bound, node; 64 bits for float, 128 for double.
template <class T>
struct NodeKey {
  using type = std::conditional_t<sizeof(T) == 4, std::uint64_t, detail::Uint128>;
  static type pack(T bound, std::int32_t node) {
    return (type(detail::ordered_bits(bound)) << 32) | type(detail::node_bits(node));
  }
  static std::int32_t node(type k) { return detail::bits_node(static_cast<std::uint32_t>(k)); }
};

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

/// The main heap of a pair search.
template <class T>
using PairHeap = PackedHeap<typename PairKey<T>::type>;

/// The heap of a descent (best_first_point).
template <class T>
using PointHeap = PackedHeap<typename NodeKey<T>::type>;

/// One expansion of the heap's front entry. The entry keeps the front slot
/// until the expansion pushes its first child into it (a replacement of the
/// front instead of a pop and a push); an expansion that pushes nothing pops
/// it at the end.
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

}  // namespace morvane::bvh
