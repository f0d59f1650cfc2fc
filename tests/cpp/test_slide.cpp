// Slide into contact: contact parameters of single object pairs, empty
// hierarchies, and the pruned search against brute force on random clouds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "morvane/bvh/bvh.hpp"

namespace {

using morvane::Mat4;
using morvane::Vec3;
using morvane::bvh::BestFirstScratch;
using morvane::bvh::SlideQuery;
using morvane::bvh::SphereBVH;

template <class T> using Tree = SphereBVH<T>;
template <class T> using ObjList = std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>>;

template <class T>
Tree<T> tree_of(const std::vector<Vec3<T>>& pts) {
  ObjList<T> list(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    list[i].pos = pts[i];
    list[i].idx = static_cast<std::int32_t>(i);
  }
  return Tree<T>(list);
}

template <class T>
SlideQuery<T> query(const Mat4<T>& x, T rad, const Vec3<T>& dir) {
  SlideQuery<T> q;
  q.transform = x;
  q.best = T(9e9);
  q.rad = rad;
  q.dir = dir;
  return q;
}

template <class T>
Mat4<T> translation(T x, T y, T z) {
  Mat4<T> m = Mat4<T>::Identity();
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

// Brute force in double from the roots of |d - s dir|^2 = R^2 written as
// s^2 - 2 proj s + (d.d - R^2) = 0 (a different rounding from the search).
template <class T>
double brute_slide(const Tree<T>& a, const Tree<T>& b, const Mat4<T>& x, T rad, const Vec3<T>& dir) {
  const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> xd = x.template cast<double>();
  const Eigen::Vector3d u = dir.template cast<double>();
  const double r = 2.0 * static_cast<double>(rad);
  double best = std::numeric_limits<T>::max();
  for (const auto& oa : a.objs)
    for (const auto& ob : b.objs) {
      const Eigen::Vector3d xb = xd.template topLeftCorner<3, 3>() * ob.pos.template cast<double>() +
                                 xd.template topRightCorner<3, 1>();
      const Eigen::Vector3d d = xb - oa.pos.template cast<double>();
      const double proj = u.dot(d), disc = proj * proj - d.squaredNorm() + r * r;
      const double v = disc < 0 ? 9e9 : proj - std::sqrt(disc);
      best = std::min(best, v);
    }
  return best;
}

template <class T>
class Slide : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Slide, Scalars);

TYPED_TEST(Slide, ContactParameterOfOnePair) {
  using T = TypeParam;
  const T none = T(9e9);
  EXPECT_EQ(static_cast<double>(none), (std::is_same<T, float>::value ? 8999999488.0 : 9e9));
  struct Case {
    T x, y, expected;
  };
  const Case cases[] = {
      {5, 0, 3},  // ahead
      {-5, 0, -7},  // the only contact lies behind
      {0, 0, -2},  // overlapping now
      {3, T(1.5), T(3) - std::sqrt(T(1.75))},
      {3, 2, 3},  // grazing: perp2 = R^2
      {3, T(2.5), none},  // the line misses
  };
  const Tree<T> a = tree_of<T>({Vec3<T>::Zero()});
  // bvh2's object mapped to (x, y, 0) either by its own position or by the transform.
  for (const Case& c : cases) {
    const Tree<T> b = tree_of<T>({Vec3<T>(c.x, c.y, 0)});
    const Tree<T> b0 = tree_of<T>({Vec3<T>::Zero()});
    const Vec3<T> dir(1, 0, 0);
    EXPECT_EQ(a.slide_traverse(b, query<T>(Mat4<T>::Identity(), 1, dir)), c.expected) << c.x << " " << c.y;
    EXPECT_EQ(a.slide_traverse(b0, query<T>(translation<T>(c.x, c.y, 0), 1, dir)), c.expected);
  }
}

TYPED_TEST(Slide, EmptyHierarchyGivesLargestFinite) {
  using T = TypeParam;
  const Tree<T> empty = tree_of<T>({});
  const Tree<T> some = tree_of<T>({Vec3<T>(0, 0, 0), Vec3<T>(1, 0, 0), Vec3<T>(0, 1, 0)});
  const SlideQuery<T> q = query<T>(Mat4<T>::Identity(), 1, Vec3<T>(1, 0, 0));
  EXPECT_EQ(empty.slide_traverse(some, q), std::numeric_limits<T>::max());
  EXPECT_EQ(some.slide_traverse(empty, q), std::numeric_limits<T>::max());
  EXPECT_EQ(empty.slide_traverse(empty, q), std::numeric_limits<T>::max());
}

TYPED_TEST(Slide, SmallestOfSeveralContactsAndBestIgnored) {
  using T = TypeParam;
  // One bvh1 object; bvh2 objects ahead (3), behind (-7) and off the line (9e9).
  const Tree<T> a = tree_of<T>({Vec3<T>::Zero()});
  const Tree<T> b = tree_of<T>({Vec3<T>(5, 0, 0), Vec3<T>(-5, 0, 0), Vec3<T>(3, 9, 0), Vec3<T>(20, 0, 0)});
  SlideQuery<T> q = query<T>(Mat4<T>::Identity(), 1, Vec3<T>(1, 0, 0));
  EXPECT_EQ(a.slide_traverse(b, q), T(-7));
  EXPECT_EQ(b.slide_traverse(a, q), T(-22));  // with the roles swapped, the object at 20 leads
  for (const T start : {T(-100), T(0), T(1e30)}) {
    q.best = start;
    EXPECT_EQ(a.slide_traverse(b, q), T(-7));
  }
}

TYPED_TEST(Slide, ZeroRadiusTouchesOnlyOnTheLine) {
  using T = TypeParam;
  const Tree<T> a = tree_of<T>({Vec3<T>::Zero(), Vec3<T>(0, 0, 7)});
  const Tree<T> b = tree_of<T>({Vec3<T>(4, T(0.01), 0), Vec3<T>(6, 0, 0)});
  const SlideQuery<T> q = query<T>(Mat4<T>::Identity(), 0, Vec3<T>(1, 0, 0));
  EXPECT_EQ(a.slide_traverse(b, q), T(6));
  const Tree<T> off = tree_of<T>({Vec3<T>(4, T(0.01), 0)});
  EXPECT_EQ(a.slide_traverse(off, q), T(9e9));
}

TYPED_TEST(Slide, NodesBoundedBeyondTheLineStillReachAnAnswer) {
  using T = TypeParam;
  // Clouds side by side across the direction: every node bound is 9e9, and the
  // search must still evaluate object pairs and return 9e9, not the start value.
  std::vector<Vec3<T>> p1, p2;
  for (int i = 0; i < 20; ++i) {
    p1.emplace_back(T(i % 5), T(i / 5), 0);
    p2.emplace_back(T(i % 5), T(i / 5) + 100, 0);
  }
  const Tree<T> a = tree_of<T>(p1), b = tree_of<T>(p2);
  EXPECT_EQ(a.slide_traverse(b, query<T>(Mat4<T>::Identity(), T(0.5), Vec3<T>(1, 0, 0))), T(9e9));
}

TYPED_TEST(Slide, AgreesWithBruteForceOnRandomClouds) {
  using T = TypeParam;
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto unit = [&] {
    Eigen::Vector3d v(g(rng), g(rng), g(rng));
    return v.normalized();
  };
  const double tol = std::is_same<T, float>::value ? 2e-3 : 1e-8;
  BestFirstScratch<T> scratch;  // shared by every search below, as a pose stack does
  for (const int n1 : {0, 1, 2, 3, 5, 40, 150}) {
    for (const int n2 : {1, 4, 90}) {
      std::vector<Vec3<T>> p1, p2;
      for (int i = 0; i < n1; ++i) p1.push_back((unit() * 8.0 * std::cbrt(0.5 * (u(rng) + 1))).template cast<T>());
      for (int i = 0; i < n2; ++i) p2.push_back((unit() * 8.0 * std::cbrt(0.5 * (u(rng) + 1))).template cast<T>());
      const Tree<T> a = tree_of<T>(p1), b = tree_of<T>(p2);
      for (int pose = 0; pose < 6; ++pose) {
        const Eigen::Quaterniond qr(Eigen::Vector4d(g(rng), g(rng), g(rng), g(rng)).normalized());
        Eigen::Matrix<double, 4, 4, Eigen::RowMajor> x = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>::Identity();
        x.topLeftCorner<3, 3>() = qr.toRotationMatrix();
        x.topRightCorner<3, 1>() = Eigen::Vector3d(u(rng), u(rng), u(rng)) * 25.0;
        const Mat4<T> xt = x.cast<T>();
        const Vec3<T> dir = unit().template cast<T>();
        const T rad = T(0.25 + 0.5 * (pose % 3));
        const SlideQuery<T> q = query<T>(xt, rad, dir);
        const double expected = brute_slide(a, b, xt, rad, dir);
        const T got = morvane::bvh::slide_traverse(a, b, q, scratch);
        if (expected >= 9e9 - 1) {
          EXPECT_EQ(got, expected == 9e9 ? T(9e9) : std::numeric_limits<T>::max()) << n1 << " " << n2;
        } else {
          EXPECT_NEAR(got, expected, tol * (1 + std::abs(expected))) << n1 << " " << n2 << " " << pose;
        }
        EXPECT_EQ(got, a.slide_traverse(b, q));  // fresh heaps give the same answer
      }
    }
  }
}

}  // namespace
