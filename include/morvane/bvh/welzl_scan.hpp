// The Welzl sphere of a run of the build array whose subtrees are already
// built, at a fraction of the containment tests of welzl_sphere: the scans pass
// over whole subtrees whose objects certainly pass the test. The one entry
// point, welzl_sphere_of_subtrees, returns welzl_sphere's sphere bit for bit.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

#include "morvane/bvh/welzl.hpp"
#include "morvane/geom/sphere.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

namespace detail {

/// What the Welzl scans read of a node built so far, in one record: its
/// sphere as stored (enclosing its finite objects as computed), its object run
/// [run_lo, run_hi) of build-array positions and its two child codes.
template <class T>
struct ScanNode {
  Vec3<T> center;
  T radius;
  std::int32_t run_lo, run_hi;
  std::int32_t child[2];
};

/// The built part of a hierarchy as the scans read it: the build array E in
/// its current order, the scan records of the nodes built so far (by node
/// index) and the final node count `top`; the code of the object at
/// build-array position i is top + i.
template <class T, class Object>
struct ScanTree {
  const Object* E;
  const ScanNode<T>* nodes;
  std::int32_t top;
};

/// Runs of at most this many objects are scanned point by point: a short
/// prefix costs less to test point by point than to walk as subtrees.
inline constexpr std::int32_t kPlainWelzlRun = 64;

/// Inside the walk over subtrees, a subtree of at most this many objects that
/// cannot be passed over is scanned object by object.
inline constexpr std::int32_t kLinearScanRun = 16;

/// Room for the codes of one depth-first walk over subtrees: the halving
/// split keeps every tree at most 31 levels deep (2^30 objects at most), and
/// each step of the walk replaces one code by at most two, so the stack never
/// holds more than the roots plus one code per level.
inline constexpr int kScanStack = 72;

/// What a Welzl scan proved about the prefix it was handed: every finite
/// object of [lo, lo + n), except the one at position `skip`, passed the strict
/// containment test of the sphere (center, radius) as computed (or was passed
/// over as certainly passing it). A scan one level deeper over that prefix,
/// with one support point more, then knows each such object to lie both in
/// this sphere and in its subtree's node sphere, and passes over a subtree
/// when that lens lies inside its own current sphere (LensTest).
template <class T>
struct ProvenSphere {
  Vec3<T> center;
  T radius;
  std::int32_t skip;  // build-array position not covered, or -1
};

/// The lens test of one scan, set up for its current sphere d against the
/// proven sphere A of the level above: with a = d.center - A.center, every
/// point p within A's radius of A.center and within s of m satisfies
///   |d.center - p|^2 = |A.center - p|^2 + |a|^2 - 2 a.(p - A.center)
///                   <= rA^2 + |a|^2 - 2 a.(m - A.center) + 2 |a| s.
/// The bound is tight where the prefix lies close to A's boundary, as points
/// sampled on a common sphere or circle do, where node spheres stick out of
/// the current sphere though all their points lie inside it.
template <class T>
struct LensTest {
  Vec3<T> a_center = Vec3<T>::Zero(), a = Vec3<T>::Zero();
  T ra2 = T(0), a2 = T(0), alen = T(0), rb2 = T(0);

  void set(const ProvenSphere<T>& A, const Vec3<T> center, const T radius) {
    constexpr T eps = std::numeric_limits<T>::epsilon();
    a_center = A.center;
    a = center - A.center;
    a2 = a.squaredNorm();
    alen = std::sqrt(a2);
    // A point passed A's test when fl(|A.center - p|^2) < fl(rA * rA); its
    // exact squared distance is then below fl(rA * rA) (1 + 16 eps).
    ra2 = A.radius * A.radius * (T(1) + T(16) * eps);
    // A point passes d's test when its exact squared distance stays below
    // fl(r * r) (1 - 16 eps): its computed one is then below fl(r * r).
    rb2 = radius * radius * (T(1) - T(16) * eps);
  }

  /// True when every finite object of the subtree with node sphere (m, s),
  /// all of which lie in A, certainly passes the strict containment test of
  /// d. The bound is formed in T; its rounding is covered by a relative
  /// margin on the sum of the magnitudes of its terms and an absolute one of
  /// the smallest normal T (underflow). NaN or overflow anywhere makes the
  /// test false.
  bool inside(const Vec3<T>& m, T s) const {
    constexpr T eps = std::numeric_limits<T>::epsilon();
    const Vec3<T> v = m - a_center;
    const T sa = T(2) * alen * (s * (T(1) + T(64) * eps));
    const T bound = ra2 + a2 - T(2) * a.dot(v) + sa;
    const T size = ra2 + T(2) * a2 + v.squaredNorm() + sa;
    return rb2 > bound + T(64) * eps * size + std::numeric_limits<T>::min();
  }
};

/// Result of one level of a scan: its sphere, and whether that sphere passed
/// every finite object of the scanned prefix (no support point was added and
/// no object failed the test only by rounding), so that it may serve as the
/// proven sphere of the next deeper level.
template <class T>
struct ScanResult {
  geom::Sphere<T> d;
  bool proven;
};

/// What stays the same at every level of one scan: the built tree, the
/// subtrees `roots` whose run starts at build-array position lo, and the
/// support array (support[0..k) fixed at level k).
template <class T, class Object>
struct Scan {
  ScanTree<T, Object> tree;
  const std::int32_t* roots;
  int nroots;
  std::int32_t lo;
  Vec3<T>* support;
};

template <class T, class Object>
ScanResult<T> scan_from(const Scan<T, Object>& sc, std::int32_t n, int k, geom::Sphere<T> d, std::int32_t from,
                        const ProvenSphere<T>* outer);

/// One level of the scan, over positions [lo, lo + n) with k support points
/// fixed, from its trivial sphere; the sphere of four support points is
/// returned as it is, unproven.
template <class T, class Object>
ScanResult<T> scan_level(const Scan<T, Object>& sc, std::int32_t n, int k, const ProvenSphere<T>* outer) {
  const geom::Sphere<T> d = trivial_sphere(sc.support, k);
  if (k == 4) return {d, false};
  return scan_from(sc, n, k, d, sc.lo, outer);
}

/// The walk of scan_from over runs longer than kPlainWelzlRun, with the lens
/// test (WithLens, outer not null) or without it.
template <bool WithLens, class T, class Object>
ScanResult<T> scan_walk_from(const Scan<T, Object>& sc, std::int32_t n, int k, geom::Sphere<T> d, std::int32_t from,
                             const ProvenSphere<T>* outer) {
  const Object* E = sc.tree.E;
  const ScanNode<T>* S = sc.tree.nodes;
  const std::int32_t top = sc.tree.top;
  const std::int32_t lo = sc.lo, end = lo + n;
  Vec3<T>* support = sc.support;
  const T shrink = T(1) - T(128) * std::numeric_limits<T>::epsilon();
  // Whether d has passed every finite object of [lo, i) but the one at
  // `proven.skip`, i being the scan's position: true from the start only
  // when the scan starts at lo.
  bool holds = from == lo;
  bool changed = false;
  ProvenSphere<T> proven{Vec3<T>::Zero(), T(0), -1};
  LensTest<T> lens;
  if (WithLens) lens.set(*outer, d.center, d.radius);
  // The object at pos failed the strict test of d: if it becomes support
  // point k, the deeper level scans the prefix [lo, pos) of the same
  // subtrees, helped along by what this level has proven about that prefix.
  auto failed = [&](std::int32_t pos) {
    const Vec3<T>& p = E[pos].pos;
    const Outside what = classify_outside(d, p, support, k);
    if (what == Outside::kNotFinite) return;
    if (what == Outside::kByRounding) {
      holds = false;
      return;
    }
    support[k] = p;
    if (holds) proven = ProvenSphere<T>{d.center, d.radius, proven.skip};
    const ScanResult<T> deeper = scan_level<T, Object>(sc, pos - lo, k + 1, holds ? &proven : nullptr);
    d = deeper.d;
    holds = deeper.proven;
    proven.skip = pos;
    changed = true;
    if (WithLens) lens.set(*outer, d.center, d.radius);
  };
  // Depth-first over the subtrees, first child first.
  std::int32_t stack[kScanStack];
  int sp = 0;
  assert(sc.nroots <= kScanStack);
  for (int r = sc.nroots - 1; r >= 0; --r) {
    const std::int32_t c = sc.roots[r];
    if ((c >= top ? c - top + 1 : S[c].run_hi) > from) stack[sp++] = c;
  }
  while (sp > 0) {
    const std::int32_t c = stack[--sp];
    if (c >= top) {  // an object
      const std::int32_t pos = c - top;
      if (pos >= end) break;  // everything left on the stack lies further right
      const Vec3<T>& p = E[pos].pos;
      if (d.radius * d.radius > (d.center - p).squaredNorm()) continue;
      failed(pos);
      continue;
    }
    const ScanNode<T>& s = S[c];
    if (s.run_lo >= end) break;
    if (s.run_hi <= end) {
      const T room = d.radius * shrink - s.radius;
      if (room > T(0) && room * room > (d.center - s.center).squaredNorm()) continue;
      if (WithLens && (outer->skip < s.run_lo || outer->skip >= s.run_hi) && lens.inside(s.center, s.radius))
        continue;
    }
    if (s.run_hi - s.run_lo <= kLinearScanRun) {
      // The subtree's objects in position order, as the walk would visit
      // them; the ones it would pass over pass the test anyway.
      const std::int32_t stop = std::min(s.run_hi, end);
      for (std::int32_t pos = s.run_lo;; ++pos) {
        pos = static_cast<std::int32_t>(first_outside(d, E, pos, stop));
        if (pos == stop) break;
        failed(pos);
      }
      continue;
    }
    assert(sp + 2 <= kScanStack);
    stack[sp++] = s.child[1];
    stack[sp++] = s.child[0];
  }
  return {d, holds && !changed};
}

/// One level of the scan over positions [lo, lo + n) with k support points
/// fixed, taken up at position `from` with d the sphere the level has formed
/// over [lo, from); [lo, lo + n') is the run of the subtrees `roots` (n <= n').
/// It makes exactly the containment tests of welzl_sphere, in the same order
/// and with the same spheres, except that on runs longer than kPlainWelzlRun
/// it passes over a whole subtree when every object of the subtree passes the
/// strict containment test whatever the rounding: when the subtree's node
/// sphere lies so far inside the current sphere (tested on squares, with the
/// current radius shrunk by 128 epsilon: the margin covers the relative
/// rounding of every difference, square and sum involved, and node spheres
/// enclose their objects as computed), or, given the proven sphere `outer` of
/// the level above (null if none), when the lens of the two lies inside it
/// (LensTest). Skipped objects would not have changed the sphere, so the
/// result is welzl_sphere's, bit for bit, at a fraction of the tests on large
/// runs.
template <class T, class Object>
ScanResult<T> scan_from(const Scan<T, Object>& sc, std::int32_t n, int k, geom::Sphere<T> d, std::int32_t from,
                        const ProvenSphere<T>* outer) {
  if (n <= kPlainWelzlRun) {
    bool proven;
    d = welzl_step_from<T>(sc.tree.E + sc.lo, n, sc.support, k, d, from - sc.lo, proven);
    return {d, proven && from == sc.lo};
  }
  if (outer) return scan_walk_from<true>(sc, n, k, d, from, outer);
  return scan_walk_from<false>(sc, n, k, d, from, outer);
}

}  // namespace detail

/// The sphere welzl_sphere(E + lo, hi - lo, support, 0) forms over
/// build-array positions [lo, hi), bit for bit, where [lo, mid) is the run
/// of the built subtree with code `left` and [mid, hi) that of `right` (codes
/// as in the tree: a node index, or top + position for an object). Given
/// `prefix`, the sphere that welzl_sphere formed over [lo, mid) with the
/// entries in their current order (the left child's own Welzl sphere, as
/// formed), the scan is taken up at mid.
template <class T, class Object>
geom::Sphere<T> welzl_sphere_of_subtrees(const detail::ScanTree<T, Object>& tree, std::int32_t left,
                                         std::int32_t right, std::int32_t lo, std::int32_t mid, std::int32_t hi,
                                         const geom::Sphere<T>* prefix) {
  Vec3<T> support[4];
  const std::int32_t roots[2] = {left, right};
  const detail::Scan<T, Object> sc{tree, roots, 2, lo, support};
  if (prefix) return detail::scan_from<T, Object>(sc, hi - lo, 0, *prefix, mid, nullptr).d;
  return detail::scan_level<T, Object>(sc, hi - lo, 0, nullptr).d;
}

}  // namespace morvane::bvh
