// pybind11's Eigen support and the array types that _bvh and _dravel share.
// Every binding file of _bvh and _dravel includes this header first, directly
// or through a header that includes it first (binding_types.hpp); nothing here
// reaches the hierarchy. _pindrel's does not: it includes pybind11's headers
// itself, and passes no fixed-size Eigen matrix by value (the case of the
// suppression below).
//
// GCC 12 reports -Wmaybe-uninitialized inside pybind11's by-value caster of
// fixed-size Eigen matrices (the 4x4 poses, the 3-vectors): the caster creates
// the matrix uninitialised and fills it by a numpy copy, which GCC cannot see.
// The report is located in Eigen's and pybind11's headers, so the suppression
// applies only when this header is the first to include them in a translation
// unit: include it first.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Core>
#include <pybind11/eigen.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace morvane::bind {

namespace py = pybind11;

/// A pose array argument: whatever is passed becomes an array of T (forced
/// conversion); transforms_from_array checks its shape and strides.
template <class T> using PoseArray = py::array_t<T, py::array::forcecast>;

/// Row-major dynamic matrix of T (coordinates, pickled items, _dravel results).
template <class T> using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace morvane::bind
