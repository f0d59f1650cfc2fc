// Pair traversals on hand-built hierarchies: visiting order, early end, strict
// limits, empty inputs, and random cross-checks against brute force.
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

#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/nearest_object.hpp"
#include "morvane/bvh/visit_pairs.hpp"

namespace {

using morvane::Mat4;
using morvane::Vec3;
using morvane::bvh::SphereBVH;

using fixtures::Obj;
using fixtures::Tree;
using fixtures::hand_tree;
using fixtures::obj;
using fixtures::random_pose;

// Median-split hierarchy over random points, keeping every invariant of built
// hierarchies (post-order, node-then-object, consecutive object pairs).
template <class T>
Tree<T> split_tree(std::vector<Obj<T>> objs) {
  // m counts objects and n internal nodes: a binary hierarchy over m ≥ 2 objects has m − 1 of
  // them, and zero or one object gives none.
  const std::int32_t m = static_cast<std::int32_t>(objs.size());
  const std::int32_t n = m >= 2 ? m - 1 : 0;
  std::vector<std::int32_t> child;
  // Each internal node appends exactly two child codes, so 2n entries suffice.
  child.reserve(2 * n);
  // Internal nodes are numbered when their build call returns, after both children, so the
  // numbering is post-order and the root ends as n − 1. Four objects give node 0 over positions 0
  // and 1, node 1 over positions 2 and 3, and root 2, which is the shape of kChild4.
  std::int32_t next = 0;
  // Returns the code of the subtree over objs[lo, hi).
  auto build = [&](auto&& self, std::int32_t lo, std::int32_t hi) -> std::int32_t {
    // An object is coded as n plus its storage position. The position is already final here,
    // because each partition only reorders within its own range and the child calls work on
    // disjoint halves.
    if (hi - lo == 1) return n + lo;
    Vec3<T> a = objs[lo].pos, b = a;
    for (std::int32_t p = lo; p < hi; ++p) {
      a = a.cwiseMin(objs[p].pos);
      b = b.cwiseMax(objs[p].pos);
    }
    int axis;
    (b - a).maxCoeff(&axis);
    // For 5 objects in [0, 5), mid is 3, giving halves of 3 and 2; an even count splits evenly.
    const std::int32_t mid = lo + (hi - lo + 1) / 2;  // first half is the larger
    // After this partial sort, no object in [lo, mid) lies beyond any object in [mid, hi) along
    // the axis. The reordered objs is what the hierarchy stores, and each object keeps its idx.
    std::nth_element(objs.begin() + lo, objs.begin() + mid, objs.begin() + hi,
                     [axis](const Obj<T>& u, const Obj<T>& v) { return u.pos[axis] < v.pos[axis]; });
    // Separate declarators are sequenced, so the left half is built and numbered before the right
    // half.
    const std::int32_t l = self(self, lo, mid), r = self(self, mid, hi);
    child.push_back(l);
    child.push_back(r);
    return next++;
  };
  // Zero or one object leaves child empty, the same form the tests pass to hand_tree for single
  // objects.
  if (m >= 2) build(build, 0, m);
  return hand_tree<T>(std::move(child), std::move(objs));
}

template <class T>
std::vector<Obj<T>> random_objs(std::mt19937& rng, int m, T radius, std::int32_t first_id) {
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u;
  std::vector<Obj<T>> v;
  for (int k = 0; k < m; ++k) {
    Eigen::Vector3d d(g(rng), g(rng), g(rng));
    // An isotropic Gaussian vector gives a uniform direction. Scaling its length to radius times
    // the cube root of a uniform value spreads the points uniformly through the ball's volume.
    d *= radius * std::cbrt(u(rng)) / d.norm();
    // Ids start at first_id so that the objects of two hierarchies can be told apart in pairs, as
    // with 0 and 1000 below.
    v.push_back(obj<T>(T(d[0]), T(d[1]), T(d[2]), first_id + k));
  }
  return v;
}

// The worked shapes: four objects under nodes 0 and 1, root 2; eight objects
// under nodes 0, 1, 3, 4, with node 2 over 0 and 1, node 5 over 3 and 4, root 6.
const std::vector<std::int32_t> kChild4 = {3, 4, 5, 6, 0, 1};
// Object codes start at 7, the number of internal nodes, so codes 7 to 14 stand for storage
// positions 0 to 7.
const std::vector<std::int32_t> kChild8 = {7, 8, 9, 10, 0, 1, 11, 12, 13, 14, 3, 4, 2, 5};

// Objects spread a little around the origin; the id encodes the storage
// position (id = base + position) so that orders can be read back.
template <class T>
std::vector<Obj<T>> cluster(int m, std::int32_t base) {
  std::vector<Obj<T>> v;
  // Up to eight objects lie within 0.7 in x and 0.1 in y of each other, so every pair passes a
  // limit of 10.
  for (int k = 0; k < m; ++k) v.push_back(obj<T>(T(0.1) * T(k), T(0.05) * T(k % 3), T(0), base + k));
  return v;
}

template <class T>
std::vector<std::pair<int, int>> collect(const Tree<T>& t1, const Tree<T>& t2, T maxdist,
                                         const Mat4<T>& x = Mat4<T>::Identity()) {
  std::vector<std::int32_t> out;
  morvane::bvh::CollectPairsQuery<T> q;
  q.maxdist = maxdist;
  // Both the distance and its square are set, since a traversal may read either one; TwoByTwo
  // shows a case where only the square decides.
  q.maxdist2 = maxdist * maxdist;
  q.transform = x;
  // Found pairs are appended to out as a flat run of first and second ids. The loop below regroups
  // consecutive entries and ignores a trailing odd one.
  q.pairs = &out;
  t1.collect_pairs_traverse(t2, q);
  std::vector<std::pair<int, int>> r;
  for (std::size_t k = 0; k + 1 < out.size(); k += 2) r.emplace_back(out[k], out[k + 1]);
  return r;
}

template <class T>
std::vector<std::pair<int, int>> brute_pairs(const Tree<T>& t1, const Tree<T>& t2, T maxdist, const Mat4<T>& x) {
  std::vector<std::pair<int, int>> r;
  for (const auto& a : t1.objs)
    for (const auto& b : t2.objs)
      if (maxdist * maxdist > (a.pos - morvane::apply_transform(x, b.pos)).squaredNorm()) r.emplace_back(a.idx, b.idx);
  return r;
}

// Isect policy that also records every object test it is asked for.
template <class T>
struct TracingIsect : morvane::bvh::IsectPolicy<T> {
  // This points to the caller's vector, which must outlive the policy.
  std::vector<std::pair<int, int>>* tested;
  TracingIsect(morvane::bvh::IsectQuery<T>& query, std::vector<std::pair<int, int>>* t)
      : morvane::bvh::IsectPolicy<T>(query), tested(t) {}
  bool pair_passes(const Obj<T>& o1, const Obj<T>& o2) const {
    tested->emplace_back(o1.idx, o2.idx);
    return true;
  }
};

template <class T>
class Traversal : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Traversal, Scalars);

TYPED_TEST(Traversal, FourByFourOrder) {
  using T = TypeParam;
  const auto t1 = hand_tree<T>(kChild4, cluster<T>(4, 10));
  const auto t2 = hand_tree<T>(kChild4, cluster<T>(4, 20));
  // Storage positions are listed in the expected order: node pair (1, 1) first, then (1, 0), (0,
  // 1) and (0, 0). Within a node pair, the first hierarchy's object varies slowest.
  const std::vector<std::pair<int, int>> pos = {{2, 2}, {2, 3}, {3, 2}, {3, 3}, {2, 0}, {2, 1}, {3, 0}, {3, 1},
                                                {0, 2}, {0, 3}, {1, 2}, {1, 3}, {0, 0}, {0, 1}, {1, 0}, {1, 1}};
  std::vector<std::pair<int, int>> expect;
  for (auto [a, b] : pos) expect.emplace_back(10 + a, 20 + b);
  EXPECT_EQ(collect<T>(t1, t2, T(10)), expect);
}

TYPED_TEST(Traversal, EightByOneOrderEitherSide) {
  using T = TypeParam;
  const auto eight = hand_tree<T>(kChild8, cluster<T>(8, 10));
  const auto one = hand_tree<T>({}, cluster<T>(1, 50));
  // The positions come from node 1, node 0, node 4 and node 3 in turn. Putting the single object
  // first or second changes only which side of each pair it sits on, not the visiting order.
  const std::vector<int> order = {2, 3, 0, 1, 6, 7, 4, 5};
  std::vector<std::pair<int, int>> as_first, as_second;
  for (int p : order) {
    as_first.emplace_back(10 + p, 50);
    as_second.emplace_back(50, 10 + p);
  }
  EXPECT_EQ(collect<T>(eight, one, T(10)), as_first);
  EXPECT_EQ(collect<T>(one, eight, T(10)), as_second);
}

TYPED_TEST(Traversal, IsectEndsAtFirstPassingPair) {
  using T = TypeParam;
  const auto t4a = hand_tree<T>(kChild4, cluster<T>(4, 10));
  const auto t4b = hand_tree<T>(kChild4, cluster<T>(4, 20));
  const auto eight = hand_tree<T>(kChild8, cluster<T>(8, 10));
  const auto one = hand_tree<T>({}, cluster<T>(1, 50));
  const std::pair<const Tree<T>*, const Tree<T>*> cases[] = {{&t4a, &t4b}, {&eight, &one}};
  // These are the first entries of the orders checked above. Every cluster pair is closer than 10,
  // so the first object test passes and must be the only one.
  const std::pair<int, int> first[] = {{12, 22}, {12, 50}};
  for (int c = 0; c < 2; ++c) {
    morvane::bvh::IsectQuery<T> q;
    q.mindist = T(10);
    q.mindist2 = T(100);
    std::vector<std::pair<int, int>> tested;
    TracingIsect<T> pol(q, &tested);
    morvane::bvh::PairScratch scratch;
    morvane::bvh::visit_pairs(*cases[c].first, *cases[c].second, pol, scratch);
    EXPECT_TRUE(q.hit);
    ASSERT_EQ(tested.size(), 1u);
    EXPECT_EQ(tested[0], first[c]);
  }
}

TYPED_TEST(Traversal, TwoByTwoTestsEveryObjectPairWithoutSphereTests) {
  using T = TypeParam;
  const auto t1 = hand_tree<T>({1, 2}, cluster<T>(2, 10));
  auto far = cluster<T>(2, 20);
  // Shifting the second cluster 1000 along x keeps every pair beyond the limit of 1, so each of
  // the four object pairs is tested and none hits.
  for (auto& o : far) o.pos[0] += T(1000);
  const auto t2 = hand_tree<T>({1, 2}, far);
  morvane::bvh::IsectQuery<T> q;
  q.mindist = T(1);
  q.mindist2 = T(1);
  std::vector<std::pair<int, int>> tested;
  TracingIsect<T> pol(q, &tested);
  morvane::bvh::PairScratch scratch;
  morvane::bvh::visit_pairs(t1, t2, pol, scratch);
  EXPECT_FALSE(q.hit);
  const std::vector<std::pair<int, int>> expect = {{10, 20}, {10, 21}, {11, 20}, {11, 21}};
  EXPECT_EQ(tested, expect);

  // No sphere test runs here, so only the squared field decides, even with a
  // negative distance field.
  const auto near = hand_tree<T>({1, 2}, cluster<T>(2, 20));
  morvane::bvh::CountPairsQuery<T> c;
  c.maxdist = T(-1);
  // Cluster pairs lie at squared distance 0 or 0.0125, all below a maxdist2 of 1, so all four
  // count despite a maxdist of −1.
  c.maxdist2 = T(1);
  t1.count_pairs_traverse(near, c);
  EXPECT_EQ(c.count, 4);
}

TYPED_TEST(Traversal, LimitsAreStrict) {
  using T = TypeParam;
  // Every coordinate and distance below is exact in float and double.
  const auto t1 = hand_tree<T>({1, 2}, {obj<T>(0, 0, 0, 0), obj<T>(0, 4, 0, 1)});
  const auto t2 = hand_tree<T>({1, 2}, {obj<T>(3, 0, 0, 0), obj<T>(0, 4, 5, 1)});
  // Squared distances: (0,0) 9, (0,1) 41, (1,0) 25, (1,1) 25.
  const std::pair<T, int> cases[] = {{T(3), 0}, {T(3.0001), 1}, {T(5), 1}, {T(5.0001), 3}};
  // With limit 3, the pair at squared distance 9 is excluded because 9 is not below 9, while
  // 3.0001 admits it. Limit 5 still excludes both pairs at 25, and 5.0001 admits them, giving 3.
  // Counting, collecting and intersection all apply the same strict test.
  for (auto [dist, n] : cases) {
    morvane::bvh::CountPairsQuery<T> c;
    c.maxdist = dist;
    c.maxdist2 = dist * dist;
    t1.count_pairs_traverse(t2, c);
    EXPECT_EQ(c.count, n) << dist;
    EXPECT_EQ(collect<T>(t1, t2, dist).size(), std::size_t(n));
    morvane::bvh::IsectQuery<T> q;
    q.mindist = dist;
    q.mindist2 = dist * dist;
    t1.isect_traverse(t2, q);
    EXPECT_EQ(q.hit, n > 0);
  }
  morvane::bvh::IsectQuery<T> zero;  // mindist 0: nothing is below it
  // Against itself each object lies at distance 0, which is not below 0.
  t1.isect_traverse(t1, zero);
  EXPECT_FALSE(zero.hit);
}

TYPED_TEST(Traversal, EmptyAndSingleObjectHierarchies) {
  using T = TypeParam;
  const Tree<T> empty;
  const auto one = hand_tree<T>({}, {obj<T>(0, 0, 0, 7)});
  const auto other = hand_tree<T>({}, {obj<T>(0.5, 0, 0, 9)});
  const auto many = split_tree<T>(cluster<T>(9, 0));
  for (auto [a, b] : {std::make_pair(&empty, &many), std::make_pair(&many, &empty), std::make_pair(&empty, &empty)}) {
    morvane::bvh::IsectQuery<T> q;
    q.mindist = T(100);
    q.mindist2 = T(10000);
    a->isect_traverse(*b, q);
    EXPECT_FALSE(q.hit);
    morvane::bvh::CountPairsQuery<T> c;
    c.maxdist = T(100);
    c.maxdist2 = T(10000);
    // A preset count and a prefilled output show that the traversals add to what the query already
    // holds rather than resetting it, and that an empty side adds nothing.
    c.count = 5;
    a->count_pairs_traverse(*b, c);
    EXPECT_EQ(c.count, 5);
    std::vector<std::int32_t> out = {1, 2};
    morvane::bvh::CollectPairsQuery<T> p;
    p.maxdist = T(100);
    p.maxdist2 = T(10000);
    p.pairs = &out;
    a->collect_pairs_traverse(*b, p);
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2}));
  }
  // One against one: a single object test decides.
  EXPECT_EQ(collect<T>(one, other, T(0.6)), (std::vector<std::pair<int, int>>{{7, 9}}));
  // The objects are exactly 0.5 apart, so a limit of 0.5 excludes them and 0.6 includes them.
  EXPECT_TRUE(collect<T>(one, other, T(0.5)).empty());
  // A caller's hit stays set.
  morvane::bvh::IsectQuery<T> q;
  q.hit = true;
  // The pair is not below the default limit of 0, so this only shows that the traversal does not
  // clear hit.
  one.isect_traverse(other, q);
  EXPECT_TRUE(q.hit);
}

TYPED_TEST(Traversal, CountSaturatesAtInt32Max) {
  using T = TypeParam;
  const auto t = hand_tree<T>(kChild4, cluster<T>(4, 0));
  morvane::bvh::CountPairsQuery<T> c;
  c.maxdist = T(10);
  c.maxdist2 = T(100);
  // The count starts four below the maximum with 16 in-range pairs to add, and it stops at the
  // int32 maximum instead of wrapping.
  c.count = std::numeric_limits<std::int32_t>::max() - 3;
  t.count_pairs_traverse(t, c);  // 16 pairs
  EXPECT_EQ(c.count, std::numeric_limits<std::int32_t>::max());
}

TYPED_TEST(Traversal, SelfPairsAtIdentity) {
  using T = TypeParam;
  std::mt19937 rng(3);
  const auto t = split_tree<T>(random_objs<T>(rng, 60, T(3), 0));
  const T maxdist = T(0.8);
  const auto pairs = collect<T>(t, t, maxdist);
  // At identity every object pairs with itself at distance 0, and each pair appears in both
  // orders.
  for (int k = 0; k < 60; ++k) EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::make_pair(k, k)), pairs.end());
  for (auto [a, b] : pairs) EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::make_pair(b, a)), pairs.end());
}

TYPED_TEST(Traversal, RandomPosesAgreeWithBruteForce) {
  using T = TypeParam;
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    // Sizes from 0 include empty hierarchies, the second set's ids start at 1000, and the limit
    // cycles through 0.5, 1.5, 2.5 and 3.5.
    std::uniform_int_distribution<int> size(0, 70);
    const auto t1 = split_tree<T>(random_objs<T>(rng, size(rng), T(5), 0));
    const auto t2 = split_tree<T>(random_objs<T>(rng, size(rng), T(5), 1000));
    const Mat4<T> x = random_pose<T>(rng, 8.0);
    const T maxdist = T(0.5) + T(trial % 4);

    auto got = collect<T>(t1, t2, maxdist, x);
    auto want = brute_pairs<T>(t1, t2, maxdist, x);
    morvane::bvh::CountPairsQuery<T> c;
    c.maxdist = maxdist;
    c.maxdist2 = maxdist * maxdist;
    c.transform = x;
    t1.count_pairs_traverse(t2, c);
    EXPECT_EQ(std::size_t(c.count), want.size());
    morvane::bvh::IsectQuery<T> q;
    q.mindist = maxdist;
    q.mindist2 = maxdist * maxdist;
    q.transform = x;
    t1.isect_traverse(t2, q);
    EXPECT_EQ(q.hit, !want.empty());
    // The traversal order differs from the nested loops of brute_pairs, so both lists are sorted
    // before comparing.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "trial " << trial;
  }
}

// ---------------------------------------------------------------------------
// Best-first minimum distance.

template <class T>
T brute_min(const Tree<T>& t1, const Tree<T>& t2, const Mat4<T>& x) {
  T best = std::numeric_limits<T>::max();
  for (const auto& a : t1.objs)
    for (const auto& b : t2.objs) best = std::min(best, (a.pos - morvane::apply_transform(x, b.pos)).norm());
  return best;
}

TYPED_TEST(Traversal, MinDistAgreesWithBruteForce) {
  using T = TypeParam;
  std::mt19937 rng(5);
  const T tol = std::is_same_v<T, float> ? T(1e-4) : T(1e-11);
  for (int trial = 0; trial < 40; ++trial) {
    // Sizes start at 1 so that a pair always exists and its ids can be looked up below.
    std::uniform_int_distribution<int> size(1, 90);
    const auto t1 = split_tree<T>(random_objs<T>(rng, size(rng), T(6), 0));
    const auto t2 = split_tree<T>(random_objs<T>(rng, size(rng), T(6), 500));
    morvane::bvh::MinDistQuery<T> q;
    q.transform = random_pose<T>(rng, 15.0);
    const T d = t1.min_dist_search(t2, q);
    const T want = brute_min<T>(t1, t2, q.transform);
    EXPECT_NEAR(d, want, tol * (1 + want));
    EXPECT_EQ(q.best, d);
    // The recorded ids are those of a pair at the returned distance.
    const auto a = std::find_if(t1.objs.begin(), t1.objs.end(), [&](auto& o) { return o.idx == q.id1; });
    const auto b = std::find_if(t2.objs.begin(), t2.objs.end(), [&](auto& o) { return o.idx == q.id2; });
    ASSERT_TRUE(a != t1.objs.end() && b != t2.objs.end());
    EXPECT_NEAR((a->pos - morvane::apply_transform(q.transform, b->pos)).norm(), d, tol * (1 + d));
  }
}

TYPED_TEST(Traversal, MinDistEdgeCases) {
  using T = TypeParam;
  const Tree<T> empty;
  const auto one = hand_tree<T>({}, {obj<T>(0, 0, 0, 7)});
  const auto many = split_tree<T>(cluster<T>(9, 0));
  for (auto [a, b] : {std::make_pair(&empty, &many), std::make_pair(&many, &empty)}) {
    morvane::bvh::MinDistQuery<T> q;
    // With an empty side, the search returns the largest finite value, leaves both ids at −1 and
    // leaves best at its starting 9e9.
    EXPECT_EQ(a->min_dist_search(*b, q), std::numeric_limits<T>::max());
    EXPECT_EQ(q.id1, -1);
    EXPECT_EQ(q.id2, -1);
    EXPECT_EQ(q.best, T(9e9));
  }
  // One against one, with the second mapped by a translation.
  const auto other = hand_tree<T>({}, {obj<T>(0, 0, 0, 9)});
  morvane::bvh::MinDistQuery<T> q;
  q.transform(0, 3) = T(3);
  q.transform(1, 3) = T(4);
  // An offset of (3, 4, 0) gives distance 5, and the ids of the only pair are recorded.
  EXPECT_EQ(one.min_dist_search(other, q), T(5));
  EXPECT_EQ(q.id1, 7);
  EXPECT_EQ(q.id2, 9);

  // Farther apart than 9e9: the true distance, but nothing recorded.
  morvane::bvh::MinDistQuery<T> f;
  // A separation of 2e10 exceeds the starting best of 9e9, so no pair improves on it. The returned
  // distance is still the true one, but the ids and best stay unchanged.
  f.transform(0, 3) = T(2e10);
  const T d = many.min_dist_search(other, f);
  EXPECT_GT(d, T(1.9e10));
  EXPECT_EQ(f.id1, -1);
  EXPECT_EQ(f.id2, -1);
  EXPECT_EQ(f.best, T(9e9));

  // Equal distances: the first pair evaluated is kept. bvh2's root yields its
  // two objects in storage order, so the first of them wins.
  const auto two = hand_tree<T>({1, 2}, {obj<T>(1, 0, 0, 30), obj<T>(-1, 0, 0, 31)});
  morvane::bvh::MinDistQuery<T> t;
  EXPECT_EQ(one.min_dist_search(two, t), T(1));
  // Both objects of two lie at distance 1, and id 30, stored first, wins.
  EXPECT_EQ(t.id2, 30);
  // Coinciding objects give 0.
  morvane::bvh::MinDistQuery<T> z;
  // Every object of many meets its own copy at distance 0, so the recorded ids are equal.
  EXPECT_EQ(many.min_dist_search(many, z), T(0));
  EXPECT_EQ(z.id1, z.id2);
}

// The nearest-object query: the distance and id of the nearest object, the
// first of equally near ones.
TYPED_TEST(Traversal, NearestObjectFindsNearestObject) {
  using T = TypeParam;
  std::mt19937 rng(9);
  const auto t = split_tree<T>(random_objs<T>(rng, 300, T(10), 0));
  morvane::bvh::PointHeap<T> heap;
  for (int k = 0; k < 30; ++k) {
    // Query points reach radius 14, beyond the cloud's radius of 10, so some lie outside the
    // hierarchy.
    const Vec3<T> p = random_objs<T>(rng, 1, T(14), 0)[0].pos;
    const auto got = morvane::bvh::nearest_object(t, p, heap);
    T want = std::numeric_limits<T>::max();
    std::int32_t id = -1;
    for (const auto& o : t.objs)
      if (morvane::distance(o.pos, p) < want) {
        want = morvane::distance(o.pos, p);
        id = o.idx;
      }
    EXPECT_EQ(got.distance, want);
    EXPECT_EQ(got.idx, id);
  }
}

TEST(NodePair, PackingKeepsMinusOne) {
  // A value of −1 must survive in either half of the packed pair.
  const auto p = morvane::bvh::pack_node_pair(-1, 12345);
  EXPECT_EQ(morvane::bvh::node_pair_first(p), -1);
  EXPECT_EQ(morvane::bvh::node_pair_second(p), 12345);
  const auto q = morvane::bvh::pack_node_pair(7, -1);
  EXPECT_EQ(morvane::bvh::node_pair_first(q), 7);
  EXPECT_EQ(morvane::bvh::node_pair_second(q), -1);
}

}  // namespace
