// Pose arrays: validation and zero-copy views of (4, 4) and (N, 4, 4) numpy arrays,
// and the two rules that pair the poses of two arrays. Shared by _bvh and _dravel.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "morvane/geom/transform.hpp"

namespace morvane::bind {

namespace py = pybind11;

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
TransformArrayView<T> transforms_from_array(const py::array_t<T, py::array::forcecast>& a) {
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

/// Equal counts, or one of them 1; n is the larger, 0 when either is 0.
/// Throws `message` otherwise.
inline std::int64_t broadcast_count(std::int64_t n1, std::int64_t n2, const char* message) {
  if (n1 != n2 && n1 != 1 && n2 != 1) throw std::runtime_error(message);
  if (n1 == 0 || n2 == 0) return 0;
  return n1 > n2 ? n1 : n2;
}

/// Equal counts only.
inline std::int64_t equal_count(std::int64_t n1, std::int64_t n2, const char* message) {
  if (n1 != n2) throw std::runtime_error(message);
  return n1;
}

/// Index into an array of `count` poses (or vector of `count` values) that
/// broadcasts a single entry.
inline std::int64_t broadcast_index(std::int64_t count, std::int64_t i) { return count == 1 ? 0 : i; }

/// Relative transform of the poses that index i uses under the broadcasting
/// rule: pose i of each array, or pose 0 of an array of one.
template <class T>
inline Mat4<T> broadcast_relative_transform(const TransformArrayView<T>& v1, const TransformArrayView<T>& v2,
                                            std::int64_t i) {
  return relative_transform<T>(v1.pose(broadcast_index(v1.count, i)), v2.pose(broadcast_index(v2.count, i)));
}

}  // namespace morvane::bind
