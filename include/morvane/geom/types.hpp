// Eigen aliases on the scalar type, shared by every header of the library.
#pragma once

#include <cmath>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>

/// Inlining hints: MORVANE_ALWAYS_INLINE forces inlining of the few small
/// functions every traversal step calls; MORVANE_NOINLINE keeps a rarely taken
/// path (marked cold) out of line, so that it does not weigh on its callers.
#if defined(__GNUC__) || defined(__clang__)
#define MORVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#define MORVANE_NOINLINE inline __attribute__((noinline, cold))
#else
#define MORVANE_ALWAYS_INLINE inline
#define MORVANE_NOINLINE inline
#endif

namespace morvane {

template <class T> using Vec3 = Eigen::Matrix<T, 3, 1>;
template <class T> using Vec4 = Eigen::Matrix<T, 4, 1>;
/// A pose or relative transform: row-major 4x4, translation in column 3.
template <class T> using Mat4 = Eigen::Matrix<T, 4, 4, Eigen::RowMajor>;

/// 9e9 in T (8999999488 in float): the best value a minimum-distance query
/// starts from and keeps when no pair comes closer, the threshold below which
/// the nearest object is named, and the contact parameter of a slide that
/// makes no contact.
template <class T> inline constexpr T kNoContact = T(9e9);

/// Maps a point through rows 0 to 2 of a row-major 4x4 transform; row 3 is never read.
template <class T>
MORVANE_ALWAYS_INLINE Vec3<T> apply_transform(const Mat4<T>& x, const Vec3<T>& v) {
  return Vec3<T>(x(0, 0) * v[0] + x(0, 1) * v[1] + x(0, 2) * v[2] + x(0, 3),
                 x(1, 0) * v[0] + x(1, 1) * v[1] + x(1, 2) * v[2] + x(1, 3),
                 x(2, 0) * v[0] + x(2, 1) * v[1] + x(2, 2) * v[2] + x(2, 3));
}

/// Squared Euclidean distance, summed as dx*dx + dy*dy + dz*dz in T. Every object
/// test of the traversals and of the brute-force references uses this form, so
/// both make identical comparisons.
template <class T>
MORVANE_ALWAYS_INLINE T squared_distance(const Vec3<T>& a, const Vec3<T>& b) {
  const T dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

namespace detail {
/// Distance of finite points whose squared distance overflows: formed from the
/// difference scaled by its largest component, infinite only where the
/// distance itself is beyond the range of T (or a coordinate is not finite).
template <class T>
MORVANE_NOINLINE T scaled_distance(const Vec3<T>& a, const Vec3<T>& b) {
  const Vec3<T> d = a - b;
  const T m = d.cwiseAbs().maxCoeff();
  if (!(m <= std::numeric_limits<T>::max())) return std::sqrt(squared_distance(a, b));
  const Vec3<T> u = d / m;
  return m * std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
}
}  // namespace detail

/// Euclidean distance: the square root of squared_distance where that is
/// finite; where it overflows, the distance formed without overflow (node
/// spheres over points far apart have radii that large, and their tests must
/// see the true distance).
template <class T>
MORVANE_ALWAYS_INLINE T distance(const Vec3<T>& a, const Vec3<T>& b) {
  const T s = squared_distance(a, b);
  if (s != std::numeric_limits<T>::infinity()) return std::sqrt(s);
  return detail::scaled_distance(a, b);
}

}  // namespace morvane
