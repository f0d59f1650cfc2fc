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

/// The entry points of the queries and of the class members are compiled once,
/// in a few units of their own (bvh_class.cpp, queries_*.cpp), so that the
/// module builds in parallel and no unit holds every instantiation; module.cpp
/// only registers them. A header lists its entry points as
///   #define MORVANE_<FAMILY>_ENTRIES(X) X(bvh_f<float>) X(bvh_f<double>) ...
///   MORVANE_<FAMILY>_ENTRIES(MORVANE_DECLARE_ENTRY)
/// which every including unit sees as explicit instantiation declarations (the
/// bodies are not compiled there), and the unit that compiles them writes
///   MORVANE_<FAMILY>_ENTRIES(MORVANE_DEFINE_ENTRY)
#define MORVANE_DECLARE_ENTRY(...) extern template decltype(__VA_ARGS__) __VA_ARGS__;
#define MORVANE_DEFINE_ENTRY(...) template decltype(__VA_ARGS__) __VA_ARGS__;
