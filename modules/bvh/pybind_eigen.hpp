// pybind11's Eigen support, included through this header by every binding file.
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

// Refusal of hierarchy objects that hold no hierarchy, in every binding unit.
#include "bvh/hierarchy_caster.hpp"
