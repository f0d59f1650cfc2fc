// Sphere hierarchy core: the child-code rule, Welzl spheres and the top-down
// construction, checked against literal transcriptions of the algorithms and
// against the structural invariants every built hierarchy must satisfy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "morvane/bvh/build.hpp"
#include "morvane/bvh/select.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/welzl.hpp"

namespace {

using morvane::Vec3;
using morvane::bvh::SphereBVH;
using morvane::geom::Sphere;
template <class T> using Obj = Eigen::PtIdx<T>;
template <class T> using ObjVec = morvane::bvh::ObjVec<T>;
using P3 = std::array<double, 3>;

template <class T> T pad() { return morvane::bvh::bvh_pad<T>(); }

using fixtures::bits;

template <class T>
bool same_bits(const Vec3<T>& a, const Vec3<T>& b) {
  return bits(a[0]) == bits(b[0]) && bits(a[1]) == bits(b[1]) && bits(a[2]) == bits(b[2]);
}

template <class T>
ObjVec<T> make_list(const std::vector<P3>& pts, const std::vector<int>& ids = {}) {
  ObjVec<T> l(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    l[i].pos = Vec3<T>(T(pts[i][0]), T(pts[i][1]), T(pts[i][2]));
    l[i].idx = ids.empty() ? static_cast<int>(i) : ids[i];
  }
  return l;
}

template <class T>
morvane::bvh::CoordMatrix<T> coords_of(const std::vector<P3>& pts) {
  morvane::bvh::CoordMatrix<T> c(static_cast<Eigen::Index>(pts.size()), 3);
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (int j = 0; j < 3; ++j) c(static_cast<Eigen::Index>(i), j) = T(pts[i][j]);
  return c;
}

/// Positions of the objects in storage order, in double.
template <class T>
std::vector<P3> positions(const SphereBVH<T>& b) {
  std::vector<P3> r;
  for (const auto& o : b.objs) r.push_back({double(o.pos[0]), double(o.pos[1]), double(o.pos[2])});
  return r;
}

template <class T>
std::vector<int> ids_of(const SphereBVH<T>& b) {
  std::vector<int> r;
  for (const auto& o : b.objs) r.push_back(o.idx);
  return r;
}

// ---------------------------------------------------------------------------
// Literal transcriptions used as references.

/// The Welzl step exactly as the recursion reads: sphere of P[0..n) with the k
/// fixed support points on its boundary, one call level per point; a point
/// that fails the containment test only by rounding is passed over.
template <class T>
Sphere<T> literal_welzl(const Obj<T>* P, int n, Vec3<T>* support, int k) {
  if (n == 0) return morvane::bvh::detail::trivial_sphere<T>(support, k);
  const Sphere<T> D = literal_welzl<T>(P, n - 1, support, k);
  const Vec3<T> p = P[n - 1].pos;
  if (D.radius * D.radius > (D.center - p).squaredNorm() || k == 4) return D;
  if (morvane::bvh::detail::fails_by_rounding(D, p, support, k)) return D;
  support[k] = p;
  return literal_welzl<T>(P, n - 1, support, k + 1);
}

/// The small sphere the construction gives one object: radius pad, the id as
/// its id range.
template <class T>
Sphere<T> object_sphere(const Obj<T>& o) {
  Sphere<T> s;
  s.center = o.pos;
  s.radius = pad<T>();
  s.lb = s.ub = o.idx;
  return s;
}

// ---------------------------------------------------------------------------
// Structural checks of a hierarchy.

struct Runs {
  std::vector<int> node_first;  // first node index of the subtree of node k
  std::vector<int> obj_first;   // objects below node k: [obj_first, obj_last)
  std::vector<int> obj_last;
};

/// Empty string when b satisfies sizes, post-order, node kinds and contiguous
/// object runs; otherwise the first fault found. Fills runs.
template <class T>
std::string structure_fault(const SphereBVH<T>& b, Runs& runs) {
  std::ostringstream f;
  const long N = static_cast<long>(b.objs.size());
  const long n = static_cast<long>(b.nodes.size());
  if (N <= 1) {
    if (n != 0 || !b.child.empty()) f << "hierarchy of " << N << " objects has nodes";
    return f.str();
  }
  if (n != N - 1) return (f << "node count " << n << " for " << N << " objects", f.str());
  if (static_cast<long>(b.child.size()) != 2 * n) return (f << "child size " << b.child.size(), f.str());
  runs.node_first.assign(n, -1);
  runs.obj_first.assign(n, -1);
  runs.obj_last.assign(n, -1);
  for (long k = 0; k < n; ++k) {
    const long c0 = b.child[2 * k], c1 = b.child[2 * k + 1];
    if (c0 < 0 || c1 < 0 || c0 >= n + N || c1 >= n + N) return (f << "node " << k << ": code out of range", f.str());
    const bool node0 = c0 < n, node1 = c1 < n;
    if ((node0 && c0 >= k) || (node1 && c1 >= k)) return (f << "node " << k << ": child after parent", f.str());
    if (node0 && node1) {
      if (runs.node_first[c1] != c0 + 1 || c1 + 1 != k)
        return (f << "node " << k << ": node runs not consecutive", f.str());
      if (runs.obj_last[c0] != runs.obj_first[c1]) return (f << "node " << k << ": object runs not adjacent", f.str());
      runs.node_first[k] = runs.node_first[c0];
      runs.obj_first[k] = runs.obj_first[c0];
      runs.obj_last[k] = runs.obj_last[c1];
    } else if (node0) {
      if (c0 + 1 != k) return (f << "node " << k << ": node run does not end before parent", f.str());
      if (runs.obj_last[c0] != c1 - n) return (f << "node " << k << ": object is not the last of the run", f.str());
      runs.node_first[k] = runs.node_first[c0];
      runs.obj_first[k] = runs.obj_first[c0];
      runs.obj_last[k] = static_cast<int>(c1 - n + 1);
    } else if (node1) {
      return (f << "node " << k << ": object first and node second", f.str());
    } else {
      if (c1 != c0 + 1) return (f << "node " << k << ": two objects not neighbours", f.str());
      runs.node_first[k] = static_cast<int>(k);
      runs.obj_first[k] = static_cast<int>(c0 - n);
      runs.obj_last[k] = static_cast<int>(c0 - n + 2);
    }
  }
  if (runs.node_first[n - 1] != 0 || runs.obj_first[n - 1] != 0 || runs.obj_last[n - 1] != N)
    return (f << "root does not cover every node and object", f.str());
  return "";
}

/// Structure plus id ranges (exact min / max of the ids below each node), every
/// node sphere finite and enclosing every object below it (distance computed in
/// T), and the split sizes of the construction (floor / ceil halves; three
/// objects as a pair node and an object).
template <class T>
std::string tree_fault(const SphereBVH<T>& b) {
  Runs r;
  std::string s = structure_fault(b, r);
  if (!s.empty()) return s;
  std::ostringstream f;
  const long n = static_cast<long>(b.nodes.size());
  for (long k = 0; k < n; ++k) {
    const Sphere<T>& nd = b.nodes[k];
    const int lo = r.obj_first[k], hi = r.obj_last[k], cnt = hi - lo;
    int mn = std::numeric_limits<int>::max(), mx = std::numeric_limits<int>::min();
    for (int i = lo; i < hi; ++i) {
      mn = std::min(mn, b.objs[i].idx);
      mx = std::max(mx, b.objs[i].idx);
    }
    if (nd.lb != mn || nd.ub != mx)
      return (f << "node " << k << ": ids [" << nd.lb << ", " << nd.ub << "] expected [" << mn << ", " << mx << "]",
              f.str());
    if (!std::isfinite(nd.radius) || !morvane::bvh::detail::all_finite(nd.center))
      return (f << "node " << k << ": sphere not finite", f.str());
    for (int i = lo; i < hi; ++i) {
      const T d = (nd.center - b.objs[i].pos).norm();
      if (!(d <= nd.radius))
        return (f << "node " << k << " (" << cnt << " objects): object " << i << " at distance " << d
                  << " outside radius " << nd.radius,
                f.str());
    }
    const long c0 = b.child[2 * k], c1 = b.child[2 * k + 1];
    const int first_cnt = c0 < n ? r.obj_last[c0] - r.obj_first[c0] : 1;
    bool ok;
    if (cnt == 2) ok = c0 >= n && c1 >= n;
    else if (cnt == 3) ok = c0 < n && c1 >= n && first_cnt == 2;
    else ok = c0 < n && c1 < n && first_cnt == cnt / 2;
    if (!ok) return (f << "node " << k << ": split of " << cnt << " objects", f.str());
  }
  return "";
}

/// Every node sphere is the one the construction forms (pair merge, or the Welzl sphere of
/// its run in storage order) wherever that sphere encloses the node's objects;
/// elsewhere the centre is kept and the radius grown just enough. Returns the
/// number of grown nodes through `grown`.
template <class T>
std::string sphere_fault(const SphereBVH<T>& b, int& grown) {
  Runs r;
  std::string s = structure_fault(b, r);
  if (!s.empty()) return s;
  std::ostringstream f;
  for (std::size_t k = 0; k < b.nodes.size(); ++k) {
    const int lo = r.obj_first[k], hi = r.obj_last[k];
    Sphere<T> e;
    if (hi - lo == 2) {
      e = morvane::bvh::detail::merge_two(object_sphere(b.objs[lo]), object_sphere(b.objs[lo + 1]));
    } else {
      Vec3<T> support[4];
      e = hi - lo <= 24 ? literal_welzl<T>(b.objs.data() + lo, hi - lo, support, 0)
                        : morvane::bvh::welzl_sphere<T>(b.objs.data() + lo, hi - lo, support, 0);
    }
    T far = 0;
    for (int i = lo; i < hi; ++i) far = std::max(far, T((e.center - b.objs[i].pos).norm()));
    const Sphere<T>& nd = b.nodes[k];
    if (!same_bits(nd.center, e.center)) return (f << "node " << k << ": centre differs", f.str());
    if (far <= e.radius) {
      if (bits(nd.radius) != bits(e.radius))
        return (f << "node " << k << ": radius " << nd.radius << " expected " << e.radius, f.str());
    } else {
      ++grown;
      const T slack = std::nextafter(std::nextafter(far, T(INFINITY)), T(INFINITY));
      if (!(nd.radius >= far && nd.radius <= slack))
        return (f << "node " << k << ": grown radius " << nd.radius << " for farthest object " << far, f.str());
    }
  }
  return "";
}

/// Jung's bound: no sphere needs to be larger than sqrt(3/8) times the largest
/// distance between the points it encloses (plus the pads).
template <class T>
std::string oversize_fault(const SphereBVH<T>& b) {
  Runs r;
  std::string s = structure_fault(b, r);
  if (!s.empty()) return s;
  std::ostringstream f;
  for (std::size_t k = 0; k < b.nodes.size(); ++k) {
    double diam = 0, scale = 0;
    for (int i = r.obj_first[k]; i < r.obj_last[k]; ++i) {
      scale = std::max(scale, double(b.objs[i].pos.cwiseAbs().maxCoeff()));
      for (int j = i + 1; j < r.obj_last[k]; ++j)
        diam = std::max(diam, (b.objs[i].pos.template cast<double>() - b.objs[j].pos.template cast<double>()).norm());
    }
    const double bound = std::sqrt(3.0 / 8.0) * diam + 2 * double(pad<T>()) +
                         16 * double(std::numeric_limits<T>::epsilon()) * std::max(scale, 1.0);
    if (double(b.nodes[k].radius) > bound)
      return (f << "node " << k << ": radius " << b.nodes[k].radius << " above " << bound, f.str());
  }
  return "";
}

/// Objects reached from the root through node_children, first child first.
template <class T>
std::vector<const Obj<T>*> walk(const SphereBVH<T>& b) {
  std::vector<const Obj<T>*> out;
  std::function<void(int)> visit = [&](int k) {
    const std::int32_t *nf, *nl;
    const Obj<T> *of, *ol;
    b.node_children(k, nf, nl, of, ol);
    for (const std::int32_t* c = nf; c != nl; ++c) visit(*c);
    for (const Obj<T>* o = of; o != ol; ++o) out.push_back(o);
  };
  visit(static_cast<int>(b.nodes.size()) - 1);
  return out;
}

// ---------------------------------------------------------------------------
// Point clouds.

enum class Shape { Ball, Cube, Copies, Line, Plane, Circle, Grid, Sphere };

struct Cloud {
  Shape shape;
  int n;
  double offset;
  double spread;
};

std::vector<P3> make_cloud(const Cloud& c, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::normal_distribution<double> nd;
  const Eigen::Vector3d a(u(g), u(g), u(g));
  const Eigen::Vector3d d = Eigen::Vector3d(u(g), u(g), u(g)).normalized();
  const Eigen::Vector3d e = d.cross(Eigen::Vector3d(u(g), u(g), u(g))).normalized();
  std::vector<Eigen::Vector3d> pool;
  for (int i = 0; i < 5; ++i) pool.emplace_back(u(g), u(g), u(g));
  std::vector<P3> pts;
  for (int i = 0; i < c.n; ++i) {
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    switch (c.shape) {
      case Shape::Ball: {
        Eigen::Vector3d v(nd(g), nd(g), nd(g));
        p = v.normalized() * std::cbrt(0.5 * (u(g) + 1));
        break;
      }
      case Shape::Cube: p = Eigen::Vector3d(u(g), u(g), u(g)); break;
      case Shape::Copies: p = pool[static_cast<std::size_t>(g() % pool.size())]; break;
      case Shape::Line: p = a + u(g) * d; break;
      case Shape::Plane: p = a + u(g) * d + u(g) * e; break;
      case Shape::Circle: {
        const double t = u(g) * 3.141592653589793;
        p = std::cos(t) * d + std::sin(t) * e;
        break;
      }
      case Shape::Grid: p = Eigen::Vector3d(double(g() % 4), double(g() % 3), double(g() % 2)) / 3.0; break;
      case Shape::Sphere: p = Eigen::Vector3d(nd(g), nd(g), nd(g)).normalized(); break;
    }
    p = Eigen::Vector3d::Constant(c.offset) + c.spread * p;
    pts.push_back({p[0], p[1], p[2]});
  }
  return pts;
}

std::vector<int> scrambled_ids(int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<int> ids(n);
  for (int& v : ids) v = static_cast<int>(g() % 2001) - 1000;  // negative, repeated, unordered
  return ids;
}

template <class T>
class BuildTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BuildTest, Scalars);

// ---------------------------------------------------------------------------
// Child-code rule.

struct Shape5 {
  int n;
  std::vector<int> child;
  // per node: node codes, then object positions, as node_children gives them
  std::vector<std::pair<std::vector<int>, std::vector<int>>> kids;
};

TYPED_TEST(BuildTest, NodeChildrenOfTheWorkedShapes) {
  using T = TypeParam;
  const std::vector<Shape5> shapes = {
      {0, {}, {}},
      {1, {}, {}},
      {2, {1, 2}, {{{}, {0, 1}}}},
      {3, {2, 3, 0, 4}, {{{}, {0, 1}}, {{0}, {2}}}},
      {4, {3, 4, 5, 6, 0, 1}, {{{}, {0, 1}}, {{}, {2, 3}}, {{0, 1}, {}}}},
      {5, {4, 5, 6, 7, 1, 8, 0, 2}, {{{}, {0, 1}}, {{}, {2, 3}}, {{1}, {4}}, {{0, 2}, {}}}},
  };
  for (const Shape5& sh : shapes) {
    SCOPED_TRACE("N = " + std::to_string(sh.n));
    std::vector<P3> pts;
    for (int i = 0; i < sh.n; ++i) pts.push_back({double(i), 0, 0});
    const SphereBVH<T> b(make_list<T>(pts));
    EXPECT_EQ(b.child, sh.child);
    ASSERT_EQ(b.nodes.size(), sh.kids.size());
    EXPECT_EQ(b.root(), static_cast<int>(sh.kids.size()) - 1);
    for (std::size_t k = 0; k < sh.kids.size(); ++k) {
      const std::int32_t *nf, *nl;
      const Obj<T> *of, *ol;
      b.node_children(static_cast<int>(k), nf, nl, of, ol);
      EXPECT_EQ(std::vector<int>(nf, nl), sh.kids[k].first) << "node " << k;
      std::vector<int> op;
      for (const Obj<T>* o = of; o != ol; ++o) op.push_back(static_cast<int>(o - b.objs.data()));
      EXPECT_EQ(op, sh.kids[k].second) << "node " << k;
    }
    // The root of a hierarchy without nodes hands out its whole object list.
    if (sh.n <= 1) {
      const std::int32_t *nf, *nl;
      const Obj<T> *of, *ol;
      b.node_children(-1, nf, nl, of, ol);
      EXPECT_EQ(nf, nl);
      EXPECT_EQ(ol - of, sh.n);
      if (sh.n == 1) {
        EXPECT_EQ(of, b.objs.data());
      }
    }
  }
}

TYPED_TEST(BuildTest, NodeChildrenReachEveryObjectOnceInStorageOrder) {
  using T = TypeParam;
  for (int n : {0, 1, 2, 3, 6, 7, 13, 64, 257}) {
    const SphereBVH<T> b(make_list<T>(make_cloud({Shape::Ball, n, 0, 1}, 11 + n)));
    const auto seen = walk(b);
    ASSERT_EQ(seen.size(), b.objs.size()) << n;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], b.objs.data() + i) << n;
  }
}

// ---------------------------------------------------------------------------
// Welzl spheres.

TEST(Pad, BitsOfThePadAndHalfPad) {
  EXPECT_EQ(bits(pad<float>()), 0x39b504f3u);
  EXPECT_EQ(pad<double>(), std::ldexp(1.0, -26));
  EXPECT_EQ(bits(pad<float>() / 2), 0x393504f3u);
  EXPECT_EQ(pad<double>() / 2, std::ldexp(1.0, -27));
}

template <class T>
Sphere<T> welzl_of(const ObjVec<T>& l) {
  Vec3<T> support[4] = {Vec3<T>::Zero(), Vec3<T>::Zero(), Vec3<T>::Zero(), Vec3<T>::Zero()};
  return morvane::bvh::welzl_sphere<T>(l.data(), static_cast<std::int64_t>(l.size()), support, 0);
}

TYPED_TEST(BuildTest, WelzlEdgeCases) {
  using T = TypeParam;
  const T p = pad<T>();
  {
    SCOPED_TRACE("empty");
    const Sphere<T> s = welzl_of(ObjVec<T>());
    EXPECT_EQ(s.center, Vec3<T>(0, 0, 0));
    EXPECT_EQ(s.radius, T(0));
  }
  {
    SCOPED_TRACE("one point");
    const Sphere<T> s = welzl_of(make_list<T>({{1.5, -2, 3}}, {42}));
    EXPECT_EQ(s.center, Vec3<T>(T(1.5), T(-2), T(3)));
    EXPECT_EQ(s.radius, p);
  }
  {
    SCOPED_TRACE("copies of one point");
    const Sphere<T> s = welzl_of(make_list<T>(std::vector<P3>(7, {0.25, 8, -1}), {3, 9, -4, 3, 0, 7, 1}));
    EXPECT_EQ(s.center, Vec3<T>(T(0.25), T(8), T(-1)));
    EXPECT_EQ(s.radius, p);
  }
  {
    SCOPED_TRACE("two points far apart");
    const Sphere<T> s = welzl_of(make_list<T>({{0, 0, 0}, {2, 4, 6}}));
    EXPECT_EQ(s.center, Vec3<T>(1, 2, 3));
    EXPECT_EQ(s.radius, std::sqrt(T(14)) + p);
  }
  {
    SCOPED_TRACE("two points closer than the pad");
    const Sphere<T> s = welzl_of(make_list<T>({{1, 1, 1}, {1 + double(p) / 4, 1, 1}}));
    EXPECT_EQ(s.center, Vec3<T>(1, 1, 1));
    EXPECT_EQ(s.radius, p);
  }
  {
    // The containment test is strict: a point at exactly the padded radius
    // enters the support set.
    SCOPED_TRACE("second point at exactly the pad");
    const Sphere<T> s = welzl_of(make_list<T>({{0, 0, 0}, {double(p), 0, 0}}));
    EXPECT_EQ(s.center, Vec3<T>(p / 2, 0, 0));
    EXPECT_EQ(s.radius, p / 2 + p);
  }
  {
    SCOPED_TRACE("acute triangle: circumscribed circle");
    const Sphere<T> s = welzl_of(make_list<T>({{0, 0, 0}, {2, 0, 0}, {1, 2, 0}}));
    const T tol = 8 * std::numeric_limits<T>::epsilon();
    EXPECT_NEAR(s.center[0], 1, tol);
    EXPECT_NEAR(s.center[1], 0.75, tol);
    EXPECT_NEAR(s.center[2], 0, tol);
    EXPECT_NEAR(s.radius, 1.25 + p, tol);
  }
  for (const auto& order : std::vector<std::vector<P3>>{{{0, 0, 0}, {4, 0, 0}, {2, 0.5, 0}},
                                                          {{2, 0.5, 0}, {0, 0, 0}, {4, 0, 0}},
                                                          {{4, 0, 0}, {2, 0.5, 0}, {0, 0, 0}}}) {
    SCOPED_TRACE("obtuse triangle: longest side as diameter");
    const Sphere<T> s = welzl_of(make_list<T>(order, {5, -3, 9}));
    EXPECT_EQ(s.center, Vec3<T>(2, 0, 0));
    EXPECT_EQ(s.radius, T(2) + p);
  }
}

TYPED_TEST(BuildTest, WelzlLoopEqualsTheLiteralRecursionBitForBit) {
  using T = TypeParam;
  std::mt19937_64 g(2024);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int family = 0; family < 4; ++family)
    for (int t = 0; t < 1500; ++t) {
      const int n = static_cast<int>(g() % 15);
      std::vector<P3> pts;
      std::vector<P3> pool;
      for (int i = 0; i < 4; ++i) pool.push_back({u(g), u(g), u(g)});
      for (int i = 0; i < n; ++i) {
        switch (family) {
          case 0: pts.push_back({u(g), u(g), u(g)}); break;                       // general position
          case 1: pts.push_back(pool[g() % pool.size()]); break;                  // duplicates
          case 2: pts.push_back({double(g() % 3), double(g() % 3), double(g() % 2)}); break;  // degenerate grid
          case 3: pts.push_back({1e4 + u(g), 1e4 + 0.01 * u(g), 1e4}); break;    // large against the pad
        }
      }
      const ObjVec<T> l = make_list<T>(pts, scrambled_ids(n, t));
      Vec3<T> s1[4], s2[4];
      const Sphere<T> a = morvane::bvh::welzl_sphere<T>(l.data(), n, s1, 0);
      const Sphere<T> b = literal_welzl<T>(l.data(), n, s2, 0);
      ASSERT_TRUE(same_bits(a.center, b.center) && bits(a.radius) == bits(b.radius))
          << "family " << family << " trial " << t << ": loop " << a.center.transpose() << " r " << a.radius
          << ", recursion " << b.center.transpose() << " r " << b.radius;
      EXPECT_EQ(a.lb, 2000000000);
      EXPECT_EQ(a.ub, -2000000000);
    }
}

/// The sphere of support points that are collinear (3) or coplanar (4).
template <class T>
void expect_support_sphere_encloses(const std::vector<P3>& pts, double tol_ulps, const std::string& what) {
  Vec3<T> s[4];
  double scale = 1;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    s[i] = Vec3<T>(T(pts[i][0]), T(pts[i][1]), T(pts[i][2]));
    scale = std::max(scale, double(s[i].cwiseAbs().maxCoeff()));
  }
  const int k = static_cast<int>(pts.size());
  const Sphere<T> sp = morvane::bvh::detail::trivial_sphere<T>(s, k);
  ASSERT_TRUE(std::isfinite(sp.radius) && morvane::bvh::detail::all_finite(sp.center)) << what;
  const T tol = T(tol_ulps * std::numeric_limits<T>::epsilon() * scale);
  for (int i = 0; i < k; ++i)
    EXPECT_LE((sp.center - s[i]).norm(), sp.radius + tol) << what << ": support point " << i;
}

TYPED_TEST(BuildTest, ExactlyDegenerateSupportSetsGiveFiniteEnclosingSpheres) {
  using T = TypeParam;
  const double big = std::is_same_v<T, float> ? 1e4 : 1e9;
  for (double o : {0.0, big}) {
    const std::string at = " at offset " + std::to_string(o);
    expect_support_sphere_encloses<T>({{o, o, o}, {o + 1, o, o}, {o + 2, o, o}}, 0, "collinear, middle last" + at);
    expect_support_sphere_encloses<T>({{o + 2, o, o}, {o, o, o}, {o + 1, o, o}}, 0, "collinear, middle first" + at);
    expect_support_sphere_encloses<T>({{o, o, o}, {o + 1, o + 2, o + 3}, {o + 3, o + 6, o + 9}}, 0,
                                      "collinear, diagonal" + at);
    expect_support_sphere_encloses<T>({{o, o, o}, {o, o, o}, {o + 1, o, o}}, 0, "two coinciding" + at);
    expect_support_sphere_encloses<T>({{o, o, o}, {o + 1, o, o}, {o, o + 1, o}, {o + 1, o + 1, o}}, 0,
                                      "square" + at);
    expect_support_sphere_encloses<T>({{o, o, o}, {o + 1, o, o}, {o + 2, o, o}, {o, o, o + 1}}, 0,
                                      "three collinear and one off" + at);
    expect_support_sphere_encloses<T>({{o, o, o}, {o + 4, o, o}, {o, o + 2, o}, {o + 4, o + 2, o}}, 0,
                                      "rectangle" + at);
    expect_support_sphere_encloses<T>({{o, o, o}, {o + 1, o, o}, {o + 2, o, o}, {o + 3, o, o}}, 0,
                                      "four collinear" + at);
  }
}

// Support sets that are collinear or coplanar up to the rounding of their
// coordinates: the closed forms do not divide by zero but would give a huge,
// badly rounded sphere that misses its own support points by far more than
// rounding; such sets take the degenerate-set fallback.
TYPED_TEST(BuildTest, NearlyDegenerateSupportSetsGiveEnclosingSpheres) {
  using T = TypeParam;
  std::mt19937_64 g(99);
  std::uniform_real_distribution<double> u(-1, 1);
  const double big = std::is_same_v<T, float> ? 1e4 : 1e9;
  for (double o : {0.0, big})
    for (int k : {3, 4})
      for (int t = 0; t < 300; ++t) {
        const Eigen::Vector3d a(u(g), u(g), u(g)), d(u(g), u(g), u(g)), e(u(g), u(g), u(g));
        std::vector<P3> pts;
        for (int i = 0; i < k; ++i) {
          const Eigen::Vector3d p = Eigen::Vector3d::Constant(o) + a + u(g) * d + (k == 4 ? u(g) : 0.0) * e;
          pts.push_back({p[0], p[1], p[2]});
        }
        expect_support_sphere_encloses<T>(pts, 8, (k == 3 ? "rounded line" : "rounded plane") +
                                                      std::string(" at offset ") + std::to_string(o) +
                                                      ", trial " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
      }
}

// A point that fails the strict containment test is left out of the support
// set only where rounding may have decided the test: where the rounding of the
// coordinates of the point and of the support points exceeds the pad and the
// point lies within it of the unpadded sphere. Where the pad covers their
// rounding, every failing point is a support point, as the recursion has it,
// also when the sphere itself is huge; so is a point whose squared distance
// overflows.
TYPED_TEST(BuildTest, OnlyFailuresDecidedByRoundingAreLeftToTheGrowth) {
  using T = TypeParam;
  using morvane::bvh::detail::fails_by_rounding;
  using morvane::bvh::detail::sphere_of;
  const T eps = std::numeric_limits<T>::epsilon();
  {
    SCOPED_TRACE("pad above the rounding");
    const Vec3<T> s[1] = {Vec3<T>(0, 2, 3)};
    const Sphere<T> d = sphere_of<T>(Vec3<T>(1, 2, 3), T(1) + pad<T>());
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(T(2) + pad<T>(), 2, 3), s, 1));
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(std::nextafter(T(2) + pad<T>(), T(3)), 2, 3), s, 1));
  }
  {
    SCOPED_TRACE("rounding above the pad");
    const T big = std::is_same_v<T, float> ? T(1e10) : T(1e100);
    const T r = big / 2;
    const Vec3<T> s[2] = {Vec3<T>(0, 0, 0), Vec3<T>(big, 0, 0)};
    const Sphere<T> d = sphere_of<T>(Vec3<T>(r, 0, 0), r + pad<T>());
    EXPECT_TRUE(fails_by_rounding<T>(d, Vec3<T>(-r * eps, 0, 0), s, 2));
    EXPECT_TRUE(fails_by_rounding<T>(d, Vec3<T>(big, 0, 0), s, 2));
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(-r * 64 * eps, 0, 0), s, 2));
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(r, big, 0), s, 2));
  }
  {
    // Two nearly collinear support points of small coordinates on a sphere
    // of radius 3e5, whose own rounding is far above the pad: a point of
    // small coordinates outside it by far more than the pad becomes a
    // support point.
    SCOPED_TRACE("huge sphere through points of small coordinates");
    const T R = T(309330);
    const Vec3<T> s[2] = {Vec3<T>(-100, 0, 0), Vec3<T>(100, 0, 0)};
    const Sphere<T> d = sphere_of<T>(Vec3<T>(0, -R, 0), R + pad<T>());
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(0, T(0.02), 0), s, 2));
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(0, T(1), 0), s, 2));
  }
  {
    SCOPED_TRACE("overflow");
    const T huge = std::numeric_limits<T>::max() / 4;
    const Vec3<T> s[1] = {Vec3<T>(1, 0, 0)};
    const Sphere<T> d = sphere_of<T>(Vec3<T>(1, 0, 0), pad<T>());
    EXPECT_FALSE(fails_by_rounding<T>(d, Vec3<T>(huge, 0, 0), s, 1));
  }
}

TYPED_TEST(BuildTest, WelzlOverAMillionPointsNeedsNoDeepRecursion) {
  using T = TypeParam;
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<P3> pts = {{-1, 0, 0}, {1, 0, 0}};
  for (int i = 0; i < 1000000; ++i) pts.push_back({u(g), u(g), u(g)});
  const ObjVec<T> l = make_list<T>(pts);
  Sphere<T> s;
  bool done = false;
  // One level per point would exhaust the small stack.
  ASSERT_TRUE(fixtures::run_on_small_stack([&] {
    s = welzl_of(l);
    done = true;
  }));
  ASSERT_TRUE(done);
  EXPECT_EQ(s.center, Vec3<T>(0, 0, 0));
  EXPECT_EQ(s.radius, T(1) + pad<T>());
}

// ---------------------------------------------------------------------------
// Construction pieces: extreme points, projection order, selection.

TYPED_TEST(BuildTest, MostSeparatedPointsChoosesTheFarthestAxisPairWithTiesToX) {
  using T = TypeParam;
  struct Case {
    std::string what;
    std::vector<P3> pts;
    P3 a, b;
  };
  const std::vector<Case> cases = {
      {"single entry", {{1, 2, 3}}, {1, 2, 3}, {1, 2, 3}},
      {"spread along y", {{0, 10, 0}, {1, 0, 0}, {2, 9, 0}, {3, 1, 0}}, {1, 0, 0}, {0, 10, 0}},
      {"spread along z", {{0, 0, 5}, {0.2, 0.1, -5}, {1, 0.5, 0}, {0.5, 1, 0}}, {0.2, 0.1, -5}, {0, 0, 5}},
      // y and z pairs equally far apart and farther than the x pair: x is kept.
      {"y ties z above x", {{0, 0, 0}, {5, 0, 0}, {1, 8, 0}, {4, 0, 7}}, {0, 0, 0}, {5, 0, 0}},
      // x and y pairs equally far apart: x is kept.
      {"x ties y", {{0, 0, 0}, {3, 0, 0}, {1, 2, 0}, {1, -1, 0}}, {0, 0, 0}, {3, 0, 0}},
      // equal coordinates: the first entry with the extreme value is kept.
      {"first extreme along x", {{0, 0, 1}, {0, 0, 0}, {4, 0, 0}, {4, 0, 1}}, {0, 0, 1}, {4, 0, 0}},
  };
  for (const Case& c : cases) {
    const ObjVec<T> l = make_list<T>(c.pts);
    const auto e = morvane::bvh::most_separated_points<T>(l.data(), l.data() + l.size());
    EXPECT_EQ(e.a, Vec3<T>(T(c.a[0]), T(c.a[1]), T(c.a[2]))) << c.what;
    EXPECT_EQ(e.b, Vec3<T>(T(c.b[0]), T(c.b[1]), T(c.b[2]))) << c.what;
  }
}

TEST(ProjectionLess, DotProductAddsTheYAndZTermsFirst) {
  // x*dx + (y*dy + z*dz): the y and z terms cancel before x is added. Summed
  // left to right in float, 1 + 1e8 would round to 1e8 and the projection be 0.
  const morvane::bvh::ProjectionLess<float> less{Vec3<float>(1, 1, 1)};
  Obj<float> p, q;
  p.pos = Vec3<float>(1, 1e8f, -1e8f);
  q.pos = Vec3<float>(0.5f, 0, 0);
  EXPECT_TRUE(less(q, p));
  EXPECT_FALSE(less(p, q));
}

#if defined(__GLIBCXX__)
// The construction's selection is its own code so that hierarchies do not
// depend on the standard library; under libstdc++ it must leave exactly the
// order std::nth_element leaves, on every input: ties, NaN projections (which
// compare false both ways) and orders that exhaust the depth budget.

/// Object ids after selecting nth of `l` with both selections (first, second).
template <class T>
std::pair<std::vector<int>, std::vector<int>> both_selections(const ObjVec<T>& l, int nth,
                                                              const morvane::bvh::ProjectionLess<T>& less) {
  ObjVec<T> a = l, b = l;
  const int n = static_cast<int>(l.size());
  morvane::bvh::nth_element_by_projection<T>(a.data(), a.data() + nth, a.data() + n, less);
  std::nth_element(b.data(), b.data() + nth, b.data() + n, less);
  std::pair<std::vector<int>, std::vector<int>> r;
  for (int i = 0; i < n; ++i) r.first.push_back(a[i].idx), r.second.push_back(b[i].idx);
  return r;
}

/// Whether selecting nth of `l` spends the whole depth budget, so that heap
/// selection ends it: the partition rounds replayed with the core's own steps
/// (a budget of 2 floor(log2 n) rounds while more than three entries remain).
template <class T>
bool spends_depth_budget(ObjVec<T> l, int nth, const morvane::bvh::ProjectionLess<T>& less) {
  const auto key = [&less](const Obj<T>& p) { return less.project(p.pos); };
  Obj<T>*first = l.data(), *last = l.data() + l.size(), *at = l.data() + nth;
  if (first == last || at == last) return false;
  int budget = 0;
  for (std::ptrdiff_t n = last - first; n > 1; n >>= 1) ++budget;
  for (budget *= 2; last - first > 3; --budget) {
    if (budget == 0) return true;
    morvane::bvh::detail::move_median_to_first(first, first + 1, first + (last - first) / 2, last - 1, key);
    Obj<T>* cut = morvane::bvh::detail::partition_around_first(first, last, key);
    (cut <= at ? first : last) = cut;
  }
  return false;
}

TYPED_TEST(BuildTest, SelectionEqualsLibstdcxxOnTiesAndOrderedInputs) {
  using T = TypeParam;
  std::mt19937_64 g(77);
  int heap_cases = 0;
  for (int t = 0; t < 3000; ++t) {
    const int n = t < 2000 ? static_cast<int>(g() % 40) : 100 + static_cast<int>(g() % 2000);
    const int levels = 1 + static_cast<int>(g() % 8);  // few levels: many equal projections
    ObjVec<T> l(n);
    for (int i = 0; i < n; ++i) {
      l[i].pos = Vec3<T>(T(g() % levels), T(g() % levels), T(g() % 3));
      l[i].idx = i;
    }
    // adversarial family: sorted, reversed, organ pipe
    if (t % 5 == 1) std::sort(l.begin(), l.end(), [](auto& a, auto& b) { return a.pos[0] < b.pos[0]; });
    if (t % 5 == 2) std::reverse(l.begin(), l.end());
    if (t % 5 == 3)
      for (int i = 0; i < n; ++i) l[i].pos = Vec3<T>(T(std::min(i, n - 1 - i)), 0, 0);
    const morvane::bvh::ProjectionLess<T> less{Vec3<T>(T(1), T(0.5), T(0.25))};
    const int nth = n == 0 ? 0 : static_cast<int>(g() % (n + 1));
    const auto r = both_selections(l, nth, less);
    ASSERT_EQ(r.first, r.second) << "n " << n << " nth " << nth << " trial " << t;
    heap_cases += spends_depth_budget(l, nth, less);
  }
  // The adversarial orders do run the selection out of its depth budget.
  EXPECT_GT(heap_cases, 0);
}

TYPED_TEST(BuildTest, SelectionEqualsLibstdcxxOnEverySmallInputWithTiesAndNaN) {
  using T = TypeParam;
  const morvane::bvh::ProjectionLess<T> along_x{Vec3<T>(1, 0, 0)};
  const T values[4] = {T(0), T(1), T(2), std::numeric_limits<T>::quiet_NaN()};
  for (int n = 0; n <= 8; ++n) {
    int combos = 1;
    for (int i = 0; i < n; ++i) combos *= 4;
    ObjVec<T> l(static_cast<std::size_t>(n));
    for (int c = 0; c < combos; ++c) {
      for (int i = 0, code = c; i < n; ++i, code /= 4) {
        l[i].pos = Vec3<T>(values[code % 4], 0, 0);
        l[i].idx = i;
      }
      for (int nth = 0; nth <= n; ++nth) {
        const auto r = both_selections(l, nth, along_x);
        ASSERT_EQ(r.first, r.second) << "n " << n << " values " << c << " nth " << nth;
      }
    }
  }
}

TYPED_TEST(BuildTest, SelectionEqualsLibstdcxxOnLargeArraysWithNaNAndInfinities) {
  using T = TypeParam;
  std::mt19937_64 g(4242);
  const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  // An infinite coordinate beside an opposite one projects to NaN (inf - inf).
  const morvane::bvh::ProjectionLess<T> less{Vec3<T>(T(1), T(0.5), T(0.25))};
  for (int t = 0; t < 400; ++t) {
    const int n = 4 + static_cast<int>(g() % 3000);
    const int levels = 1 + static_cast<int>(g() % 50);
    const double odd_rate = std::array<double, 4>{0.0, 0.01, 0.3, 1.0}[t % 4];
    ObjVec<T> l(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Vec3<T> p(T(g() % levels), T(g() % levels), T(g() % 3));
      if (std::uniform_real_distribution<double>(0, 1)(g) < odd_rate) {
        const T odd[3] = {nan, inf, -inf};
        p[static_cast<int>(g() % 3)] = odd[g() % 3];
      }
      l[i].pos = p;
      l[i].idx = i;
    }
    if (t % 3 == 1) std::sort(l.begin(), l.end(), [&](auto& a, auto& b) { return less.project(a.pos) < less.project(b.pos); });
    if (t % 3 == 2) std::reverse(l.begin(), l.end());
    const int nth = static_cast<int>(g() % (n + 1));
    const auto r = both_selections(l, nth, less);
    ASSERT_EQ(r.first, r.second) << "n " << n << " nth " << nth << " trial " << t;
  }
}

/// Keys on which libstdc++'s introselect keeps choosing bad pivots (McIlroy's
/// adversary: keys are fixed only as the comparisons demand, always so that
/// the pivot candidate ends up low), so that nth_element of n entries at nth
/// runs out of its depth budget.
std::vector<int> adversarial_keys(int n, int nth) {
  const int gas = n;
  std::vector<int> key(static_cast<std::size_t>(n), gas), order(static_cast<std::size_t>(n));
  int solid = 0, candidate = 0;
  for (int i = 0; i < n; ++i) order[i] = i;
  std::nth_element(order.begin(), order.begin() + nth, order.end(), [&](int x, int y) {
    if (key[x] == gas && key[y] == gas) key[x == candidate ? x : y] = solid++;
    if (key[x] == gas)
      candidate = x;
    else if (key[y] == gas)
      candidate = y;
    return key[x] < key[y];
  });
  for (int& k : key)
    if (k == gas) k = solid++;
  return key;
}

TYPED_TEST(BuildTest, SelectionEqualsLibstdcxxWhereTheDepthBudgetRunsOut) {
  using T = TypeParam;
  const morvane::bvh::ProjectionLess<T> along_x{Vec3<T>(1, 0, 0)};
  for (int n : {16, 50, 64, 255, 1000, 4097})
    for (int nth : {0, 1, n / 3, n / 2, n - 2, n - 1})
      for (bool with_nan : {false, true}) {
        const std::vector<int> key = adversarial_keys(n, nth);
        ObjVec<T> l(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          l[i].pos = Vec3<T>(T(key[i]), 0, 0);
          l[i].idx = i;
        }
        if (with_nan)
          for (int i = 0; i < n; i += 7) l[i].pos[0] = std::numeric_limits<T>::quiet_NaN();
        const auto r = both_selections(l, nth, along_x);
        ASSERT_EQ(r.first, r.second) << "n " << n << " nth " << nth << (with_nan ? " with NaN" : "");
        // The adversary pushes every pivot low: a target in the upper half
        // outlasts the depth budget and is found by heap selection.
        if (!with_nan && n >= 50 && nth >= n / 2) {
          EXPECT_TRUE(spends_depth_budget(l, nth, along_x)) << "n " << n << " nth " << nth;
        }
      }
}
#endif

// ---------------------------------------------------------------------------
// Worked constructions.

// The node over two objects is merged from two spheres P and Q: the one that
// holds the other (P first), else the smallest sphere holding both plus half
// a pad. Its id range is the union of theirs.

template <class T>
Sphere<T> sphere(P3 c, double r, int lb, int ub) {
  Sphere<T> s;
  s.center = Vec3<T>(T(c[0]), T(c[1]), T(c[2]));
  s.radius = T(r);
  s.lb = lb;
  s.ub = ub;
  return s;
}

TYPED_TEST(BuildTest, PairNodeWorkedCases) {
  using T = TypeParam;
  const T p = pad<T>();
  const double tol = 8 * std::numeric_limits<T>::epsilon() * 16;
  struct Case {
    std::string what;
    Sphere<T> P, Q;
    P3 centre;
    double radius;  // before the half pad of a merged sphere
    bool merged;    // false: the result is P or Q as it is
    int lb, ub;
  };
  const std::vector<Case> cases = {
      {"object spheres 2 apart", sphere<T>({0, 0, 0}, p, 0, 0), sphere<T>({2, 0, 0}, p, 1, 1), {1, 0, 0}, 1 + double(p),
       true, 0, 1},
      {"coinciding objects: the first one's sphere", sphere<T>({1.5, -2, 3}, p, 7, 7), sphere<T>({1.5, -2, 3}, p, 3, 3),
       {1.5, -2, 3}, p, false, 3, 7},
      {"objects so close that pad + d rounds to pad: the first one's sphere", sphere<T>({0, 0, 0}, p, 4, 4),
       sphere<T>({double(p) * std::numeric_limits<T>::epsilon() / 8, 0, 0}, p, 9, 9), {0, 0, 0}, p, false, 4, 9},
      {"3-4-5 offset, unequal radii", sphere<T>({1, 2, 3}, 0.5, -3, 7), sphere<T>({4, 6, 3}, 1.5, 5, 9),
       {1 + 0.6 * 3, 2 + 0.8 * 3, 3}, 3.5, true, -3, 9},
      {"far apart, P larger", sphere<T>({0, 0, 0}, 2, 10, 12), sphere<T>({10, 0, 0}, 1, 11, 11), {4.5, 0, 0}, 6.5,
       true, 10, 12},
      {"P holds Q", sphere<T>({0, 0, 0}, 5, 1, 2), sphere<T>({1, 1, 1}, 1, -8, 0), {0, 0, 0}, 5, false, -8, 2},
      {"P holds Q touching inside", sphere<T>({0, 0, 0}, 3, 1, 1), sphere<T>({2, 0, 0}, 1, 2, 2), {0, 0, 0}, 3, false,
       1, 2},
      {"Q holds P", sphere<T>({0, 0, -1}, 0.5, 6, 6), sphere<T>({0, 0, 0}, 4, 3, 5), {0, 0, 0}, 4, false, 3, 6},
      {"Q holds P touching inside", sphere<T>({0, -3, 0}, 1, 6, 6), sphere<T>({0, 0, 0}, 4, 3, 5), {0, 0, 0}, 4,
       false, 3, 6},
      {"equal spheres: P", sphere<T>({1, 2, 3}, 2, 0, 0), sphere<T>({1, 2, 3}, 2, 1, 1), {1, 2, 3}, 2, false, 0, 1},
      {"empty id range on one side", sphere<T>({0, 0, 0}, 1, 2000000000, -2000000000), sphere<T>({4, 0, 0}, 1, 4, 4),
       {2, 0, 0}, 3, true, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sphere<T> s = morvane::bvh::detail::merge_two(c.P, c.Q);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(double(s.center[i]), c.centre[i], tol) << "axis " << i;
    if (c.merged) {
      EXPECT_NEAR(double(s.radius), c.radius + double(p) / 2, tol);
    } else {
      EXPECT_EQ(s.radius, T(c.radius));
      EXPECT_EQ(s.center, Vec3<T>(T(c.centre[0]), T(c.centre[1]), T(c.centre[2])));
    }
    EXPECT_EQ(s.lb, c.lb);
    EXPECT_EQ(s.ub, c.ub);
  }
}

TYPED_TEST(BuildTest, PairNodeWithANonFiniteObjectIsTheOtherObjectsSphere) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  const Sphere<T> finite = sphere<T>({1, 2, 3}, pad<T>(), 5, 5);
  for (const Vec3<T>& odd : {Vec3<T>(nan, 0, 0), Vec3<T>(0, inf, 0), Vec3<T>(0, 0, -inf)}) {
    Sphere<T> other = sphere<T>({0, 0, 0}, pad<T>(), 8, 8);
    other.center = odd;
    for (bool first : {true, false}) {
      const Sphere<T> s = first ? morvane::bvh::detail::merge_two(finite, other)
                                : morvane::bvh::detail::merge_two(other, finite);
      EXPECT_EQ(s.center, finite.center) << odd.transpose() << (first ? " second" : " first");
      EXPECT_EQ(s.radius, finite.radius);
      EXPECT_EQ(s.lb, 5);
      EXPECT_EQ(s.ub, 8);
    }
  }
}

// On random spheres: the node holds both spheres, its centre lies on the
// segment between theirs, and it is no larger than the smallest sphere that
// holds both plus half a pad, nor smaller than either.
TYPED_TEST(BuildTest, PairNodeHoldsBothSpheresTightly) {
  using T = TypeParam;
  std::mt19937_64 g(31);
  std::uniform_real_distribution<double> u(-10, 10), r(0, 3);
  const T half = pad<T>() / 2, slack = 64 * std::numeric_limits<T>::epsilon();
  int held = 0;
  for (int t = 0; t < 20000; ++t) {
    const Sphere<T> P = sphere<T>({u(g), u(g), u(g)}, r(g), 0, 0);
    Sphere<T> Q = sphere<T>({u(g), u(g), u(g)}, r(g), 1, 1);
    if (t % 4 == 0) Q.center = P.center + (Q.center - P.center) * T(0.05);  // often nested
    const Sphere<T> s = morvane::bvh::detail::merge_two(P, Q);
    const T dp = morvane::distance(s.center, P.center), dq = morvane::distance(s.center, Q.center);
    const T d = morvane::distance(P.center, Q.center);
    ASSERT_LE(dp + P.radius, s.radius) << "trial " << t;
    ASSERT_LE(dq + Q.radius, s.radius) << "trial " << t;
    ASSERT_LE(dp + dq, d * (1 + slack) + slack) << "trial " << t;
    ASSERT_GE(s.radius, std::max(P.radius, Q.radius));
    const T tight = std::max({(d + P.radius + Q.radius) / 2, P.radius, Q.radius});
    ASSERT_LE(s.radius, tight * (1 + slack) + half) << "trial " << t;
    held += s.radius == P.radius || s.radius == Q.radius;
  }
  EXPECT_GT(held, 1000);  // the nested cases do occur
}

TYPED_TEST(BuildTest, TwoRows) {
  using T = TypeParam;
  const T p = pad<T>();
  const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>({{0, 0, 0}, {2, 0, 0}}), {}, {});
  ASSERT_EQ(b->nodes.size(), 1u);
  EXPECT_EQ(b->child, (std::vector<int>{1, 2}));
  const Sphere<T>& s = b->nodes[0];
  const T R = (T(2) + (p + p)) * T(0.5);
  EXPECT_EQ(s.radius, R + p / 2);
  EXPECT_NEAR(double(s.radius), 1 + 1.5 * double(p), 4 * std::numeric_limits<T>::epsilon());
  EXPECT_NEAR(double(s.center[0]), 1, 4 * std::numeric_limits<T>::epsilon());
  EXPECT_EQ(s.center[1], T(0));
  EXPECT_EQ(s.center[2], T(0));
  EXPECT_EQ(s.lb, 0);
  EXPECT_EQ(s.ub, 1);
}

TYPED_TEST(BuildTest, TwoIdenticalRowsTakeTheFirstObjectsSmallSphere) {
  using T = TypeParam;
  const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>({{1.5, -2, 3}, {1.5, -2, 3}}), {},
                                                   (morvane::bvh::IdVector(2) << 7, 3).finished());
  ASSERT_EQ(b->nodes.size(), 1u);
  EXPECT_EQ(b->nodes[0].center, Vec3<T>(T(1.5), T(-2), T(3)));
  EXPECT_EQ(b->nodes[0].radius, pad<T>());
  EXPECT_EQ(b->nodes[0].lb, 3);
  EXPECT_EQ(b->nodes[0].ub, 7);
  EXPECT_EQ(ids_of(*b), (std::vector<int>{7, 3}));
}

TYPED_TEST(BuildTest, ThreeRowsOnALine) {
  using T = TypeParam;
  const T p = pad<T>();
  const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), {}, {});
  EXPECT_EQ(b->child, (std::vector<int>{2, 3, 0, 4}));
  ASSERT_EQ(b->nodes.size(), 2u);
  EXPECT_NEAR(double(b->nodes[0].center[0]), 0.5, 4 * std::numeric_limits<T>::epsilon());
  EXPECT_EQ(b->nodes[0].radius, (T(1) + (p + p)) * T(0.5) + p / 2);
  EXPECT_EQ(b->nodes[0].lb, 0);
  EXPECT_EQ(b->nodes[0].ub, 1);
  EXPECT_EQ(b->nodes[1].center, Vec3<T>(1, 0, 0));
  EXPECT_EQ(b->nodes[1].radius, T(1) + p);
  EXPECT_EQ(b->nodes[1].lb, 0);
  EXPECT_EQ(b->nodes[1].ub, 2);
}

TYPED_TEST(BuildTest, FourRowsInOrderAndReversed) {
  using T = TypeParam;
  const T p = pad<T>();
  {
    const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}),
                                                     {}, {});
    EXPECT_EQ(positions(*b), (std::vector<P3>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
    EXPECT_EQ(b->child, (std::vector<int>{3, 4, 5, 6, 0, 1}));
    EXPECT_EQ(b->nodes.back().center, Vec3<T>(T(1.5), 0, 0));
    EXPECT_EQ(b->nodes.back().radius, T(1.5) + p);
  }
  {
    // Same halves, but the selection leaves the objects as x = 1, 0, 2, 3.
    const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>({{3, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 0, 0}}),
                                                     {}, {});
    EXPECT_EQ(positions(*b), (std::vector<P3>{{1, 0, 0}, {0, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
    EXPECT_EQ(ids_of(*b), (std::vector<int>{2, 3, 1, 0}));
    EXPECT_EQ(b->child, (std::vector<int>{3, 4, 5, 6, 0, 1}));
    EXPECT_EQ(b->nodes.back().center, Vec3<T>(T(1.5), 0, 0));
    EXPECT_EQ(b->nodes.back().radius, T(1.5) + p);
    EXPECT_EQ(b->nodes[0].lb, 2);
    EXPECT_EQ(b->nodes[0].ub, 3);
    EXPECT_EQ(b->nodes[1].lb, 0);
    EXPECT_EQ(b->nodes[1].ub, 1);
  }
}

TYPED_TEST(BuildTest, SplitFollowsTheChosenAxisPair) {
  using T = TypeParam;
  auto halves = [](const std::vector<P3>& pts) {
    const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>(pts), {}, {});
    std::vector<int> ids = ids_of(*b);
    std::sort(ids.begin(), ids.begin() + 2);
    std::sort(ids.begin() + 2, ids.end());
    return ids;
  };
  // Spread mainly along y, x order reversed against y: split along the y pair.
  EXPECT_EQ(halves({{0, 10, 0}, {1, 0, 0}, {2, 9, 0}, {3, 1, 0}}), (std::vector<int>{1, 3, 0, 2}));
  // y and z pairs equally far apart and farther than x: the x pair is used
  // (by y the halves would be {0, 3} and {1, 2}).
  EXPECT_EQ(halves({{0, 0, 0}, {5, 0, 0}, {1, 8, 0}, {4, 0, 7}}), (std::vector<int>{0, 2, 1, 3}));
}

TYPED_TEST(BuildTest, KeepMaskAndIds) {
  using T = TypeParam;
  {
    const auto b = morvane::bvh::build_sphere_bvh<T>(
        coords_of<T>({{0, 0, 0}, {5, 5, 5}, {1, 0, 0}}), (morvane::bvh::KeepMask(3) << true, false, true).finished(),
        (morvane::bvh::IdVector(3) << 10, 20, 30).finished());
    EXPECT_EQ(ids_of(*b), (std::vector<int>{10, 30}));
    EXPECT_EQ(positions(*b), (std::vector<P3>{{0, 0, 0}, {1, 0, 0}}));
    ASSERT_EQ(b->nodes.size(), 1u);
    EXPECT_EQ(b->nodes[0].lb, 10);
    EXPECT_EQ(b->nodes[0].ub, 30);
  }
  {
    // Without ids, dropped rows leave gaps in the row numbers.
    const auto b = morvane::bvh::build_sphere_bvh<T>(
        coords_of<T>({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}),
        (morvane::bvh::KeepMask(5) << true, false, true, true, true).finished(), {});
    std::vector<int> ids = ids_of(*b);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(tree_fault(*b), "");
    EXPECT_EQ(b->nodes.back().lb, 0);
    EXPECT_EQ(b->nodes.back().ub, 4);
  }
  for (int rows : {0, 4}) {
    const morvane::bvh::KeepMask none = morvane::bvh::KeepMask::Constant(rows, false);
    std::vector<P3> pts(static_cast<std::size_t>(rows), P3{1, 2, 3});
    const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>(pts), rows ? none : morvane::bvh::KeepMask(), {});
    EXPECT_TRUE(b->objs.empty() && b->nodes.empty() && b->child.empty());
    EXPECT_EQ(b->root(), -1);
  }
  {
    const auto b = morvane::bvh::build_sphere_bvh<T>(coords_of<T>({{1, 2, 3}, {4, 5, 6}}),
                                                     (morvane::bvh::KeepMask(2) << false, true).finished(),
                                                     (morvane::bvh::IdVector(2) << -8, -9).finished());
    ASSERT_EQ(b->objs.size(), 1u);
    EXPECT_TRUE(b->nodes.empty() && b->child.empty());
    EXPECT_EQ(b->objs[0].idx, -9);
    EXPECT_EQ(b->objs[0].pos, Vec3<T>(4, 5, 6));
  }
}

// ---------------------------------------------------------------------------
// Invariants of built trees.

struct CloudCase {
  Cloud cloud;
  bool scrambled;
};

TYPED_TEST(BuildTest, BuiltTreesKeepEveryInvariant) {
  using T = TypeParam;
  const bool fl = std::is_same_v<T, float>;
  const double big = fl ? 1e4 : 1e9;
  std::vector<CloudCase> cases;
  for (Shape s : {Shape::Ball, Shape::Cube, Shape::Copies, Shape::Line, Shape::Plane, Shape::Circle, Shape::Grid,
                  Shape::Sphere})
    for (int n : {2, 3, 4, 5, 7, 16, 33, 100, 301, 2000})
      for (double off : {0.0, big})
        for (double spread : {1.0, 0.01}) cases.push_back({{s, n, off, spread}, (n % 2) == 1});
  int grown_offset = 0;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const CloudCase& cc = cases[c];
    const std::vector<P3> pts = make_cloud(cc.cloud, 1000 + c);
    const ObjVec<T> l = make_list<T>(pts, cc.scrambled ? scrambled_ids(cc.cloud.n, c) : std::vector<int>{});
    const SphereBVH<T> b(l);
    std::ostringstream what;
    what << "shape " << int(cc.cloud.shape) << " n " << cc.cloud.n << " offset " << cc.cloud.offset << " spread "
         << cc.cloud.spread;
    ASSERT_EQ(tree_fault(b), "") << what.str();
    int grown = 0;
    ASSERT_EQ(sphere_fault(b, grown), "") << what.str();
    if (cc.cloud.offset != 0) grown_offset += grown;
    if (cc.cloud.offset == 0) {
      EXPECT_EQ(oversize_fault(b), "") << what.str();
    }
    // The objects are a permutation of the list.
    std::vector<std::pair<int, std::array<T, 3>>> got, want;
    for (const auto& o : b.objs) got.push_back({o.idx, {o.pos[0], o.pos[1], o.pos[2]}});
    for (const auto& o : l) want.push_back({o.idx, {o.pos[0], o.pos[1], o.pos[2]}});
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << what.str();
  }
  // Rounding at coordinates large against the pad leaves some formed spheres
  // short of an object: the clouds above do exercise the growth.
  EXPECT_GT(grown_offset, 0);
}

// Large runs take their Welzl spheres from a scan that passes over whole
// subtrees lying well inside the current sphere; the spheres must still be the
// point-by-point ones, bit for bit.
TYPED_TEST(BuildTest, LargeRunsGetThePointByPointWelzlSpheres) {
  using T = TypeParam;
  const double big = std::is_same_v<T, float> ? 1e4 : 1e9;
  int c = 0;
  // Points on a circle or a sphere: the scans pass over subtrees by their
  // lens with the sphere proven one level up.
  for (Shape sh : {Shape::Ball, Shape::Line, Shape::Circle, Shape::Sphere})
    for (double off : {0.0, big}) {
      const std::vector<P3> pts = make_cloud({sh, 4000, off, 1.0}, 77 + c++);
      const SphereBVH<T> b(make_list<T>(pts, {}));
      int grown = 0;
      ASSERT_EQ(sphere_fault(b, grown), "") << "shape " << int(sh) << " offset " << off;
    }
}

TYPED_TEST(BuildTest, NonFiniteCoordinatesStillGiveAValidTree) {
  using T = TypeParam;
  std::vector<P3> pts = make_cloud({Shape::Cube, 40, 0, 1}, 3);
  pts[3] = {NAN, 0, 0};
  pts[17] = {1, NAN, NAN};
  pts[25] = {INFINITY, 0, 0};
  const SphereBVH<T> b(make_list<T>(pts));
  Runs r;
  EXPECT_EQ(structure_fault(b, r), "");
  EXPECT_EQ(b.nodes.back().lb, 0);
  EXPECT_EQ(b.nodes.back().ub, 39);
}

// A run with NaN or infinite coordinates can still get a finite Welzl sphere
// (a non-finite point fails every containment test and is dropped again once
// four support points are fixed), so subtrees holding such points must never be
// passed over: every node sphere stays the point-by-point one, grown as built.
TYPED_TEST(BuildTest, LargeRunsWithNonFiniteCoordinatesGetThePointByPointWelzlSpheres) {
  using T = TypeParam;
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<P3> pts = make_cloud({Shape::Ball, 3000, 0, 1}, 500 + trial);
    std::mt19937_64 g(trial);
    for (int j = 0; j < 6; ++j) {
      P3& p = pts[g() % pts.size()];
      p[g() % 3] = (j % 2) ? NAN : (j % 4 == 0 ? INFINITY : -INFINITY);
    }
    const SphereBVH<T> b(make_list<T>(pts));
    Runs r;
    ASSERT_EQ(structure_fault(b, r), "");
    for (std::size_t k = 0; k < b.nodes.size(); ++k) {
      const int lo = r.obj_first[k], hi = r.obj_last[k];
      if (hi - lo < 3) continue;
      Vec3<T> support[4];
      Sphere<T> e = morvane::bvh::welzl_sphere<T>(b.objs.data() + lo, hi - lo, support, 0);
      morvane::bvh::detail::grow_to_enclose(e, b.objs.data() + lo, b.objs.data() + hi);
      ASSERT_TRUE(same_bits(b.nodes[k].center, e.center) && bits(b.nodes[k].radius) == bits(e.radius))
          << "trial " << trial << " node " << k << " over " << hi - lo << " objects";
    }
  }
}

TYPED_TEST(BuildTest, ConstructionIsDeterministic) {
  using T = TypeParam;
  const ObjVec<T> l = make_list<T>(make_cloud({Shape::Ball, 5000, 0, 3}, 8), scrambled_ids(5000, 8));
  const SphereBVH<T> a(l), b(l);
  EXPECT_EQ(a.child, b.child);
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t k = 0; k < a.nodes.size(); ++k) {
    ASSERT_TRUE(same_bits(a.nodes[k].center, b.nodes[k].center)) << k;
    ASSERT_EQ(bits(a.nodes[k].radius), bits(b.nodes[k].radius)) << k;
    ASSERT_EQ(a.nodes[k].lb, b.nodes[k].lb);
    ASSERT_EQ(a.nodes[k].ub, b.nodes[k].ub);
  }
  ASSERT_EQ(a.objs.size(), b.objs.size());
  for (std::size_t i = 0; i < a.objs.size(); ++i) {
    ASSERT_TRUE(same_bits(a.objs[i].pos, b.objs[i].pos));
    ASSERT_EQ(a.objs[i].idx, b.objs[i].idx);
  }
}

// 200,000 points; fewer under the sanitizers, where the build is far slower
// (any size beyond a few thousand exhausts the small stack if the depth grows
// with the point count).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLargeBuild = 50000;
#else
constexpr int kLargeBuild = 200000;
#endif

TYPED_TEST(BuildTest, LargeBuildOnASmallStack) {
  using T = TypeParam;
  const ObjVec<T> list = make_list<T>(make_cloud({Shape::Ball, kLargeBuild, 0, 10}, 21));
  std::unique_ptr<SphereBVH<T>> bvh;
  ASSERT_TRUE(fixtures::run_on_small_stack([&] { bvh = std::make_unique<SphereBVH<T>>(list); }));
  ASSERT_TRUE(bvh);
  EXPECT_EQ(bvh->objs.size(), std::size_t(kLargeBuild));
  EXPECT_EQ(tree_fault(*bvh), "");
  EXPECT_EQ(bvh->nodes.back().lb, 0);
  EXPECT_EQ(bvh->nodes.back().ub, kLargeBuild - 1);
}

}  // namespace
