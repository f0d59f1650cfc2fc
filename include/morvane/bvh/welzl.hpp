// Padded minimal enclosing sphere of a range of objects (Welzl's algorithm, run
// deterministically in range order, closed-form spheres through up to four
// support points).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "morvane/geom/sphere.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bvh {

/// Pad added to every Welzl sphere: the square root of the machine epsilon of T.
template <class T>
inline T bvh_pad() {
  return std::sqrt(std::numeric_limits<T>::epsilon());
}

namespace detail {

template <class T>
inline bool all_finite(const Vec3<T>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

/// Euclidean length of v, also where its squared length overflows though v is
/// finite: then it is formed from v scaled by its largest component (infinite
/// only where the length itself is beyond the range of T). Elsewhere it is
/// v.norm() exactly.
template <class T>
inline T length(const Vec3<T>& v) {
  const T s = v.squaredNorm();
  if (s != std::numeric_limits<T>::infinity() || !all_finite(v)) return std::sqrt(s);
  const T m = v.cwiseAbs().maxCoeff();
  return m * (v / m).norm();
}

/// True when a finite point p that failed the strict containment test of d,
/// k support points support[0..k) being fixed, fails it only by rounding: it
/// may lie inside d's unpadded sphere within the rounding of the coordinates
/// of p and of the support points (a few units in their last place). The
/// scale is theirs, never that of d: a nearly degenerate support set gives a
/// huge temporary sphere, whose own rounding would pass over points truly
/// outside it and keep it. Where the pad exceeds that rounding, a point
/// failing the padded test lies outside the unpadded sphere whatever the
/// rounding, and this is never true; nor where the squared distance
/// overflows (the construction forms the spheres of ranges that could
/// overflow in coordinates scaled down). The Welzl steps do not make such a
/// point a support point: at coordinates so large against the pad a point on
/// the sphere through the support points fails the test again and again,
/// each failure rescanning the prefix; the node sphere is grown afterwards to
/// enclose it (grow_to_enclose).
template <class T>
inline bool fails_by_rounding(const geom::Sphere<T>& d, const Vec3<T>& p, const Vec3<T>* support, int k) {
  T scale = p.cwiseAbs().maxCoeff();
  for (int i = 0; i < k; ++i) scale = std::max(scale, support[i].cwiseAbs().maxCoeff());
  const T slack = T(4) * std::numeric_limits<T>::epsilon() * scale - bvh_pad<T>();
  if (!(slack > T(0))) return false;
  const T d2 = (d.center - p).squaredNorm();
  if (!(d2 < std::numeric_limits<T>::infinity())) return false;
  const T reach = d.radius + slack;
  return d2 <= reach * reach;
}

/// The first position i in [from, n) of P whose point fails the strict
/// containment test of d (n if none does): the tests of a loop over the
/// points, taken four at a time with one branch per four.
template <class T, class Object>
inline std::int64_t first_outside(const geom::Sphere<T>& d, const Object* P, std::int64_t from, std::int64_t n) {
  const T r2 = d.radius * d.radius;
  std::int64_t i = from;
  for (; i + 4 <= n; i += 4) {
    const bool in0 = r2 > (d.center - P[i].pos).squaredNorm();
    const bool in1 = r2 > (d.center - P[i + 1].pos).squaredNorm();
    const bool in2 = r2 > (d.center - P[i + 2].pos).squaredNorm();
    const bool in3 = r2 > (d.center - P[i + 3].pos).squaredNorm();
    if (!(in0 & in1 & in2 & in3)) break;
  }
  for (; i < n; ++i)
    if (!(r2 > (d.center - P[i].pos).squaredNorm())) return i;
  return n;
}

template <class T>
inline geom::Sphere<T> sphere_of(const Vec3<T>& center, T radius) {
  geom::Sphere<T> s;
  s.center = center;
  s.radius = radius;
  return s;
}

/// Sphere with segment r0-r1 as diameter, padded.
template <class T>
inline geom::Sphere<T> pair_sphere(const Vec3<T>& r0, const Vec3<T>& r1) {
  const Vec3<T> h = (r1 - r0) * T(0.5);
  return sphere_of<T>(r0 + h, length(h) + bvh_pad<T>());
}

/// Closed-form sphere through three points; false where the points are collinear
/// (or so nearly so that the result is not finite).
template <class T>
inline bool circumsphere3(const Vec3<T>& r0, const Vec3<T>& r1, const Vec3<T>& r2,
                          geom::Sphere<T>& out) {
  const Vec3<T> u = r1 - r0, v = r2 - r0, w = u.cross(v);
  const T den = T(2) * w.squaredNorm();
  if (!(den != T(0))) return false;
  const Vec3<T> offset = (u.squaredNorm() * v.cross(w) + v.squaredNorm() * w.cross(u)) / den;
  if (!all_finite(offset)) return false;
  out = sphere_of<T>(r0 + offset, length(offset) + bvh_pad<T>());
  return true;
}

/// Closed-form sphere through four points; false where they are coplanar.
template <class T>
inline bool circumsphere4(const Vec3<T>& r0, const Vec3<T>& r1, const Vec3<T>& r2,
                          const Vec3<T>& r3, geom::Sphere<T>& out) {
  const Vec3<T> a = r1 - r0, b = r2 - r0, c = r3 - r0;
  const T den = T(2) * a.dot(b.cross(c));
  if (!(den != T(0))) return false;
  const Vec3<T> offset =
      (a.squaredNorm() * b.cross(c) + b.squaredNorm() * c.cross(a) + c.squaredNorm() * a.cross(b)) / den;
  if (!all_finite(offset)) return false;
  out = sphere_of<T>(r0 + offset, length(offset) + bvh_pad<T>());
  return true;
}

template <class T>
inline bool encloses(const geom::Sphere<T>& s, const Vec3<T>& p) {
  return length<T>(s.center - p) <= s.radius;
}

/// True when the sphere through k support points misses one of them by more
/// than rounding at their coordinates: the closed form of a nearly collinear or
/// nearly coplanar set divides by a rounding residue and gives a huge sphere
/// that need not pass through its own support points. Only a sphere far larger
/// than its support set (radius beyond 100 times the longest offset from the
/// first point, `spread2` being that offset squared) can come from such a set,
/// so smaller ones are accepted without the check.
template <class T>
inline bool misses_support(const geom::Sphere<T>& s, const Vec3<T>* p, int k, T spread2) {
  const T r0 = s.radius - bvh_pad<T>();
  if (!(r0 * r0 > T(1e4) * spread2)) return false;
  T scale = T(0);
  for (int i = 0; i < k; ++i) scale = std::max(scale, p[i].cwiseAbs().maxCoeff());
  const T tol = T(8) * std::numeric_limits<T>::epsilon() * scale;
  for (int i = 0; i < k; ++i)
    if (length<T>(s.center - p[i]) - s.radius > tol) return true;
  return false;
}

/// Largest squared offset of the support points from the first one.
template <class T>
inline T reach2(const Vec3<T>* p, int k) {
  T r = T(0);
  for (int i = 1; i < k; ++i) r = std::max(r, (p[i] - p[0]).squaredNorm());
  return r;
}

/// Finite sphere over k = 3 or 4 support points whose closed form degenerates
/// (divides by zero, overflows, or misses a support point by more than
/// rounding): the smallest sphere through two or three of them that encloses
/// all k, or, if rounding leaves none, the sphere of the farthest pair grown to
/// enclose them.
template <class T>
geom::Sphere<T> degenerate_support_sphere(const Vec3<T>* s, int k) {
  geom::Sphere<T> best;
  bool found = false;
  auto consider = [&](const geom::Sphere<T>& c) {
    for (int i = 0; i < k; ++i)
      if (!encloses(c, s[i])) return;
    if (!found || c.radius < best.radius) {
      best = c;
      found = true;
    }
  };
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j) consider(pair_sphere(s[i], s[j]));
  if (k == 4) {
    geom::Sphere<T> c;
    for (int skip = 0; skip < 4; ++skip) {
      const Vec3<T>* t[3];
      for (int i = 0, n = 0; i < 4; ++i)
        if (i != skip) t[n++] = &s[i];
      const Vec3<T> tri[3] = {*t[0], *t[1], *t[2]};
      if (circumsphere3(tri[0], tri[1], tri[2], c) && !misses_support(c, tri, 3, reach2(tri, 3))) consider(c);
    }
  }
  if (found) return best;
  int fi = 0, fj = 1;
  T far = T(-1);
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j) {
      const T d = (s[i] - s[j]).squaredNorm();
      if (d > far) {
        far = d;
        fi = i;
        fj = j;
      }
    }
  best = pair_sphere(s[fi], s[fj]);
  for (int i = 0; i < k; ++i) {
    const T d = length<T>(best.center - s[i]) + bvh_pad<T>();
    if (d > best.radius) best.radius = d;
  }
  return best;
}

/// The sphere of k fixed support points (k = 0 to 4), padded for k >= 1.
template <class T>
geom::Sphere<T> trivial_sphere(const Vec3<T>* s, int k) {
  geom::Sphere<T> out;
  switch (k) {
    case 0: return sphere_of<T>(Vec3<T>::Zero(), T(0));
    case 1: return sphere_of<T>(s[0], bvh_pad<T>());
    case 2: return pair_sphere(s[0], s[1]);
    case 3:
      if (circumsphere3(s[0], s[1], s[2], out) && !misses_support(out, s, 3, reach2(s, 3))) return out;
      return degenerate_support_sphere(s, 3);
    default:
      if (circumsphere4(s[0], s[1], s[2], s[3], out) && !misses_support(out, s, 4, reach2(s, 4))) return out;
      return degenerate_support_sphere(s, 4);
  }
}

}  // namespace detail

/// What a Welzl step does with a point that failed the strict containment
/// test of its sphere d.
enum class Outside {
  /// A NaN or infinite coordinate: the point never enters the support set.
  kNotFinite,
  /// It fails the test only by rounding (detail::fails_by_rounding): left out
  /// of the support set, to the growth of the node sphere.
  kByRounding,
  /// It becomes the next support point.
  kSupport,
};

/// The failing-point step of every Welzl scan, written once: what becomes of
/// the point p that failed the test of d, k support points support[0..k)
/// being fixed. A point with a NaN or infinite coordinate cannot come within
/// any distance of another object, and as a support point it would make every
/// later test fail, the sphere not a number (hiding the finite objects beside
/// it from every query) and the scan cubic in n.
template <class T>
inline Outside classify_outside(const geom::Sphere<T>& d, const Vec3<T>& p, const Vec3<T>* support, int k) {
  if (!detail::all_finite(p)) return Outside::kNotFinite;
  if (detail::fails_by_rounding(d, p, support, k)) return Outside::kByRounding;
  return Outside::kSupport;
}

template <class T, class Object>
geom::Sphere<T> welzl_sphere(const Object* P, std::int64_t n, Vec3<T>* support, int k);

/// The Welzl step at level k < 4 over the first n objects of P, taken up at
/// position `from` with d the sphere the step has formed over P[0..from).
/// `proven` is set to whether d passed the strict test of every finite point
/// of P[from..n): no support point was added and no point failed the test
/// only by rounding.
template <class T, class Object>
geom::Sphere<T> welzl_step_from(const Object* P, std::int64_t n, Vec3<T>* support, int k, geom::Sphere<T> d,
                                std::int64_t from, bool& proven) {
  proven = true;
  for (std::int64_t i = from;; ++i) {
    i = detail::first_outside(d, P, i, n);
    if (i == n) break;
    const Vec3<T>& p = P[i].pos;
    const Outside what = classify_outside(d, p, support, k);
    if (what == Outside::kNotFinite) continue;
    proven = false;
    if (what == Outside::kByRounding) continue;
    support[k] = p;
    d = welzl_sphere<T>(P, i, support, k + 1);
  }
  return d;
}

/// The Welzl step: the sphere of the first n objects of P with the k support
/// points support[0..k) on its boundary. Points failing the containment test
/// enter the support set as classify_outside says. Written as a loop over the
/// prefix, so the call depth is at most 4 whatever n is; the result is the one
/// of the recursion welzl(n) = D if P[n-1] is strictly inside D = welzl(n-1)
/// (or k = 4), else welzl(n-1) with P[n-1] added to the support.
template <class T, class Object>
geom::Sphere<T> welzl_sphere(const Object* P, std::int64_t n, Vec3<T>* support, int k) {
  const geom::Sphere<T> d = detail::trivial_sphere(support, k);
  if (k == 4) return d;
  bool proven;
  return welzl_step_from(P, n, support, k, d, 0, proven);
}

/// The padded Welzl sphere of a range of objects in range order, with `lb` /
/// `ub` the smallest and largest object id of the range (the empty id range
/// for an empty one): the bounding-volume functor that SphereBVH names as a
/// template parameter. The construction never calls it (build.hpp): a node
/// over three or more objects starts from the sphere this functor gives for
/// the node's objects, formed by welzl_sphere_of_subtrees (equal bit for bit
/// at a fraction of the tests; in coordinates scaled down where they could
/// overflow), grown where rounding leaves an object outside and replaced where
/// rounding makes it exceed Jung's bound; a node over two objects merges their
/// small spheres.
template <class T, bool Pad>
struct WelzlBoundingSphere {
  static_assert(Pad, "Welzl spheres are always padded");

  template <class Object>
  geom::Sphere<T> operator()(const Object* first, const Object* last) const {
    Vec3<T> support[4];
    geom::Sphere<T> s = welzl_sphere<T>(first, last - first, support, 0);
    s.lb = 2000000000;
    s.ub = -2000000000;
    for (const Object* o = first; o != last; ++o) {
      s.lb = std::min(s.lb, o->idx);
      s.ub = std::max(s.ub, o->idx);
    }
    return s;
  }
};

}  // namespace morvane::bvh
