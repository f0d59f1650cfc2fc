// Eigen aliases on the scalar type, shared by every header of the library.
#pragma once

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

/// Forces inlining of the few small functions every traversal step calls.
#if defined(__GNUC__) || defined(__clang__)
#define MORVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define MORVANE_ALWAYS_INLINE inline
#endif

namespace morvane {

template <class T> using Vec3 = Eigen::Matrix<T, 3, 1>;
template <class T> using Vec4 = Eigen::Matrix<T, 4, 1>;
template <class T> using Mat3 = Eigen::Matrix<T, 3, 3>;
/// A pose or relative transform: row-major 4x4, translation in column 3.
template <class T> using Mat4 = Eigen::Matrix<T, 4, 4, Eigen::RowMajor>;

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

/// Euclidean distance: the square root of squared_distance.
template <class T>
MORVANE_ALWAYS_INLINE T distance(const Vec3<T>& a, const Vec3<T>& b) {
  return std::sqrt(squared_distance(a, b));
}

}  // namespace morvane
