// The _dravel module: all-pairs distances between two stacks of rigid poses, split
// into a squared translation distance and a rotation term from the quaternion of
// the relative rotation, scaled by a lever length.
#include "bvh/pybind_eigen.hpp"  // first: see there

#include <cstddef>
#include <cstdint>
#include <new>

#include <Eigen/Geometry>

#include "bvh/pose_array.hpp"
#include "bvh/row_args.hpp"

namespace py = pybind11;
using morvane::bind::PoseArray;
using morvane::bind::RowMatrix;

namespace {

/// The rotation part (rows and columns 0 to 2) of one row-major 4x4 pose, in place.
template <class T>
using PoseRotation = Eigen::Map<const Eigen::Matrix<T, 3, 3, Eigen::RowMajor>, 0, Eigen::OuterStride<4>>;

/// Squared distance between the translations (column 3) of two poses.
template <class T>
inline T translation_dist2(const T* a, const T* b) {
  const T dx = a[3] - b[3], dy = a[7] - b[7], dz = a[11] - b[11];
  return dx * dx + dy * dy + dz * dz;
}

/// (x^2 + (1 - w)^2 + y^2 + z^2) * 4 * lever^2 for the quaternion (x, y, z, w) of
/// transpose(R_a) * R_b. The quaternion is Eigen's conversion of the matrix, used as
/// it comes: neither normalised nor sign-flipped.
template <class T>
inline T rotation_dist2(const T* a, const T* b, T lever) {
  const Eigen::Matrix<T, 3, 3> rel = PoseRotation<T>(a).transpose() * PoseRotation<T>(b);
  const Eigen::Quaternion<T> q(rel);
  const T one_minus_w = T(1) - q.w();
  return (q.x() * q.x() + one_minus_w * one_minus_w + q.y() * q.y() + q.z() * q.z()) * T(4) * lever *
         lever;
}

/// Every pose of pos1 against every pose of pos2: a tuple of two (N1, N2) arrays,
/// squared translation distances and rotation terms.
template <class T>
py::tuple dravel2_split(PoseArray<T> pos1, PoseArray<T> pos2, T lever) {
  const morvane::bind::TransformArrayView<T> v1 = morvane::bind::transforms_from_array<T>(pos1);
  const morvane::bind::TransformArrayView<T> v2 = morvane::bind::transforms_from_array<T>(pos2);
  RowMatrix<T> trans, rot;
  {
    py::gil_scoped_release release;
    const std::int64_t n1 = v1.count, n2 = v2.count;
    // Byte counts beyond the signed 64-bit range are refused before asking for memory.
    if (n1 > 0 && n2 > PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(T)) / n1) throw std::bad_alloc();
    trans.resize(n1, n2);
    rot.resize(n1, n2);
    if (n2 > 0) {
      for (std::int64_t i = 0; i < n1; ++i) {
        const T* a = v1.pose(i);
        T* trow = trans.data() + i * n2;
        T* rrow = rot.data() + i * n2;
        for (std::int64_t j = 0; j < n2; ++j) {
          const T* b = v2.pose(j);
          trow[j] = translation_dist2(a, b);
          rrow[j] = rotation_dist2(a, b, lever);
        }
      }
    }
  }
  return py::make_tuple(trans, rot);
}

/// The float32 row first; the lever never decides which row runs (row_args.hpp),
/// the dtype of the pose arrays does.
void bind_dravel_module(py::module_& m) {
  m.def("dravel2_split", morvane::bind::row<&dravel2_split<float>>);
  m.def("dravel2_split", morvane::bind::row<&dravel2_split<double>>);
}

}  // namespace

PYBIND11_MODULE(_dravel, m) { bind_dravel_module(m); }
