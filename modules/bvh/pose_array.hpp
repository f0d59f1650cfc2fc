// Pose arrays: validation and views of (4, 4) and (N, 4, 4) numpy arrays, in place
// unless misaligned. Shared by _bvh and _dravel; the loop over the pose pairs of
// two arrays is pose_pairs.hpp's.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bvh/pybind_eigen.hpp"

namespace morvane::bind {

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
void view_pose_data(const PoseArray<T>& a, TransformArrayView<T>& v) {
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
  view_pose_data(a, v);
  return v;
}

}  // namespace morvane::bind
