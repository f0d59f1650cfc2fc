// The best-first searches: the packed heap keys order exactly as the entry
// tuples do; the heap hands entries out in the order of a plain priority queue
// over the tuples, whatever mix of push, pop and front replacement fed it; and
// on built hierarchies every search evaluates the same pairs in the same order,
// with the same best values, as a literal reading of the search over
// std::priority_queue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "morvane/bvh/bvh.hpp"
#include "morvane/bvh/nearest_object.hpp"

namespace {

using morvane::Mat4;
using morvane::Vec3;
using morvane::bvh::PackedHeap;

/// The heap entries as the tuples whose order the keys stand for: smaller
/// bound first, then smaller node1 (or node), then smaller node2.
template <class T>
struct BoundedNodePair {
  T bound;
  std::int32_t node1;
  std::int32_t node2;
};
template <class T>
struct BoundedNode {
  T bound;
  std::int32_t node;
};

template <class T>
bool operator<(const BoundedNodePair<T>& a, const BoundedNodePair<T>& b) {
  if (a.bound < b.bound) return true;
  if (b.bound < a.bound) return false;
  if (a.node1 != b.node1) return a.node1 < b.node1;
  return a.node2 < b.node2;
}
template <class T>
bool operator>(const BoundedNodePair<T>& a, const BoundedNodePair<T>& b) { return b < a; }
template <class T>
bool operator<(const BoundedNode<T>& a, const BoundedNode<T>& b) {
  if (a.bound < b.bound) return true;
  if (b.bound < a.bound) return false;
  return a.node < b.node;
}
template <class T>
bool operator>(const BoundedNode<T>& a, const BoundedNode<T>& b) { return b < a; }

/// The key the heaps hold for an entry.
template <class T>
typename morvane::bvh::PairKey<T>::type pack(const BoundedNodePair<T>& e) {
  return morvane::bvh::PairKey<T>::pack(e.bound, e.node1, e.node2);
}
template <class T>
typename morvane::bvh::NodeKey<T>::type pack(const BoundedNode<T>& e) {
  return morvane::bvh::NodeKey<T>::pack(e.bound, e.node);
}

using fixtures::bits;

template <class T>
class BestFirst : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BestFirst, Scalars);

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

TYPED_TEST(BestFirst, KeysOrderAsTheEntryTuples) {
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

TYPED_TEST(BestFirst, KeysReadBackTheirNodes) {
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

TYPED_TEST(BestFirst, HeapYieldsThePriorityQueueOrder) {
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

// --- visiting order on built hierarchies -----------------------------------

template <class T> using Tree = morvane::bvh::SphereBVH<T>;
template <class T> using Obj = Eigen::PtIdx<T>;

/// One evaluated pair and the best value in use after it, bit for bit.
struct Step {
  std::int32_t a, b;
  std::uint64_t best;
  bool operator==(const Step& o) const { return a == o.a && b == o.b && best == o.best; }
};

/// A pair policy that records every evaluation of the policy it wraps.
template <class Policy, class T>
struct Recording : Policy {
  std::vector<Step>* log;
  template <class Q>
  Recording(Q& query, std::vector<Step>* l) : Policy(query), log(l) {}
  template <class O>
  void evaluate(const O& a, const O& b, const Vec3<T>& xb, T& best) {
    Policy::evaluate(a, b, xb, best);
    log->push_back({a.idx, b.idx, bits(best)});
  }
};

/// `log` of a literal reading (which drains every heap) as the search gives
/// it: a distance search ends right after the first evaluation that brought
/// its best to 0.
std::vector<Step> ended_at_zero(std::vector<Step> log) {
  if (!morvane::bvh::kEndAtFinalBest) return log;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].best == 0) {
      log.resize(i + 1);
      break;
    }
  return log;
}

/// The descent, read literally: a std::priority_queue of BoundedNode under
/// std::greater; the start entry (bound 0) is expanded without a test, and a
/// child is pushed when its bound is below the best plus the rounding margin
/// `slack`.
template <class T, class ObjectFn, class BoundFn>
T literal_point(const Tree<T>& tree, std::int32_t start, T best, T slack, ObjectFn object, BoundFn bound) {
  std::priority_queue<BoundedNode<T>, std::vector<BoundedNode<T>>, std::greater<BoundedNode<T>>> q;
  q.push({T(0), start});
  const std::int32_t *nf, *nl;
  const Obj<T> *of, *ol;
  while (!q.empty()) {
    const BoundedNode<T> e = q.top();
    q.pop();
    tree.node_children(e.node, nf, nl, of, ol);
    for (const Obj<T>* o = of; o != ol; ++o) object(*o, best);
    for (const std::int32_t* c = nf; c != nl; ++c) {
      const T b = bound(tree.nodes[*c]);
      if (best + slack > b) q.push({b, *c});
    }
  }
  return best;
}

/// The pair search, read literally in the same way, with the policy's margins
/// formed from the query's scale.
template <class T, class Policy>
T literal_pairs(const Tree<T>& bvh1, const Tree<T>& bvh2, Policy& pol) {
  const Mat4<T> x = pol.transform();
  pol.begin(morvane::bvh::pair_scale(bvh1, bvh2, x));
  const T slack = pol.push_slack();
  T best = std::numeric_limits<T>::max();
  std::priority_queue<BoundedNodePair<T>, std::vector<BoundedNodePair<T>>, std::greater<BoundedNodePair<T>>> q;
  q.push({T(0), bvh1.root(), bvh2.root()});
  const std::int32_t *n1f, *n1l, *n2f, *n2l;
  const Obj<T> *o1f, *o1l, *o2f, *o2l;
  while (!q.empty()) {
    const BoundedNodePair<T> e = q.top();
    q.pop();
    bvh1.node_children(e.node1, n1f, n1l, o1f, o1l);
    bvh2.node_children(e.node2, n2f, n2l, o2f, o2l);
    for (const Obj<T>* a = o1f; a != o1l; ++a) {
      for (const Obj<T>* b = o2f; b != o2l; ++b) pol.evaluate(*a, *b, morvane::apply_transform(x, b->pos), best);
      for (const std::int32_t* j = n2f; j != n2l; ++j)
        best = literal_point<T>(
            bvh2, *j, best, slack,
            [&](const Obj<T>& o, T& b) { pol.evaluate(*a, o, morvane::apply_transform(x, o.pos), b); },
            [&](const auto& c) { return pol.node_point_bound_second(c, morvane::apply_transform(x, c.center), *a); });
    }
    for (const std::int32_t* i = n1f; i != n1l; ++i) {
      for (const Obj<T>* b = o2f; b != o2l; ++b) {
        const Vec3<T> xb = morvane::apply_transform(x, b->pos);
        best = literal_point<T>(
            bvh1, *i, best, slack, [&](const Obj<T>& o, T& v) { pol.evaluate(o, *b, xb, v); },
            [&](const auto& c) { return pol.node_point_bound_first(c, *b, xb); });
      }
      for (const std::int32_t* j = n2f; j != n2l; ++j) {
        const T bound = pol.node_pair_bound(bvh1.nodes[*i], bvh2.nodes[*j],
                                            morvane::apply_transform(x, bvh2.nodes[*j].center));
        if (best + slack > bound) q.push({bound, *i, *j});
      }
    }
  }
  return best;
}

/// Clouds whose trees differ in depth (so that object-against-subtree
/// descents happen), lattices under whole-number shifts (many equal bounds and
/// distances), duplicates and NaN points, and clouds padded with coincident
/// points: at the origin (kind 3), or scattered within 1e-4 of it (kind 4).
template <class T>
Tree<T> cloud(std::mt19937& rng, int n, int kind) {
  std::uniform_real_distribution<double> u(-6, 6);
  std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>> list(n);
  for (int i = 0; i < n; ++i) {
    Vec3<T> p(T(u(rng)), T(u(rng)), T(u(rng)));
    if (kind == 1) p = Vec3<T>(T(i % 4), T((i / 4) % 4), T(i / 16));
    if (kind == 2 && i % 3 == 1) p = list[i - 1].pos;
    if (kind == 2 && i % 11 == 5) p[i % 3] = std::numeric_limits<T>::quiet_NaN();
    if (kind >= 3 && i % 5 != 0) p = kind == 3 ? Vec3<T>::Zero() : Vec3<T>(p * T(1e-5));
    list[i].pos = p;
    list[i].idx = 5 * i + 2;
  }
  return Tree<T>(list);
}

/// Runs a min-dist search and a slide search (sphere radius rad along dir) of
/// t2 placed at x against t1 on `scratch`, each beside the literal reading:
/// the same result bits, evaluation sequence and ids; the min-dist search ends
/// where its best first is 0.
template <class T>
void expect_literal_pair_searches(const Tree<T>& t1, const Tree<T>& t2, const Mat4<T>& x,
                                  morvane::bvh::BestFirstScratch<T>& scratch, T rad, const Vec3<T>& dir,
                                  const std::string& where) {
  std::vector<Step> got, want;
  morvane::bvh::MinDistQuery<T> q1, q2;
  q1.transform = q2.transform = x;
  Recording<morvane::bvh::MinDistPolicy<T>, T> p1(q1, &got), p2(q2, &want);
  ASSERT_EQ(bits(morvane::bvh::best_first_pairs(t1, t2, p1, scratch)), bits(literal_pairs(t1, t2, p2))) << where;
  ASSERT_TRUE(got == ended_at_zero(want)) << "min dist, " << where;
  EXPECT_EQ(q1.id1, q2.id1);
  EXPECT_EQ(q1.id2, q2.id2);

  got.clear();
  want.clear();
  morvane::bvh::SlideQuery<T> s;
  s.transform = x;
  s.rad = rad;
  s.dir = dir;
  Recording<morvane::bvh::SlidePolicy<T>, T> s1(s, &got), s2(s, &want);
  ASSERT_EQ(bits(morvane::bvh::best_first_pairs(t1, t2, s1, scratch)), bits(literal_pairs(t1, t2, s2))) << where;
  ASSERT_TRUE(got == want) << "slide, " << where;
}

TYPED_TEST(BestFirst, SearchesVisitInTheLiteralOrder) {
  using T = TypeParam;
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-7, 7);
  morvane::bvh::BestFirstScratch<T> scratch;
  morvane::bvh::PointHeap<T> heap;
  const int sizes[] = {0, 1, 2, 3, 6, 31, 64, 150};
  for (int kind = 0; kind < 5; ++kind)
    for (int n1 : sizes)
      for (int n2 : sizes) {
        const Tree<T> t1 = cloud<T>(rng, n1, kind), t2 = cloud<T>(rng, n2, kind);
        Mat4<T> x = Mat4<T>::Identity();
        if (kind != 1) x.template topLeftCorner<3, 3>() =
            Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized().toRotationMatrix().cast<T>();
        for (int r = 0; r < 3; ++r) x(r, 3) = kind == 1 ? T(std::round(u(rng) / 3)) : T(u(rng) / 2);
        if (kind >= 3) x.col(3).template head<3>().setZero();  // the two paddings meet

        ASSERT_NO_FATAL_FAILURE(expect_literal_pair_searches<T>(
            t1, t2, x, scratch, T(0.4), Vec3<T>(T(0.6), T(0), T(-0.8)),
            "kind " + std::to_string(kind) + ", " + std::to_string(n1) + " x " + std::to_string(n2)));

        // The nearest-object search from the root, at the padding's centre
        // for the padded clouds.
        using Nearest = morvane::bvh::NearestObject<Tree<T>>;
        struct Logged : Nearest {
          std::vector<Step>* log;
          void object(const Obj<T>& o, T& best) {
            Nearest::object(o, best);
            log->push_back({o.idx, this->idx, bits(best)});
          }
        };
        const Vec3<T> pt = kind >= 3 ? Vec3<T>::Zero() : Vec3<T>(T(u(rng)), T(u(rng)), T(u(rng)));
        std::vector<Step> seen, seen_literal;
        Logged v{{pt}, &seen}, w{{pt}, &seen_literal};
        v.slack = morvane::bvh::distance_margin(morvane::bvh::point_scale(t1, pt));
        const T b1 = morvane::bvh::best_first_point(t1, t1.root(), std::numeric_limits<T>::max(), v, heap);
        const T b2 = literal_point<T>(t1, t1.root(), std::numeric_limits<T>::max(), v.slack,
                                      [&](const Obj<T>& o, T& b) { w.object(o, b); },
                                      [&](const auto& c) { return w.bound(c); });
        ASSERT_EQ(bits(b1), bits(b2));
        ASSERT_TRUE(seen == ended_at_zero(seen_literal));
        ASSERT_EQ(v.idx, w.idx);
      }
}

// A pose stack runs every search on one scratch, which keeps the mapped child
// centres of second-hierarchy nodes per search once enough work has been done:
// each search of the stack must still match the literal reading, also when the
// second hierarchy changes between searches (so stale entries of another
// search, pose or tree must never be read back).
TYPED_TEST(BestFirst, PoseStacksOnOneScratchVisitInTheLiteralOrder) {
  using T = TypeParam;
  std::mt19937 rng(77);
  const Tree<T> t1 = cloud<T>(rng, 400, 0);
  const Tree<T> second[2] = {cloud<T>(rng, 600, 0), cloud<T>(rng, 90, 2)};
  morvane::bvh::BestFirstScratch<T> scratch;
  for (int pose = 0; pose < 40; ++pose) {
    const Tree<T>& t2 = second[pose % 5 == 4];
    const Mat4<T> x = fixtures::random_pose<T>(rng, pose % 2 ? 4.0 : 14.0);

    ASSERT_NO_FATAL_FAILURE(expect_literal_pair_searches<T>(t1, t2, x, scratch, T(0.3),
                                                            Vec3<T>(T(0), T(0.8), T(0.6)),
                                                            "pose " + std::to_string(pose)));
  }
}

}  // namespace
