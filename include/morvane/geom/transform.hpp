// Relative transform of two rigid poses.
#pragma once

#include "morvane/geom/types.hpp"

namespace morvane {

template <class T> using Affine3 = Eigen::Transform<T, 3, Eigen::Affine, Eigen::RowMajor>;

/// inverse(pos) as an affine transform: the general 3x3 inverse of the linear
/// part (a singular one yields infinities or NaN); row 3 of pos is never read.
template <class T>
inline Affine3<T> inverse_pose(const Mat4<T>& pos) {
  return Affine3<T>(pos).inverse(Eigen::Affine);
}

/// inverse(pos1) * pos2 with inverse(pos1) given, as formed by inverse_pose: for
/// a pos1 shared by many pose pairs, the same operations as below.
template <class T>
inline Mat4<T> relative_transform(const Affine3<T>& inv1, const Mat4<T>& pos2) {
  return (inv1 * Affine3<T>(pos2)).matrix();
}

/// inverse(pos1) * pos2 as affine transforms: maps points of the hierarchy placed
/// by pos2 into the frame of the one placed by pos1. The linear part is the
/// general 3x3 inverse (a singular pos1 yields infinities or NaN); row 3 of the
/// inputs is never read and row 3 of the result is (0, 0, 0, 1).
template <class T>
inline Mat4<T> relative_transform(const Mat4<T>& pos1, const Mat4<T>& pos2) {
  return relative_transform<T>(inverse_pose<T>(pos1), pos2);
}

/// Same, with the poses given as 16 row-major values each.
template <class T>
inline Mat4<T> relative_transform(const T* pos1, const T* pos2) {
  return relative_transform<T>(Eigen::Map<const Mat4<T>>(pos1), Eigen::Map<const Mat4<T>>(pos2));
}

}  // namespace morvane
