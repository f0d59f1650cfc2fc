// Pose arrays: validation and zero-copy views of (4, 4) and (N, 4, 4) numpy arrays.
// Shared by _bvh and _dravel; the loop over the pose pairs of two arrays is
// pose_pairs.hpp's.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "bvh/binding_types.hpp"

namespace morvane::bind {

/// Borrowed view of a C-contiguous stack of row-major 4x4 matrices.
template <class T>
struct TransformArrayView {
  const T* data = nullptr;
  std::int64_t count = 0;
  const T* pose(std::int64_t i) const { return data + 16 * i; }
};

/// Validates a pose array (shape before strides) and views it in place. Must be
/// called with the interpreter lock held. An array without elements skips the
/// stride test: numpy gives every stride of such an array the value 0.
template <class T>
TransformArrayView<T> transforms_from_array(const PoseArray<T>& a) {
  if (!a.ptr()) throw std::runtime_error("bad array");
  const py::ssize_t s = static_cast<py::ssize_t>(sizeof(T));
  TransformArrayView<T> v;
  if (a.ndim() == 2) {
    if (a.shape(0) != 4 || a.shape(1) != 4) throw std::runtime_error("2D array must be shape (4,4)");
    if (a.strides(0) != 4 * s || a.strides(1) != s)
      throw std::runtime_error("bad strides, strides not supported");
    v.count = 1;
  } else if (a.ndim() == 3) {
    if (a.shape(1) != 4 || a.shape(2) != 4) throw std::runtime_error("3D array must be shape (N,4,4)");
    if (a.shape(0) != 0 &&
        (a.strides(0) != 16 * s || a.strides(1) != 4 * s || a.strides(2) != s))
      throw std::runtime_error("bad strides, strides not supported");
    v.count = a.shape(0);
  } else {
    throw std::runtime_error("3D array must be shape (N,4,4)");
  }
  v.data = a.data();
  return v;
}

}  // namespace morvane::bind
