// int32 vector arguments whose values are checked before conversion.
//
// The binding library converts an integer array of a wider type (or a float
// array) into an int32 vector by numpy's casting copy, which wraps values
// outside int32 silently. Int32Arg<Name> is such a vector argument: it prints
// exactly as Eigen::Matrix<int, -1, 1> in signatures and converts the same way,
// but an argument whose values do not fit int32 is refused with an
// OverflowError naming the argument ("<name> holds <value>, which does not fit
// int32"). Arrays already of dtype int32 (and narrower integer or bool arrays)
// are not examined.
#pragma once

#include <string>
#include <utility>

#include "bvh/binding_types.hpp"

namespace morvane::bind {

/// An int32 vector argument named Name::value in messages; reads like the
/// vector it holds.
template <class Name>
struct Int32Arg {
  Int32Vec values;
  Eigen::Index size() const { return values.size(); }
  int operator[](Eigen::Index i) const { return values[i]; }
  operator const Int32Vec&() const { return values; }  // NOLINT: used where the vector is expected
};

namespace int32_names {
struct ids { static constexpr const char* value = "ids"; };
struct lb1 { static constexpr const char* value = "lb1"; };
struct ub1 { static constexpr const char* value = "ub1"; };
struct lb2 { static constexpr const char* value = "lb2"; };
struct ub2 { static constexpr const char* value = "ub2"; };
}  // namespace int32_names

/// Refuses `src` when numpy would convert it to int32 with a value change: an
/// integer array wider than int32 (or uint32) holding a value outside int32, or
/// a float array holding NaN, an infinity, or a value that truncates outside
/// int32. Anything numpy cannot make an array of is left to the conversion.
inline void check_int32_values(py::handle src, const char* name) {
  const py::array a = py::array::ensure(src);
  if (!a || a.size() == 0) return;
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.itemsize();
  const bool wide_int = (kind == 'i' && size > 4) || (kind == 'u' && size >= 4);
  if (!wide_int && kind != 'f') return;
  const py::object lo = a.attr("min")(), hi = a.attr("max")();
  bool low_fits, high_fits;
  if (kind == 'f') {
    low_fits = lo.cast<double>() > -2147483649.0;  // false for NaN
    high_fits = hi.cast<double>() < 2147483648.0;
  } else {
    low_fits = !(lo < py::int_(-2147483647 - 1));
    high_fits = !(hi > py::int_(2147483647));
  }
  if (low_fits && high_fits) return;
  const py::object bad = low_fits ? hi : lo;
  const std::string msg = std::string(name) + " holds " + py::str(bad).cast<std::string>() +
                          ", which does not fit int32 [-2147483648, 2147483647]";
  PyErr_SetString(PyExc_OverflowError, msg.c_str());
  throw py::error_already_set();
}

}  // namespace morvane::bind

namespace pybind11::detail {

template <class Name>
struct type_caster<morvane::bind::Int32Arg<Name>> {
  using Vector = morvane::bind::Int32Vec;
  PYBIND11_TYPE_CASTER(morvane::bind::Int32Arg<Name>, make_caster<Vector>::name);

  bool load(handle src, bool convert) {
    if (convert) morvane::bind::check_int32_values(src, Name::value);
    make_caster<Vector> inner;
    if (!inner.load(src, convert)) return false;
    value.values = std::move(cast_op<Vector&>(inner));
    return true;
  }

  static handle cast(const morvane::bind::Int32Arg<Name>& v, return_value_policy policy, handle parent) {
    return make_caster<Vector>::cast(v.values, policy, parent);
  }
};

}  // namespace pybind11::detail
