// Selection of the element that goes at a given position of a range ordered by
// a key: the introselect behind the median split of the construction.
//
// The steps and their order of comparisons are fixed here rather than left to
// the standard library, because the order the selection leaves inside each
// side of the split decides the storage order of a hierarchy, its object ids
// on ties and its pickled state. They are those of libstdc++'s nth_element,
// so every input, keys that are NaN included, leaves the same order under any
// standard library:
//   1. nothing to do when the range is empty or nth is its end; otherwise a
//      depth budget of 2 floor(log2(n));
//   2. while more than three entries remain: with the budget spent, heap
//      selection of [first, nth] followed by a swap of first and nth, and
//      stop; else spend one unit, move the median of the keys at first + 1,
//      first + n/2 and last - 1 to first, partition the rest around it
//      (Hoare, without bounds checks) and keep the side holding nth;
//   3. insertion sort of the last few entries, each entry compared with the
//      range's first entry before its neighbours.
// Every comparison is key(a) < key(b); keys are computed again at each use
// except where the same entry's key is needed twice (the pivot, a held entry),
// which gives the same result for any pure key function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace morvane::bvh {

namespace detail {

/// Restores the max-heap a[top .. len) after its entry at `hole` was taken
/// out: the hole sinks to a leaf along the child with the larger key (the
/// right child when neither key is below the other), then v rises from there
/// while its parent's key is below v's.
template <class Item, class Key>
void adjust_heap_by_key(Item* a, std::ptrdiff_t hole, std::ptrdiff_t len, Item v, const Key& key) {
  const std::ptrdiff_t top = hole;
  std::ptrdiff_t c = hole;
  while (c < (len - 1) / 2) {
    c = 2 * (c + 1);
    if (key(a[c]) < key(a[c - 1])) --c;
    a[hole] = std::move(a[c]);
    hole = c;
  }
  if ((len & 1) == 0 && c == (len - 2) / 2) {
    c = 2 * (c + 1);
    a[hole] = std::move(a[c - 1]);
    hole = c - 1;
  }
  const auto kv = key(v);
  std::ptrdiff_t parent = (hole - 1) / 2;
  while (hole > top && key(a[parent]) < kv) {
    a[hole] = std::move(a[parent]);
    hole = parent;
    parent = (hole - 1) / 2;
  }
  a[hole] = std::move(v);
}

/// Makes [first, middle) a max-heap of the middle - first entries with the
/// smallest keys seen: every later entry whose key is below the top's
/// replaces the top.
template <class Item, class Key>
void heap_select_by_key(Item* first, Item* middle, Item* last, const Key& key) {
  const std::ptrdiff_t len = middle - first;
  if (len > 1)
    for (std::ptrdiff_t p = (len - 2) / 2;; --p) {
      Item v = std::move(first[p]);
      adjust_heap_by_key(first, p, len, std::move(v), key);
      if (p == 0) break;
    }
  auto top = key(*first);
  for (Item* i = middle; i < last; ++i)
    if (key(*i) < top) {
      Item v = std::move(*i);
      *i = std::move(*first);
      adjust_heap_by_key(first, 0, len, std::move(v), key);
      top = key(*first);
    }
}

/// Moves the entry with the median key of *a, *b, *c to *result.
template <class Item, class Key>
void move_median_to_first(Item* result, Item* a, Item* b, Item* c, const Key& key) {
  const auto ka = key(*a), kb = key(*b), kc = key(*c);
  Item* med;
  if (ka < kb)
    med = kb < kc ? b : (ka < kc ? c : a);
  else
    med = ka < kc ? a : (kb < kc ? c : b);
  std::swap(*result, *med);
}

/// Partitions [first + 1, last) around the pivot at first and returns the
/// cut. The scans need no bounds as long as no two keys are each below the
/// other (true of floating-point keys, NaN included): the median of three
/// leaves an entry whose key is not below the pivot's to stop the first upward
/// scan, every swap leaves one for the next, and the pivot stops every
/// downward scan.
template <class Item, class Key>
Item* partition_around_first(Item* first, Item* last, const Key& key) {
  const auto pivot = key(*first);
  Item* i = first + 1;
  Item* j = last;
  for (;;) {
    while (key(*i) < pivot) ++i;
    --j;
    while (pivot < key(*j)) --j;
    if (!(i < j)) return i;
    std::swap(*i, *j);
    ++i;
  }
}

/// Insertion sort: an entry whose key is below the first entry's goes to the
/// front, any other one moves down while its key is below its predecessor's
/// (which stops at the first entry at the latest).
template <class Item, class Key>
void insertion_sort_by_key(Item* first, Item* last, const Key& key) {
  if (first == last) return;
  for (Item* i = first + 1; i < last; ++i) {
    Item v = std::move(*i);
    const auto kv = key(v);
    if (kv < key(*first)) {
      std::move_backward(first, i, i + 1);
      *first = std::move(v);
    } else {
      Item* j = i;
      for (; kv < key(*(j - 1)); --j) *j = std::move(*(j - 1));
      *j = std::move(v);
    }
  }
}

}  // namespace detail

/// Rearranges [first, last) so that no entry before nth has a key above the
/// key at nth, and no entry after it one below (for keys that are ordered:
/// NaN keys land where the steps above leave them). `key` maps an entry to a
/// value compared with <; it is called many times per entry and must be
/// cheap and pure.
template <class Item, class Key>
void nth_element_by_key(Item* first, Item* nth, Item* last, const Key& key) {
  if (first == last || nth == last) return;
  int budget = 0;
  for (std::ptrdiff_t n = last - first; n > 1; n >>= 1) ++budget;
  budget *= 2;
  while (last - first > 3) {
    if (budget == 0) {
      detail::heap_select_by_key(first, nth + 1, last, key);
      std::swap(*first, *nth);
      return;
    }
    --budget;
    detail::move_median_to_first(first, first + 1, first + (last - first) / 2, last - 1, key);
    Item* cut = detail::partition_around_first(first, last, key);
    if (cut <= nth)
      first = cut;
    else
      last = cut;
  }
  detail::insertion_sort_by_key(first, last, key);
}

}  // namespace morvane::bvh
