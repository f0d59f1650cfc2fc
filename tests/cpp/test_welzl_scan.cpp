// The Welzl scan over built subtrees (welzl_scan.hpp): the lens test where its
// bound is tight, and the scan's results and proofs against welzl_sphere on
// the clouds where the lens passes over subtrees (points on spheres and
// circles, also far from the origin, where rounding decides tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "morvane/bvh/build.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/welzl.hpp"
#include "morvane/bvh/welzl_scan.hpp"

namespace {

using morvane::Vec3;
using morvane::bvh::SphereBVH;
using morvane::geom::Sphere;
namespace detail = morvane::bvh::detail;
template <class T> using Obj = Eigen::PtIdx<T>;
using L3 = Eigen::Matrix<long double, 3, 1>;

template <class T>
class WelzlScanTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(WelzlScanTest, Scalars);

template <class T>
L3 wide(const Vec3<T>& v) {
  return v.template cast<long double>();
}

template <class T>
bool passes(const Vec3<T>& center, T radius, const Vec3<T>& p) {
  return radius * radius > (center - p).squaredNorm();
}

// The lens test says that every point lying in the proven sphere A (it passed
// A's strict test as computed) and in a node sphere (m, s) passes the strict
// test of the current sphere d. Its bound is reached by a point p on A's
// boundary with m = p + s a/|a| (a = d.center - A.center): for each such
// configuration d's radius is set within a few units of rounding of p's
// distance, and p, the tight witness, must pass d's test whenever the lens
// test says so. The relative margins and the factor 2 of the node term are
// what keeps the answer true here.
TYPED_TEST(WelzlScanTest, LensTestHoldsWherePointsMakeItsBoundTight) {
  using T = TypeParam;
  const long double eps = std::numeric_limits<T>::epsilon();
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(-1, 1), unit(0, 1);
  std::normal_distribution<double> n01;
  auto direction = [&] {
    const Eigen::Vector3d v(n01(g), n01(g), n01(g));
    return L3(v.normalized().cast<long double>());
  };
  int insides = 0, wrong = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    const double offset = trial % 3 == 0 ? 0.0 : trial % 3 == 1 ? 10.0 : 1000.0;
    const Vec3<T> ca = (Eigen::Vector3d(u(g), u(g), u(g)) * offset).cast<T>();
    const T ra = T(std::exp(std::log(1.0) + unit(g) * std::log(100.0)));
    // |a| from 1e-4 to 1 times rA, s from 1e-7 to 1e-1 times rA.
    const L3 adir = direction();
    const long double alen = ra * std::pow(10.0L, -4.0L * unit(g));
    const Vec3<T> c = (wide(ca) + adir * alen).template cast<T>();
    const L3 a = wide(c) - wide(ca);
    if (!(a.squaredNorm() > 0)) continue;
    const L3 ahat = a.normalized();
    // p on A's boundary, moved inside until it passes A's test as computed.
    L3 dir = direction();
    if (dir.dot(ahat) > 0) dir = -dir;  // the side of A away from d's centre
    Vec3<T> p = (wide(ca) + dir * (long double)ra).template cast<T>();
    for (int i = 0; i < 8 && !passes(ca, ra, p); ++i)
      p = (wide(ca) + dir * ((long double)ra * (1 - (i + 1) * eps))).template cast<T>();
    if (!passes(ca, ra, p)) continue;
    T s = T(ra * std::pow(10.0L, -1.0L - 6.0L * unit(g)));
    const Vec3<T> m = (wide(p) + ahat * (long double)s).template cast<T>();
    for (int i = 0; i < 8 && !((m - p).norm() <= s); ++i) s = std::nextafter(s, T(INFINITY));
    if (!((m - p).norm() <= s)) continue;
    // d's squared radius within 8 units of rounding of the bound's terms
    // around p's squared distance, or up to 256 units above it, where the
    // test's margins let it say "inside".
    const long double dist2 = (wide(c) - wide(p)).squaredNorm();
    const long double size = (long double)ra * ra + 2 * a.squaredNorm() + (wide(m) - wide(ca)).squaredNorm();
    const double t = trial % 2 ? 256 * unit(g) : 8 * (2 * unit(g) - 1);
    const T r = T(std::sqrt(std::max(0.0L, dist2 + t * eps * size)));
    const detail::ProvenSphere<T> A{ca, ra, -1};
    detail::LensTest<T> lens;
    lens.set(A, c, r);
    if (!lens.inside(m, s)) continue;
    ++insides;
    if (!passes(c, r, p)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << insides << " inside answers";
  // The configurations do reach the test's answer "inside".
  EXPECT_GT(insides, 1000);
}

/// The object run [first, last) of every node of a built hierarchy.
template <class T>
void node_runs(const SphereBVH<T>& b, std::vector<std::int32_t>& first, std::vector<std::int32_t>& last) {
  const std::int32_t nn = static_cast<std::int32_t>(b.nodes.size());
  first.assign(nn, 0);
  last.assign(nn, 0);
  for (std::int32_t k = 0; k < nn; ++k) {
    std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = -1;
    for (int j = 0; j < 2; ++j) {
      const std::int32_t c = b.child[2 * k + j];
      lo = std::min(lo, c < nn ? first[c] : c - nn);
      hi = std::max(hi, c < nn ? last[c] : c - nn + 1);
    }
    first[k] = lo;
    last[k] = hi;
  }
}

/// The scan records of a built hierarchy, and its object runs.
template <class T>
detail::ScanTree<T, Obj<T>> scan_tree(const SphereBVH<T>& b, std::vector<std::int32_t>& first,
                                      std::vector<std::int32_t>& last, std::vector<detail::ScanNode<T>>& scan) {
  node_runs(b, first, last);
  const std::int32_t nn = static_cast<std::int32_t>(b.nodes.size());
  scan.clear();
  for (std::int32_t k = 0; k < nn; ++k)
    scan.push_back({b.nodes[k].center, b.nodes[k].radius, first[k], last[k], {b.child[2 * k], b.child[2 * k + 1]}});
  return {b.objs.data(), scan.data(), nn};
}

enum class Kind { Sphere, Circle, NoisyCircle };

/// Points on a unit sphere or circle (in a tilted plane), scaled by `scale`
/// and moved by `offset` along every axis.
template <class T>
std::vector<Obj<T>> cloud(Kind kind, int n, double scale, double offset, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> n01;
  std::uniform_real_distribution<double> u(-1, 1);
  const Eigen::Vector3d e1 = Eigen::Vector3d(1, 2, 3).normalized();
  const Eigen::Vector3d e2 = e1.cross(Eigen::Vector3d(0, 0, 1)).normalized();
  std::vector<Obj<T>> out(n);
  for (int i = 0; i < n; ++i) {
    Eigen::Vector3d v;
    if (kind == Kind::Sphere) {
      v = Eigen::Vector3d(n01(g), n01(g), n01(g)).normalized();
    } else {
      const double t = M_PI * u(g);
      v = std::cos(t) * e1 + std::sin(t) * e2;
      if (kind == Kind::NoisyCircle) v *= 1 + 1e-4 * u(g);
    }
    out[i].pos = (v * scale + Eigen::Vector3d::Constant(offset)).cast<T>();
    out[i].idx = i;
  }
  return out;
}

/// The scan over each node of b with more than kPlainWelzlRun objects, with
/// k = 0 to 3 support points fixed (the node's first objects, by stride): its
/// sphere must be welzl_sphere's, bit for bit, taken up at the left child's
/// end or not, and where it says it passed every finite object of the run,
/// each must pass the strict test of its sphere.
template <class T>
std::string scan_fault(const SphereBVH<T>& b) {
  std::vector<std::int32_t> first, last;
  std::vector<detail::ScanNode<T>> scan;
  const detail::ScanTree<T, Obj<T>> tree = scan_tree(b, first, last, scan);
  const std::int32_t nn = tree.top;
  const Obj<T>* E = b.objs.data();
  std::ostringstream f;
  for (std::int32_t node = 0; node < nn; ++node) {
    const std::int32_t lo = first[node], hi = last[node], n = hi - lo;
    if (n <= detail::kPlainWelzlRun) continue;
    const std::int32_t left = b.child[2 * node], right = b.child[2 * node + 1];
    const std::int32_t mid = last[left];
    Vec3<T> s1[4], s2[4];
    const Sphere<T> prefix = morvane::bvh::welzl_sphere<T>(E + lo, mid - lo, s1, 0);
    const Sphere<T> want = morvane::bvh::welzl_sphere<T>(E + lo, n, s1, 0);
    for (const Sphere<T>& got : {morvane::bvh::welzl_sphere_of_subtrees<T>(tree, left, right, lo, mid, hi, nullptr),
                                 morvane::bvh::welzl_sphere_of_subtrees<T>(tree, left, right, lo, mid, hi, &prefix)})
      if (got.center != want.center || !(got.radius == want.radius))
        return (f << "node " << node << ": scan sphere differs", f.str());
    const std::int32_t roots[2] = {left, right};
    for (int k = 1; k <= 3; ++k) {
      for (int i = 0; i < k; ++i) s1[i] = s2[i] = E[lo + i * (n / 3)].pos;
      const detail::Scan<T, Obj<T>> sc{tree, roots, 2, lo, s2};
      const detail::ScanResult<T> got = detail::scan_level<T, Obj<T>>(sc, n, k, nullptr);
      const Sphere<T> w = morvane::bvh::welzl_sphere<T>(E + lo, n, s1, k);
      if (got.d.center != w.center || !(got.d.radius == w.radius))
        return (f << "node " << node << ", " << k << " support points: scan sphere differs", f.str());
      if (got.proven)
        for (std::int32_t i = lo; i < hi; ++i)
          if (detail::all_finite(E[i].pos) && !passes(got.d.center, got.d.radius, E[i].pos))
            return (f << "node " << node << ", " << k << " support points: proven, but object " << i
                      << " fails the test",
                    f.str());
    }
  }
  return "";
}

// Points on spheres and circles lie close to the proven spheres, where the
// lens passes over subtrees whose node spheres stick out of the current
// sphere; far from the origin rounding decides some tests and leaves points
// out of the support set.
TYPED_TEST(WelzlScanTest, ScansEqualTheWelzlSphereAndProveOnlyWhatHolds) {
  using T = TypeParam;
  const double far = std::is_same_v<T, float> ? 3e3 : 3e8;
  int c = 0;
  for (Kind kind : {Kind::Sphere, Kind::Circle, Kind::NoisyCircle})
    for (double offset : {0.0, far}) {
      const std::vector<Obj<T>> pts = cloud<T>(kind, 1500, 1.0, offset, 40 + c++);
      const SphereBVH<T> b(morvane::bvh::ObjVec<T>(pts.begin(), pts.end()));
      EXPECT_EQ(scan_fault(b), "") << "kind " << int(kind) << " offset " << offset;
    }
}

// A proven sphere vouches for every object of the prefix but the one at
// `skip`, the support point added last, which may lie outside it. Here the
// lens passes over every subtree (the proven sphere lies deep inside the
// current one) and the skipped object lies outside both: the scan must still
// visit its subtree and make it a support point.
TYPED_TEST(WelzlScanTest, TheLensNeverPassesOverTheSubtreeOfTheSkippedObject) {
  using T = TypeParam;
  std::mt19937_64 g(3);
  std::normal_distribution<double> n01;
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Obj<T>> pts(100);
  for (int i = 0; i < 100; ++i) {
    pts[i].pos = (Eigen::Vector3d(n01(g), n01(g), n01(g)).normalized() * 0.85 * unit(g)).cast<T>();
    pts[i].idx = i;
  }
  for (int x = 0; x < 100; x += 7) {
    std::vector<Obj<T>> l = pts;
    l[x].pos = Vec3<T>(0, T(1.5), 0);
    const SphereBVH<T> b(morvane::bvh::ObjVec<T>(l.begin(), l.end()));
    std::vector<std::int32_t> first, last;
    std::vector<detail::ScanNode<T>> scan;
    const detail::ScanTree<T, Obj<T>> tree = scan_tree(b, first, last, scan);
    std::int32_t skip = 0;
    while (b.objs[skip].idx != x) ++skip;
    const std::int32_t root = tree.top - 1;
    const std::int32_t roots[2] = {b.child[2 * root], b.child[2 * root + 1]};
    Vec3<T> s1[4] = {Vec3<T>(-1, 0, 0), Vec3<T>(1, 0, 0)}, s2[4] = {s1[0], s1[1]};
    const detail::ProvenSphere<T> outer{Vec3<T>::Zero(), T(0.9), skip};
    const detail::Scan<T, Obj<T>> sc{tree, roots, 2, 0, s2};
    const detail::ScanResult<T> got = detail::scan_level<T, Obj<T>>(sc, 100, 2, &outer);
    const Sphere<T> want = morvane::bvh::welzl_sphere<T>(b.objs.data(), 100, s1, 2);
    ASSERT_GT(want.radius, T(1.05));
    EXPECT_TRUE(got.d.center == want.center && got.d.radius == want.radius) << "skipped object " << x;
  }
}

// The bounding-volume functor is the Welzl sphere of the range with the
// range's id span; an empty range keeps the empty span.
TYPED_TEST(WelzlScanTest, TheBoundingSphereFunctorIsTheWelzlSphereWithTheIdSpan) {
  using T = TypeParam;
  const morvane::bvh::WelzlBoundingSphere<T, true> bound;
  const std::vector<Obj<T>> pts = cloud<T>(Kind::Sphere, 200, 3.0, 1.0, 9);
  std::vector<Obj<T>> l = pts;
  for (std::size_t i = 0; i < l.size(); ++i) l[i].idx = static_cast<int>(i * 37 % 101) - 50;
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(3), l.size()}) {
    const Sphere<T> s = bound(l.data(), l.data() + n);
    Vec3<T> support[4];
    const Sphere<T> w = morvane::bvh::welzl_sphere<T>(l.data(), static_cast<std::int64_t>(n), support, 0);
    EXPECT_TRUE(s.center == w.center && s.radius == w.radius) << n;
    int lb = 2000000000, ub = -2000000000;
    for (std::size_t i = 0; i < n; ++i) lb = std::min(lb, l[i].idx), ub = std::max(ub, l[i].idx);
    EXPECT_EQ(s.lb, lb) << n;
    EXPECT_EQ(s.ub, ub) << n;
  }
  EXPECT_EQ(bound(l.data(), l.data() + 1).radius, morvane::bvh::bvh_pad<T>());
}

}  // namespace
