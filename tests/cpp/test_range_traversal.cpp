// Id-range traversals: window filters against filtered plain collection on
// random trees, the remainder node test on a hand-built tree, and the window
// trimming against its order-independent closed form.
#include <gtest/gtest.h>

#include "fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "morvane/bvh/bvh.hpp"

namespace {

using morvane::Mat4;
using morvane::Vec3;
using morvane::bvh::CollectPairsQuery;
using morvane::bvh::CollectPairsRangeQuery;
using morvane::bvh::IsectRangeQuery;
using morvane::bvh::SphereBVH;

using fixtures::Obj;
using fixtures::Tree;
using fixtures::hand_tree;
using fixtures::obj;
using fixtures::random_pose;
template <class T> using ObjList = std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>>;
using Pairs = std::vector<std::pair<int, int>>;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Points uniform in a ball of radius 4 with distinct ids drawn from [lo, lo + span).
template <class T>
ObjList<T> random_cloud(std::mt19937& rng, int m, std::int32_t lo, std::int32_t span) {
  std::vector<std::int32_t> ids(static_cast<std::size_t>(span));
  std::iota(ids.begin(), ids.end(), lo);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u;
  ObjList<T> v;
  for (int k = 0; k < m; ++k) {
    Eigen::Vector3d d(g(rng), g(rng), g(rng));
    d *= 4.0 * std::cbrt(u(rng)) / d.norm();
    v.push_back(obj<T>(T(d[0]), T(d[1]), T(d[2]), ids[static_cast<std::size_t>(k)]));
  }
  return v;
}

Pairs to_pairs(const std::vector<std::int32_t>& flat) {
  Pairs r;
  for (std::size_t k = 0; k + 1 < flat.size(); k += 2) r.emplace_back(flat[k], flat[k + 1]);
  return r;
}

template <class T>
Pairs collect_plain(const Tree<T>& t1, const Tree<T>& t2, T maxdist, const Mat4<T>& x) {
  std::vector<std::int32_t> out;
  CollectPairsQuery<T> q;
  q.maxdist = maxdist;
  q.maxdist2 = maxdist * maxdist;
  q.transform = x;
  q.pairs = &out;
  t1.collect_pairs_traverse(t2, q);
  return to_pairs(out);
}

struct Window {
  std::int32_t lb1, ub1, nasym1, lb2, ub2, nasym2;
};

template <class T>
Pairs collect_range(const Tree<T>& t1, const Tree<T>& t2, T maxdist, const Mat4<T>& x, const Window& w) {
  std::vector<std::int32_t> out = {-5, -5};  // entries already there stay in front
  CollectPairsRangeQuery<T> q;
  q.maxdist = maxdist;
  q.maxdist2 = maxdist * maxdist;
  q.transform = x;
  q.lb1 = w.lb1;
  q.ub1 = w.ub1;
  q.nasym1 = w.nasym1;
  q.lb2 = w.lb2;
  q.ub2 = w.ub2;
  q.nasym2 = w.nasym2;
  q.pairs = &out;
  t1.collect_pairs_range_traverse(t2, q);
  EXPECT_EQ(out[0], -5);
  EXPECT_EQ(out[1], -5);
  out.erase(out.begin(), out.begin() + 2);
  return to_pairs(out);
}

bool passes(std::int32_t id, std::int32_t lo, std::int32_t hi, std::int32_t n) {
  return lo <= id % n && id % n <= hi;
}

template <class T>
class RangeTraversal : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RangeTraversal, Scalars);

// With moduli large enough that every node range stays within (-n, n), the
// window collection is the plain collection filtered by id, order kept. A full
// int32 window passes everything under any modulus.
TYPED_TEST(RangeTraversal, WindowsFilterPlainCollectionInOrder) {
  using T = TypeParam;
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    const Tree<T> t1(random_cloud<T>(rng, 150 + round, -300, 600));
    const Tree<T> t2(random_cloud<T>(rng, 90 + 7 * round, -100, 400));
    const Mat4<T> x = random_pose<T>(rng, 5.0);
    const T maxdist = T(0.9);
    const Pairs plain = collect_plain<T>(t1, t2, maxdist, x);
    ASSERT_FALSE(plain.empty());

    const Window full[] = {{kMin, kMax, 1, kMin, kMax, 1}, {kMin, kMax, 7, kMin, kMax, 1000}};
    for (const Window& w : full) EXPECT_EQ(collect_range<T>(t1, t2, maxdist, x, w), plain);

    std::uniform_int_distribution<std::int32_t> lo1(-320, 200), lo2(-120, 250), len(0, 250);
    for (int k = 0; k < 6; ++k) {
      const std::int32_t a = lo1(rng), b = lo2(rng);
      const Window w{a, a + len(rng), 301, b, b + len(rng), 300};
      Pairs expect;
      for (const auto& p : plain)
        if (passes(p.first, w.lb1, w.ub1, w.nasym1) && passes(p.second, w.lb2, w.ub2, w.nasym2)) expect.push_back(p);
      EXPECT_EQ(collect_range<T>(t1, t2, maxdist, x, w), expect);
    }
  }
}

// Eight objects: nodes 0, 1, 3, 4 over positions 0-1, 2-3, 4-5, 6-7, node 2
// over 0 and 1, node 5 over 3 and 4, root 6. Against one object, node 0 is
// tested by the remainders of its id range only: ids 17 and 25 under 10 give
// remainders 7 and 5, so the window [7, 7] rejects node 0 and id 17 below it is
// never reached; under 100 (no block crossed) it is.
TYPED_TEST(RangeTraversal, NodeTestUsesRemaindersOfTheIdRange) {
  using T = TypeParam;
  const std::vector<std::int32_t> child8 = {7, 8, 9, 10, 0, 1, 11, 12, 13, 14, 3, 4, 2, 5};
  const std::int32_t ids[8] = {17, 25, 1, 2, 3, 4, 5, 6};
  ObjList<T> objs;
  for (int p = 0; p < 8; ++p) objs.push_back(obj<T>(T(0.1) * T(p), T(0), T(0), ids[p]));
  const Tree<T> t1 = hand_tree<T>(child8, objs);
  const Tree<T> t2 = hand_tree<T>({}, ObjList<T>{obj<T>(T(0.3), T(0.1), T(0), 0)});
  const Mat4<T> x = Mat4<T>::Identity();
  EXPECT_TRUE(collect_range<T>(t1, t2, T(5), x, {7, 7, 10, kMin, kMax, 1}).empty());
  EXPECT_EQ(collect_range<T>(t1, t2, T(5), x, {17, 17, 100, kMin, kMax, 1}), (Pairs{{17, 0}}));
  // Node 1 (ids 1 and 2) lies within one block: its id 2 is reached under 10.
  EXPECT_EQ(collect_range<T>(t1, t2, T(5), x, {2, 2, 10, kMin, kMax, 1}), (Pairs{{2, 0}}));
}

struct Limits {
  std::int32_t mid, minspan, lb_max, ub_min;
};

template <class T>
std::pair<int, int> trim(const Tree<T>& t1, const Tree<T>& t2, T mindist, const Mat4<T>& x, std::int32_t lb,
                         std::int32_t ub, std::int32_t nasym, const Limits& l) {
  IsectRangeQuery<T> q;
  q.mindist = mindist;
  q.mindist2 = mindist * mindist;
  q.lb = lb;
  q.ub = ub;
  q.mid = l.mid;
  q.nasym = nasym;
  q.minspan = l.minspan;
  q.lb_max = l.lb_max;
  q.ub_min = l.ub_min;
  q.transform = x;
  t1.isect_range_traverse(t2, q);
  return {q.lb, q.ub};
}

// W = [max(lb, a + 1), min(ub, b - 1)] from the brute-force clashes, a the
// largest remainder below mid and b the smallest at or above it; (-1, -1) when
// W breaks a limit.
std::pair<int, int> closed_form(const std::vector<std::int32_t>& clash_ids, std::int32_t lb, std::int32_t ub,
                                std::int32_t nasym, const Limits& l) {
  if (clash_ids.empty()) return {lb, ub};
  std::int64_t lo = lb, hi = ub;
  for (std::int32_t id : clash_ids) {
    const std::int32_t m = id % nasym;
    if (m < l.mid)
      lo = std::max<std::int64_t>(lo, m + 1);
    else
      hi = std::min<std::int64_t>(hi, m - 1);
  }
  if (hi < l.ub_min || lo > l.lb_max || hi - lo < l.minspan) return {-1, -1};
  return {static_cast<int>(lo), static_cast<int>(hi)};
}

TYPED_TEST(RangeTraversal, TrimmingMatchesClosedFormOnRandomClouds) {
  using T = TypeParam;
  std::mt19937 rng(5);
  int trimmed = 0, failed = 0;
  for (int round = 0; round < 40; ++round) {
    const Tree<T> t1(random_cloud<T>(rng, 200, 0, 200));
    const Tree<T> t2(random_cloud<T>(rng, 60, 0, 60));
    const Mat4<T> x = random_pose<T>(rng, 7.0);
    const T mindist = T(0.5);
    std::vector<std::int32_t> clashes;
    for (const auto& a : t1.objs)
      for (const auto& b : t2.objs)
        if (mindist * mindist > (a.pos - morvane::apply_transform(x, b.pos)).squaredNorm()) clashes.push_back(a.idx);
    const std::int32_t nasym = 200, t = 199;
    std::uniform_int_distribution<std::int32_t> pick(0, t);
    for (int k = 0; k < 5; ++k) {
      // lb <= mid <= ub + 1 and a starting window that keeps the limits.
      const std::int32_t mid = pick(rng);
      const Limits l{mid, std::uniform_int_distribution<std::int32_t>(-1, 150)(rng),
                     std::uniform_int_distribution<std::int32_t>(0, t)(rng),
                     std::uniform_int_distribution<std::int32_t>(0, t)(rng)};
      const auto got = trim<T>(t1, t2, mindist, x, 0, t, nasym, l);
      EXPECT_EQ(got, closed_form(clashes, 0, t, nasym, l)) << "round " << round << " mid " << mid;
      if (got.first == -1) ++failed; else if (got != std::make_pair(0, int(t))) ++trimmed;
    }
  }
  EXPECT_GT(trimmed, 10);
  EXPECT_GT(failed, 10);
}

// One clash of a bvh1 object with id `id` (one object against one object).
struct ClashCase {
  std::int32_t id, nasym, lb, ub;
  Limits limits;
  std::pair<int, int> expect;
};

TYPED_TEST(RangeTraversal, SingleClashRules) {
  using T = TypeParam;
  const ClashCase cases[] = {
      {4, 10, 0, 9, {4, -1, 9, 0}, {0, 3}},    // m == mid lowers ub to mid - 1
      {3, 10, 0, 9, {4, -1, 9, 0}, {4, 9}},    // m == mid - 1 raises lb to mid
      {13, 10, 0, 9, {4, -1, 9, 0}, {4, 9}},   // the remainder counts, not the id
      {2, 10, 5, 9, {4, -1, 9, 0}, {5, 9}},    // below mid and below lb: no change
      {7, 10, 0, 9, {4, 3, 9, 0}, {0, 6}},     // span 6 >= 3 keeps the window
      {7, 10, 0, 9, {4, 7, 9, 0}, {-1, -1}},   // span 6 < 7 fails
      {7, 10, 0, 9, {4, -1, 9, 7}, {-1, -1}},  // ub 6 < ub_min 7 fails
      {2, 10, 0, 9, {4, -1, 2, 0}, {-1, -1}},  // lb 3 > lb_max 2 fails
      {-3, 10, 0, 9, {4, -1, 9, 0}, {0, 9}},   // negative remainder: below mid, lb stays
      {-3, 10, 0, 9, {4, 10, 9, 0}, {-1, -1}}, // ... but the limits are still tested
      {2, 10, 5, 9, {4, -1, 9, 10}, {-1, -1}}, // a start breaking a limit fails at a clash that changes nothing
  };
  const Tree<T> t2 = hand_tree<T>({}, ObjList<T>{obj<T>(T(0), T(0), T(0), 0)});
  for (const ClashCase& c : cases) {
    const Tree<T> t1 = hand_tree<T>({}, ObjList<T>{obj<T>(T(0.1), T(0), T(0), c.id)});
    EXPECT_EQ(trim<T>(t1, t2, T(0.5), Mat4<T>::Identity(), c.lb, c.ub, c.nasym, c.limits), c.expect)
        << "id " << c.id;
    // Without a clash nothing moves, even when the start breaks every limit.
    EXPECT_EQ(trim<T>(t1, t2, T(0.05), Mat4<T>::Identity(), c.lb, c.ub, c.nasym, {4, 100, -5, 50}),
              std::make_pair(int(c.lb), int(c.ub)));
  }
}

// Once a clash fails the trimming, nothing else is visited: a later clash that
// would otherwise have set a different window has no effect.
TYPED_TEST(RangeTraversal, FailedTrimmingEndsTheTraversal) {
  using T = TypeParam;
  // Two objects of bvh1 (ids 5 then 1, one node) against one object: pairs in
  // storage order. The first clash raises lb to 6 > lb_max 3; had the traversal
  // gone on, the clash of id 1 would have left (2, -1) within these limits.
  const Tree<T> t1 = hand_tree<T>({1, 2}, ObjList<T>{obj<T>(T(0), T(0), T(0), 5), obj<T>(T(0.1), T(0), T(0), 1)});
  const Tree<T> t2 = hand_tree<T>({}, ObjList<T>{obj<T>(T(0.05), T(0), T(0), 0)});
  EXPECT_EQ(trim<T>(t1, t2, T(0.5), Mat4<T>::Identity(), 0, 9, 10, {8, -10, 3, -5}), std::make_pair(-1, -1));
  EXPECT_EQ(trim<T>(t1, t2, T(0.5), Mat4<T>::Identity(), 0, 9, 10, {8, -10, 9, -5}), std::make_pair(6, 9));
}

// A descent tests a node's child nodes against the window before the node's own
// objects clash. Five objects: node 0 over positions 0-1, node 1 over 2-3,
// node 2 over node 1 and object 4, root 3 over nodes 0 and 2; ids 0, 1, 8, 13,
// 3, all at one point, modulus 10, mid 5. The descent from node 2 tests node 1
// (remainders 8 and 3) against [2, 9] and keeps it; then object 4 (id 3) raises
// lb to 4; then node 1's id 8 lowers ub to 7. Testing node 1 only after object
// 4 would skip it (3 < 4) and leave (4, 9).
TYPED_TEST(RangeTraversal, ChildNodesAreTestedBeforeTheNodesObjects) {
  using T = TypeParam;
  const std::int32_t ids[5] = {0, 1, 8, 13, 3};
  ObjList<T> objs;
  for (std::int32_t id : ids) objs.push_back(obj<T>(T(0), T(0), T(0), id));
  const Tree<T> t1 = hand_tree<T>({4, 5, 6, 7, 1, 8, 0, 2}, objs);
  const Tree<T> t2 = hand_tree<T>({}, ObjList<T>{obj<T>(T(0), T(0), T(0), 0)});
  EXPECT_EQ(trim<T>(t1, t2, T(0.5), Mat4<T>::Identity(), 0, 9, 10, {5, -100, 9, -100}), std::make_pair(4, 7));
}

TYPED_TEST(RangeTraversal, EmptyTreesExamineNothing) {
  using T = TypeParam;
  std::mt19937 rng(3);
  const Tree<T> empty;
  const Tree<T> full(random_cloud<T>(rng, 20, 0, 20));
  for (const auto& pr : {std::make_pair(&empty, &full), std::make_pair(&full, &empty)}) {
    EXPECT_TRUE(
        collect_range<T>(*pr.first, *pr.second, T(100), Mat4<T>::Identity(), {kMin, kMax, 1, kMin, kMax, 1}).empty());
    EXPECT_EQ(trim<T>(*pr.first, *pr.second, T(100), Mat4<T>::Identity(), 3, 2, 10, {0, 100, -1, 50}),
              std::make_pair(3, 2));
  }
}

}  // namespace
