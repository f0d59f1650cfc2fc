// The node record of the sphere hierarchy.
#pragma once

#include <cstdint>

#include "morvane/geom/types.hpp"

namespace morvane::geom {

/// Smallest and largest id of an empty id range.
inline constexpr std::int32_t kEmptyLb = 2000000000;
inline constexpr std::int32_t kEmptyUb = -2000000000;

/// A bounding sphere with the id range [lb, ub] of the objects it covers.
/// Invariant in a built hierarchy: the sphere encloses every object below the
/// node, and lb / ub are the smallest / largest object id below it.
template <class T>
struct Sphere {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Vec3<T> center = Vec3<T>::Zero();
  T radius = T(1);
  std::int32_t lb = kEmptyLb;
  std::int32_t ub = kEmptyUb;
};

}  // namespace morvane::geom
