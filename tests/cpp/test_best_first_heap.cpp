// The packed heaps of the best-first searches: keys order exactly as the entry
// tuples do, and the heap hands entries out in the order of a plain priority
// queue over the tuples, whatever mix of push, pop and front replacement fed it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "morvane/bvh/best_first.hpp"

namespace {

using morvane::bvh::BoundedNode;
using morvane::bvh::BoundedNodePair;
using morvane::bvh::PackedHeap;
using morvane::bvh::pack;

template <class T>
class PackedKeys : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PackedKeys, Scalars);

/// Bounds that are not NaN, with the awkward ones repeated often: both zeros,
/// both infinities, the smallest subnormals, the extremes of T and values a
/// few ulps apart.
template <class T>
std::vector<T> awkward_bounds(std::mt19937& rng, int n) {
  using L = std::numeric_limits<T>;
  const std::vector<T> special = {T(0),          -T(0),           L::infinity(),  -L::infinity(),
                                  L::denorm_min(), -L::denorm_min(), L::min(),      -L::min(),
                                  L::max(),      -L::max(),       L::lowest(),    T(1),
                                  std::nextafter(T(1), T(2)),     std::nextafter(T(1), T(0)), T(-1)};
  std::uniform_int_distribution<int> pick(0, int(special.size()) - 1), kind(0, 2);
  std::normal_distribution<double> g(0.0, 30.0);
  std::vector<T> out;
  for (int i = 0; i < n; ++i) {
    const int k = kind(rng);
    if (k == 0) out.push_back(special[pick(rng)]);
    else if (k == 1) out.push_back(T(g(rng)));
    else out.push_back(T(std::round(g(rng))));  // many exact ties
  }
  return out;
}

TYPED_TEST(PackedKeys, KeysOrderAsTheEntryTuples) {
  using T = TypeParam;
  std::mt19937 rng(3);
  const std::vector<T> b = awkward_bounds<T>(rng, 400);
  std::uniform_int_distribution<std::int32_t> small(0, 3), big(0, std::numeric_limits<std::int32_t>::max());
  std::vector<BoundedNodePair<T>> pairs;
  std::vector<BoundedNode<T>> nodes;
  for (T x : b) {
    pairs.push_back({x, small(rng), rng() % 2 ? small(rng) : big(rng)});
    nodes.push_back({x, rng() % 2 ? small(rng) : big(rng)});
  }
  for (const auto& p : pairs)
    for (const auto& q : pairs) ASSERT_EQ(pack(p) < pack(q), p < q) << p.bound << " " << q.bound;
  for (const auto& p : nodes)
    for (const auto& q : nodes) ASSERT_EQ(pack(p) < pack(q), p < q) << p.bound << " " << q.bound;
}

TYPED_TEST(PackedKeys, KeysReadBackTheirNodes) {
  using T = TypeParam;
  using PK = morvane::bvh::PairKey<T>;
  using NK = morvane::bvh::NodeKey<T>;
  for (std::int32_t a : {-1, 0, 7, std::numeric_limits<std::int32_t>::max()})
    for (std::int32_t c : {-1, 0, 12345, std::numeric_limits<std::int32_t>::max()}) {
      const auto k = PK::pack(-std::numeric_limits<T>::infinity(), a, c);
      EXPECT_EQ(PK::node1(k), a);
      EXPECT_EQ(PK::node2(k), c);
      EXPECT_EQ(NK::node(NK::pack(T(-0.0), c)), c);
    }
}

/// Feeds one PackedHeap and one std::priority_queue the same distinct entries
/// the way a search does (take the front, push some, then pop the front unless
/// a push already replaced it) until every entry went through, and checks that both yield the same entries in
/// the same order.
template <class Entry>
void same_order_as_priority_queue(std::mt19937& rng, const std::vector<Entry>& entries) {
  using Key = decltype(pack(entries[0]));
  PackedHeap<Key> heap;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> ref;
  std::size_t next = 0;
  std::uniform_int_distribution<int> pushes(0, 5);
  heap.push(pack(entries[next]));
  ref.push(entries[next++]);
  while (!ref.empty()) {
    ASSERT_FALSE(heap.empty());
    ASSERT_EQ(heap.size(), ref.size());
    ASSERT_TRUE(heap.top() == pack(ref.top()));
    ref.pop();
    bool front_held = true;
    int k = pushes(rng);
    if (ref.empty() && k == 0) k = 1;  // run until every entry went through
    for (; k > 0 && next < entries.size(); --k, ++next) {
      ref.push(entries[next]);
      if (front_held) heap.replace_top(pack(entries[next]));
      else heap.push(pack(entries[next]));
      front_held = false;
    }
    if (front_held) heap.pop();
  }
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(next, entries.size());
}

TYPED_TEST(PackedKeys, HeapYieldsThePriorityQueueOrder) {
  using T = TypeParam;
  std::mt19937 rng(8);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<T> b = awkward_bounds<T>(rng, 3000);
    // Distinct entries, as in a search: the node fields make every tuple unique.
    std::vector<BoundedNodePair<T>> pairs;
    std::vector<BoundedNode<T>> nodes;
    std::set<std::pair<std::int32_t, std::int32_t>> seen;
    std::uniform_int_distribution<std::int32_t> node(0, 200);
    for (std::size_t i = 0; i < b.size(); ++i) {
      std::pair<std::int32_t, std::int32_t> id;
      do id = {node(rng), node(rng)};
      while (!seen.insert(id).second);
      pairs.push_back({b[i], id.first, id.second});
      nodes.push_back({b[i], static_cast<std::int32_t>(i)});
    }
    same_order_as_priority_queue(rng, pairs);
    same_order_as_priority_queue(rng, nodes);
  }
}

}  // namespace
