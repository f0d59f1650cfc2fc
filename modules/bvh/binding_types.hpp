// Types the binding code of _bvh passes to and from pybind11, under one name
// each, beside those it shares with _dravel (pybind_eigen.hpp). Every binding
// file of _bvh includes this header first: it brings in pybind11's Eigen
// support through pybind_eigen.hpp (see there for why first) and the refusal of
// hierarchy objects that hold no hierarchy (hierarchy_caster.hpp), which every
// unit that binds a function taking a hierarchy must see.
#pragma once

#include "bvh/pybind_eigen.hpp"

#include "bvh/hierarchy_caster.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

/// The hierarchy held by a SphereBVH_float / SphereBVH_double object.
template <class T> using BVH = bvh::SphereBVH<T>;

/// The int32 output array of bvh_collect_pairs and naive_collect_pairs.
using OutArray = py::array_t<int, py::array::forcecast>;

/// int32 column vector: object ids, id windows, counts and trimmed ranges. The
/// binding library shows it as numpy.int32[m, 1] and returns it as a 1-D array.
using Int32Vec = Eigen::Matrix<int, Eigen::Dynamic, 1>;

/// bool column vector (bvh_isect_vec's result, the constructor's `which`).
using BoolVec = Eigen::Matrix<bool, Eigen::Dynamic, 1>;

/// Column vector of T (per-pose distances).
template <class T> using ScalarVec = Eigen::Matrix<T, Eigen::Dynamic, 1>;

/// (m, 2) int32 rows, C-contiguous: id pairs, row ranges, pickled id ranges.
using PairRows = Eigen::Matrix<int, Eigen::Dynamic, 2, Eigen::RowMajor>;

}  // namespace morvane::bind
