// The rounding margins of the sphere tests, node by node: on clouds from the
// origin to the largest finite coordinates, no node pair, and no node against
// an object, fails its test (with the query's margin) while an object pair
// below it passes the object test, or comes below the best in use, as
// computed in T. These are the places where each margin is tight; the
// searches' results follow from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/rounding_margin.hpp"
#include "morvane/bvh/slide.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/visit_pairs.hpp"

namespace {

using morvane::Mat4;
using morvane::Vec3;
template <class T> using Tree = morvane::bvh::SphereBVH<T>;
template <class T> using Obj = Eigen::PtIdx<T>;

template <class T>
class RoundingMargin : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RoundingMargin, Scalars);

/// The objects below node k (all objects for k = -1).
template <class T>
void objects_below(const Tree<T>& t, std::int32_t k, std::vector<const Obj<T>*>& out) {
  const std::int32_t *nf, *nl;
  const Obj<T> *of, *ol;
  t.node_children(k, nf, nl, of, ol);
  for (const Obj<T>* o = of; o != ol; ++o) out.push_back(o);
  for (const std::int32_t* c = nf; c != nl; ++c) objects_below(t, *c, out);
}

template <class T>
std::vector<std::vector<const Obj<T>*>> runs(const Tree<T>& t) {
  std::vector<std::vector<const Obj<T>*>> r(t.nodes.size());
  for (std::int32_t k = 0; k < t.node_count(); ++k) objects_below(t, k, r[static_cast<std::size_t>(k)]);
  return r;
}

/// Copies of a few points at `scale`, each jittered by a random fraction of
/// it (from 1e-2 down to below the rounding of T: exact copies), and a
/// cluster apart. Copies make node spheres whose centres lie on their
/// objects, so that a test against a far item is as tight as it can be.
template <class T>
Tree<T> cloud(std::mt19937& rng, double scale) {
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> e(-19, -2);
  std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>> list;
  for (int i = 0; i < 8; ++i) {
    const Eigen::Vector3d p(g(rng), g(rng), g(rng));
    const double jitter = std::pow(10.0, e(rng));
    for (int k = 0; k < 4; ++k) {
      const Eigen::Vector3d q = (p + (k ? jitter : 0.0) * Eigen::Vector3d(g(rng), g(rng), g(rng))) * scale;
      list.push_back(fixtures::obj<T>(T(q[0]), T(q[1]), T(q[2]), static_cast<std::int32_t>(list.size())));
    }
  }
  const Eigen::Vector3d far(g(rng), g(rng), g(rng));
  for (int k = 0; k < 6; ++k) {
    const Eigen::Vector3d q = (far * 3 + 1e-3 * Eigen::Vector3d(g(rng), g(rng), g(rng))) * scale;
    list.push_back(fixtures::obj<T>(T(q[0]), T(q[1]), T(q[2]), static_cast<std::int32_t>(list.size())));
  }
  return Tree<T>(list);
}

/// A rigid pose with a translation of about `shift`, rounded to T.
template <class T>
Mat4<T> pose(std::mt19937& rng, double shift) {
  Mat4<T> x = fixtures::random_pose<double>(rng, 1.0).template cast<T>();
  for (int r = 0; r < 3; ++r) x(r, 3) = T(double(x(r, 3)) * shift);
  return x;
}

/// The smallest limit d whose square, formed in T, passes an object pair at
/// squared distance d2: the tightest limit of the stack traversals.
template <class T>
T tightest_limit(T d2) {
  T d = std::sqrt(d2);
  while (std::nextafter(d, T(0)) * std::nextafter(d, T(0)) > d2) d = std::nextafter(d, T(0));
  while (!(d * d > d2)) d = std::nextafter(d, std::numeric_limits<T>::infinity());
  return d;
}

struct Where {
  double scale;
  int cloud;
  std::string what(const char* test) const {
    return std::string(test) + " at scale " + std::to_string(scale) + ", cloud " + std::to_string(cloud);
  }
};

/// The distance tests: node pairs and both kinds of node-point tests, against
/// the tightest limit of the object pairs below and the smallest distance
/// below (the best-first push test), with the query's margin.
template <class T>
void expect_distance_tests_sound(const Tree<T>& t1, const Tree<T>& t2, const Mat4<T>& x, const Where& w) {
  using morvane::apply_transform;
  using morvane::distance;
  using morvane::squared_distance;
  const T m = morvane::bvh::distance_margin(morvane::bvh::pair_scale(t1, t2, x));
  const auto r1 = runs(t1), r2 = runs(t2);
  const auto check = [&](T gap, const std::vector<const Obj<T>*>& a, const std::vector<const Obj<T>*>& b,
                         const char* test) {
    T d2 = std::numeric_limits<T>::infinity(), dmin = std::numeric_limits<T>::infinity();
    for (const Obj<T>* o1 : a)
      for (const Obj<T>* o2 : b) {
        const Vec3<T> p = apply_transform(x, o2->pos);
        d2 = std::min(d2, squared_distance(o1->pos, p));
        dmin = std::min(dmin, distance(o1->pos, p));
      }
    if (d2 < std::numeric_limits<T>::infinity()) {
      ASSERT_TRUE(tightest_limit(d2) + m > gap) << w.what(test) << ": limit";
    }
    if (dmin < std::numeric_limits<T>::max()) {
      ASSERT_TRUE(std::nextafter(dmin, std::numeric_limits<T>::infinity()) + m > gap) << w.what(test) << ": best";
    }
  };
  for (std::size_t i = 0; i < r1.size(); ++i) {
    const auto& p = t1.nodes[i];
    for (std::size_t j = 0; j < r2.size(); ++j) {
      const auto& q = t2.nodes[j];
      const T gap = morvane::bvh::sphere_gap(distance(p.center, apply_transform(x, q.center)), p.radius, q.radius);
      check(gap, r1[i], r2[j], "node pair");
    }
    for (const auto& o2 : t2.objs) {
      const T gap = morvane::bvh::sphere_gap(distance(p.center, apply_transform(x, o2.pos)), p.radius);
      check(gap, r1[i], {&o2}, "bvh1 node against object");
    }
  }
  for (std::size_t j = 0; j < r2.size(); ++j) {
    const auto& q = t2.nodes[j];
    for (const auto& o1 : t1.objs) {
      const T gap = morvane::bvh::sphere_gap(distance(apply_transform(x, q.center), o1.pos), q.radius);
      check(gap, {&o1}, r2[j], "bvh2 node against object");
    }
  }
}

/// The slide's bounds: every node bound at most the smallest contact
/// parameter below it, as computed (9e9 for a pair that misses, which is the
/// smaller value where contacts lie beyond 9e9), and a number wherever a pair
/// below is.
template <class T>
void expect_slide_bounds_sound(const Tree<T>& t1, const Tree<T>& t2, const Mat4<T>& x, T rad, const Vec3<T>& dir,
                               const Where& w) {
  using morvane::apply_transform;
  morvane::bvh::SlideQuery<T> q;
  q.transform = x;
  q.rad = rad;
  q.dir = dir;
  morvane::bvh::SlidePolicy<T> pol(q);
  pol.begin(morvane::bvh::pair_scale(t1, t2, x));
  const auto r1 = runs(t1), r2 = runs(t2);
  const auto check = [&](T bound, const std::vector<const Obj<T>*>& a, const std::vector<const Obj<T>*>& b,
                         const char* test) {
    T v = std::numeric_limits<T>::max();
    bool some = false;  // a pair below has a parameter (9e9 included)
    for (const Obj<T>* o1 : a)
      for (const Obj<T>* o2 : b) {
        T one = std::numeric_limits<T>::max();
        pol.evaluate(*o1, *o2, apply_transform(x, o2->pos), one);
        some = some || one < std::numeric_limits<T>::max();
        v = std::min(v, one);
      }
    if (some) {  // 9e9, and contacts beyond it, included
      ASSERT_TRUE(bound <= v) << w.what(test) << ": bound " << bound << " above " << v;
    }
    if (some) {
      ASSERT_FALSE(bound != bound) << w.what(test) << ": NaN bound";
    }
  };
  for (std::size_t i = 0; i < r1.size(); ++i) {
    const auto& p = t1.nodes[i];
    for (std::size_t j = 0; j < r2.size(); ++j)
      check(pol.node_pair_bound(p, t2.nodes[j], apply_transform(x, t2.nodes[j].center)), r1[i], r2[j], "node pair");
    for (const auto& o2 : t2.objs)
      check(pol.node_point_bound_first(p, o2, apply_transform(x, o2.pos)), r1[i], {&o2}, "bvh1 node");
  }
  for (std::size_t j = 0; j < r2.size(); ++j) {
    const auto& qn = t2.nodes[j];
    for (const auto& o1 : t1.objs)
      check(pol.node_point_bound_second(qn, apply_transform(x, qn.center), o1), {&o1}, r2[j], "bvh2 node");
  }
}

TYPED_TEST(RoundingMargin, NoTestFailsWhileAPairBelowPasses) {
  using T = TypeParam;
  const std::vector<double> scales = std::is_same<T, float>::value
                                         ? std::vector<double>{1, 1e3, 1e5, 1e13, 1e20, 1e30, 5e36}
                                         : std::vector<double>{1, 1e9, 1e17, 1e58, 1e150, 1e200, 1e300};
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  for (const double s : scales)
    for (int c = 0; c < 4; ++c) {
      const Where w{s, c};
      const Tree<T> t1 = cloud<T>(rng, s), t2 = cloud<T>(rng, s);
      const Mat4<T> x = c == 0 ? Mat4<T>::Identity() : pose<T>(rng, c == 1 ? 0.0 : s);
      ASSERT_NO_FATAL_FAILURE(expect_distance_tests_sound(t1, t2, x, w));
      const Vec3<T> dir = Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized().cast<T>();
      for (const double rad : {0.0, 1e-6, 1e-3, 0.2})
        ASSERT_NO_FATAL_FAILURE(expect_slide_bounds_sound(t1, t2, x, T(rad * s), dir, w));
    }
}

TYPED_TEST(RoundingMargin, MarginsStayFiniteAtInfiniteAndNanRoots) {
  using T = TypeParam;
  constexpr T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  const T big = std::numeric_limits<T>::max();
  // Finite points farther apart than T reaches (an infinite root radius), a
  // tree with one object at infinity and one with only NaN objects.
  const Tree<T> wide(std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>>{
      fixtures::obj<T>(big, 0, 0, 0), fixtures::obj<T>(-big, 0, 0, 1), fixtures::obj<T>(0, 1, 0, 2)});
  const Tree<T> one_inf(std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>>{
      fixtures::obj<T>(1, 0, 0, 0), fixtures::obj<T>(inf, 0, 0, 1), fixtures::obj<T>(0, 1, 0, 2)});
  const Tree<T> all_nan(std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>>{
      fixtures::obj<T>(nan, 0, 0, 0), fixtures::obj<T>(nan, 1, 0, 1), fixtures::obj<T>(0, nan, 0, 2)});
  const Tree<T> small(std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>>{
      fixtures::obj<T>(1, 0, 0, 0), fixtures::obj<T>(0, 1, 0, 1), fixtures::obj<T>(0, 0, 1, 2)});
  Mat4<T> nan_pose = Mat4<T>::Identity();
  nan_pose(0, 3) = nan;
  for (const Tree<T>* a : {&wide, &one_inf, &all_nan, &small})
    for (const Mat4<T>& x : {Mat4<T>(Mat4<T>::Identity()), nan_pose}) {
      const auto s = morvane::bvh::pair_scale(*a, small, x);
      const T m = morvane::bvh::distance_margin(s), c = morvane::bvh::contact_margin(s, T(2));
      EXPECT_TRUE(m >= T(0) && m <= big && c >= T(0) && c <= big);
    }
  // One object at infinity lies outside every node sphere: the margin stays
  // that of the finite objects, and pruning stays on.
  EXPECT_LT(morvane::bvh::distance_margin(morvane::bvh::pair_scale(one_inf, small, Mat4<T>::Identity())),
            T(1e-4));
}

// A node whose objects lie farther apart than T reaches has an infinite
// radius (merge_two); against a node beyond the range of T its gap is
// infinity less infinity. That gap must not read as NaN, which fails every
// test and would drop the pairs below.
TYPED_TEST(RoundingMargin, InfiniteRadiusFarAwayIsNeverPruned) {
  using T = TypeParam;
  const T big = std::numeric_limits<T>::max() / T(1.5);
  using List = std::vector<Obj<T>, Eigen::aligned_allocator<Obj<T>>>;
  const List l1{fixtures::obj<T>(-big, 0, 0, 0), fixtures::obj<T>(-big, 1, 0, 1), fixtures::obj<T>(big, 0, 0, 2),
                fixtures::obj<T>(big, 1, 0, 3)};
  const List l2{fixtures::obj<T>(big, 0, T(0.5), 10), fixtures::obj<T>(big, 1, T(0.5), 11),
                fixtures::obj<T>(big, 2, T(0.5), 12), fixtures::obj<T>(big, 3, T(0.5), 13)};
  Tree<T> t1(l1);
  const Tree<T> t2(l2);
  // Every node of t1 as merge_two makes a node over objects farther apart
  // than T reaches: centred on one of them, here the first at -big, with an
  // infinite radius (it still encloses every object).
  for (auto& n : t1.nodes) {
    n.center = l1.front().pos;
    n.radius = std::numeric_limits<T>::infinity();
  }
  std::int32_t want = 0;
  for (const auto& a : t1.objs)
    for (const auto& b : t2.objs) want += morvane::squared_distance(a.pos, b.pos) < T(4);
  ASSERT_EQ(want, 5);
  morvane::bvh::CountPairsQuery<T> q;
  q.maxdist = T(2);
  q.maxdist2 = T(4);
  t1.count_pairs_traverse(t2, q);
  EXPECT_EQ(q.count, want);
  morvane::bvh::MinDistQuery<T> m;
  EXPECT_EQ(t1.min_dist_search(t2, m), T(0.5));
}

}  // namespace
