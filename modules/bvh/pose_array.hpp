// Pose arrays: validation and zero-copy views of (4, 4) and (N, 4, 4) numpy arrays,
// and the two rules that pair the poses of two arrays. Shared by _bvh and _dravel.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>

#include "morvane/geom/transform.hpp"

namespace morvane::bind {

namespace py = pybind11;

/// Borrowed view of a C-contiguous stack of row-major 4x4 matrices. `copy`
/// owns an aligned copy of the poses when the array's buffer is not aligned for
/// T (and `data` then points into it); it is empty otherwise.
template <class T>
struct TransformArrayView {
  const T* data = nullptr;
  std::int64_t count = 0;
  std::shared_ptr<const T> copy;
  const T* pose(std::int64_t i) const { return data + 16 * i; }
};

/// The poses of `a` as a view: in place, or through an aligned copy when the
/// buffer is misaligned for T (numpy accepts arrays at any byte offset, and T
/// values must not be read through a misaligned pointer).
template <class T>
void view_pose_data(const py::array_t<T, py::array::forcecast>& a, TransformArrayView<T>& v) {
  const void* p = a.data();
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0 || v.count == 0) {
    v.data = static_cast<const T*>(p);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(16 * v.count);
  std::shared_ptr<T> c(new T[n], std::default_delete<T[]>());
  std::memcpy(c.get(), p, n * sizeof(T));
  v.data = c.get();
  v.copy = std::move(c);
}

/// Validates a pose array (shape before strides) and views it (in place unless
/// misaligned, see view_pose_data). Must be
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
  view_pose_data(a, v);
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
