// int32 vector arguments whose values are checked before conversion.
//
// The binding library converts any array numpy can cast to int32 (integers of
// other widths, floats, complex numbers, datetimes and timedeltas, structured
// arrays of one field, objects, strings) by numpy's casting copy, which wraps
// or garbles numeric values outside int32 silently. Int32Arg<Name> is such a
// vector argument: it prints exactly as Eigen::Matrix<int, -1, 1> in
// signatures and converts the same way, but an argument holding a value that
// the cast would change beyond truncating a fraction is refused with an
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

namespace detail {

/// The flat index of a value of an integer or float array (not empty) outside
/// int32 (the smallest when it is too low, else the largest), or -1. Float
/// values truncate: they fit when -2^31 - 1 < x < 2^31, and NaN never fits;
/// they are compared in long double, which holds every float type exactly.
inline py::ssize_t int32_misfit_by_range(const py::array& a) {
  const py::ssize_t lo = a.attr("argmin")().cast<py::ssize_t>(), hi = a.attr("argmax")().cast<py::ssize_t>();
  const py::object flat = a.attr("flat");
  const py::object low = flat[py::int_(lo)], high = flat[py::int_(hi)];
  bool low_fits, high_fits;
  if (a.dtype().kind() == 'f') {
    const py::object wide = py::module_::import("numpy").attr("longdouble");
    low_fits = low > wide(-2147483649.0);  // false for NaN
    high_fits = high < wide(2147483648.0);
  } else {
    low_fits = !(low < py::int_(-2147483647 - 1));
    high_fits = !(high > py::int_(2147483647));
  }
  return !low_fits ? lo : !high_fits ? hi : -1;
}

/// Element i of `a` in flat (C) order, as numpy shows it.
inline py::object flat_item(const py::array& a, py::ssize_t i) { return a.attr("flat")[py::int_(i)]; }

inline bool is_overflow(py::error_already_set& e) { return e.matches(PyExc_OverflowError); }

/// The first value of `a` (not empty) that numpy's cast to int32 would change
/// beyond truncation, as the array holds it, or None. Arrays the cast refuses
/// whole are left to the conversion, which refuses them too.
inline py::object int32_misfit(const py::array& a) {
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  const py::ssize_t size = dt.itemsize();
  switch (kind) {
    case 'b':
      return py::none();
    case 'i':
    case 'u':
      if ((kind == 'i' && size <= 4) || (kind == 'u' && size < 4)) return py::none();
      [[fallthrough]];
    case 'f': {
      const py::ssize_t i = int32_misfit_by_range(a);
      return i < 0 ? py::object(py::none()) : flat_item(a, i);
    }
    case 'c': {
      // The cast drops the imaginary part: it must be 0 (NaN is not).
      const py::array imaginary_set = a.attr("imag").attr("__ne__")(0);
      if (imaginary_set.attr("any")().cast<bool>())
        return flat_item(a, imaginary_set.attr("argmax")().cast<py::ssize_t>());
      const py::ssize_t i = int32_misfit_by_range(py::array(a.attr("real")));
      return i < 0 ? py::object(py::none()) : flat_item(a, i);
    }
    case 'm':
    case 'M': {
      // The cast takes the count of units; NaT is the lowest int64.
      const py::ssize_t i = int32_misfit_by_range(py::array(a.attr("astype")("int64")));
      return i < 0 ? py::object(py::none()) : flat_item(a, i);
    }
    default:
      break;
  }
  const py::object names = dt.attr("names");
  if (!names.is_none()) {
    // A structured array casts as its one field (numpy refuses any other).
    if (py::len(names) != 1) return py::none();
    const py::array field(a[names[py::int_(0)]]);
    return field.size() == 0 ? py::object(py::none()) : int32_misfit(field);
  }
  // Objects and strings: numpy's cast converts each element by itself and
  // refuses one outside int32 with an OverflowError (the conversion then
  // fails), but a numeric element may also be one that the rules above refuse.
  try {
    a.attr("astype")("int32");
    return py::none();
  } catch (py::error_already_set&) {
  }
  const py::module_ np = py::module_::import("numpy");
  const py::object flat = a.attr("ravel")();
  for (py::ssize_t i = 0; i < a.size(); ++i) {
    const py::object element = flat_item(a, i);
    const py::array one(kind == 'O' ? np.attr("asarray")(element) : py::object(flat[py::slice(i, i + 1, 1)]));
    const char one_kind = one.dtype().kind();
    if (one.size() == 0) continue;
    if (one_kind != 'O' && one_kind != 'S' && one_kind != 'U' && one_kind != 'T' && one_kind != 'V') {
      if (!int32_misfit(one).is_none()) return element;
      continue;
    }
    try {
      one.attr("astype")("int32");
    } catch (py::error_already_set& e) {
      if (is_overflow(e)) return element;
    }
  }
  return py::none();
}

}  // namespace detail

/// Refuses `src` when numpy would convert it to int32 with a value change (see
/// detail::int32_misfit). Anything numpy cannot make an array of is left to the
/// conversion.
inline void check_int32_values(py::handle src, const char* name) {
  const py::array a = py::array::ensure(src);
  if (!a || a.size() == 0) return;
  const py::object bad = detail::int32_misfit(a);
  if (bad.is_none()) return;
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
