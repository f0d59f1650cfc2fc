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
// are not examined. It takes its value alike in both passes of the binding
// library's overload resolution, as the numbers of row_args.hpp do.
//
// Numeric arrays are checked by their extremes. Object and string arrays are
// checked element by element, because numpy's cast takes their elements one
// at a time and stops at the first it cannot convert: an element after that
// one may still hold a value outside int32, and a numpy complex element loses
// its imaginary part without an error. The elements of the common types (None,
// bool, int, float, complex, str, bytes and the numpy integer, float, complex
// and bool scalars of those widths) are judged here without numpy, a text
// parsed only when it can hold an int of ten digits or more; only other
// objects are handed to numpy one by one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <pybind11/gil_safe_call_once.h>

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

/// A float value that truncates into int32 (the rule of int32_misfit_by_range).
inline bool float_fits_int32(double x) { return x > -2147483649.0 && x < 2147483648.0; }

/// An int object whose value lies in int32.
inline bool long_fits_int32(PyObject* v) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  return overflow == 0 && x >= -2147483647LL - 1 && x <= 2147483647LL;
}

/// Whether int() of a text can give a value outside int32: int() accepts
/// decimal digits of any script, blanks around them, one sign and underscores
/// between digits, so a text with any other character is no int at all, and
/// one with fewer than ten digits lies within +-999999999. `at(i)` is the
/// code of character i; `blank` and `digit` classify codes.
template <class At, class Blank, class Digit>
bool text_may_leave_int32(py::ssize_t length, At at, Blank blank, Digit digit) {
  int digits = 0;
  for (py::ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = at(i);
    if (digit(c))
      ++digits;
    else if (!(blank(c) || c == '+' || c == '-' || c == '_'))
      return false;
  }
  return digits >= 10;
}

inline bool text_may_leave_int32(PyObject* e) {
  if (PyUnicode_Check(e)) {
    const int kind = PyUnicode_KIND(e);
    const void* data = PyUnicode_DATA(e);
    return text_may_leave_int32(
        PyUnicode_GET_LENGTH(e), [&](py::ssize_t i) { return PyUnicode_READ(kind, data, i); },
        [](Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) != 0; }, [](Py_UCS4 c) { return Py_UNICODE_TODECIMAL(c) >= 0; });
  }
  const char* s = PyBytes_AS_STRING(e);
  return text_may_leave_int32(
      PyBytes_GET_SIZE(e), [&](py::ssize_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(s[i])); },
      [](Py_UCS4 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }, [](Py_UCS4 c) { return c >= '0' && c <= '9'; });
}

/// The numpy scalar types whose elements are judged without numpy.
struct NumpyScalarTypes {
  PyTypeObject* integers[10] = {};  // int8 ... uint64, every C integer width
  PyTypeObject* float16 = nullptr;
  PyTypeObject* float32 = nullptr;
  PyTypeObject* float64 = nullptr;
  PyTypeObject* complex64 = nullptr;
  PyTypeObject* complex128 = nullptr;
  PyTypeObject* bool_ = nullptr;
  PyTypeObject* str_ = nullptr;
  PyTypeObject* bytes_ = nullptr;
};

/// Looked up once; numpy's scalar types live as long as the process.
inline const NumpyScalarTypes& numpy_scalar_types() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyScalarTypes> storage;
  return storage
      .call_once_and_store_result([] {
        const py::module_ np = py::module_::import("numpy");
        const auto type_of = [&](const char* code) {
          return reinterpret_cast<PyTypeObject*>(np.attr("dtype")(code).attr("type").ptr());
        };
        NumpyScalarTypes t;
        const char* const int_codes[10] = {"b", "B", "h", "H", "i", "I", "l", "L", "q", "Q"};
        for (int k = 0; k < 10; ++k) t.integers[k] = type_of(int_codes[k]);
        t.float16 = type_of("e");
        t.float32 = type_of("f");
        t.float64 = type_of("d");
        t.complex64 = type_of("F");
        t.complex128 = type_of("D");
        t.bool_ = type_of("?");
        t.str_ = type_of("U");
        t.bytes_ = type_of("S");
        return t;
      })
      .get_stored();
}

enum class Fit { yes, no, unknown };

inline Fit fit_of(bool fits) { return fits ? Fit::yes : Fit::no; }

/// The verdict on one element of an object array, for the common types; the
/// rules are those numpy's cast of the element alone would get (see
/// element_misfits). Fit::yes also stands for an element the cast refuses (the
/// conversion refuses it then); Fit::unknown for any other type.
inline Fit element_fit(PyObject* e, const NumpyScalarTypes& np) {
  if (e == nullptr || e == Py_None || PyBool_Check(e)) return Fit::yes;
  PyTypeObject* const t = Py_TYPE(e);
  if (PyLong_CheckExact(e)) return fit_of(long_fits_int32(e));
  if (PyFloat_CheckExact(e) || t == np.float64) return fit_of(float_fits_int32(PyFloat_AS_DOUBLE(e)));
  if (PyUnicode_CheckExact(e) || t == np.str_ || PyBytes_CheckExact(e) || t == np.bytes_) {
    if (!text_may_leave_int32(e)) return Fit::yes;
    const py::object v = py::reinterpret_steal<py::object>(PyNumber_Long(e));
    if (!v) {
      PyErr_Clear();  // no int: the cast refuses it
      return Fit::yes;
    }
    return fit_of(long_fits_int32(v.ptr()));
  }
  if (PyComplex_CheckExact(e) || t == np.complex128 || t == np.complex64) {
    // The cast drops the imaginary part: it must be 0 (NaN is not).
    const Py_complex c = PyComplex_AsCComplex(e);
    if (c.real == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return Fit::unknown;
    }
    return fit_of(c.imag == 0.0 && float_fits_int32(c.real));
  }
  if (t == np.bool_) return Fit::yes;
  if (t == np.float32 || t == np.float16) return fit_of(float_fits_int32(PyFloat_AsDouble(e)));  // widened exactly
  for (PyTypeObject* it : np.integers)
    if (t == it) {
      const py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(e));
      if (!v) {
        PyErr_Clear();
        return Fit::unknown;
      }
      return fit_of(long_fits_int32(v.ptr()));
    }
  return Fit::unknown;
}

inline py::object int32_misfit(const py::array& a);

/// Whether numpy's cast of `element` alone, taken as numpy makes an array of
/// it, would change a value beyond truncation: a numeric array by the rules
/// of int32_misfit, anything else by the cast refusing it with an
/// OverflowError.
inline bool element_misfits(const py::object& element) {
  const py::array one(py::module_::import("numpy").attr("asarray")(element));
  if (one.size() == 0) return false;
  const char kind = one.dtype().kind();
  if (kind != 'O' && kind != 'S' && kind != 'U' && kind != 'T' && kind != 'V') return !int32_misfit(one).is_none();
  try {
    one.attr("astype")("int32");
  } catch (py::error_already_set& e) {
    return is_overflow(e);
  }
  return false;
}

/// The flat index of the first element of `objects` (an object array) that
/// numpy's cast to int32 would change beyond truncation, or -1.
inline py::ssize_t first_object_misfit(const py::array& objects) {
  const NumpyScalarTypes& np = numpy_scalar_types();
  const py::array flat = objects.attr("ravel")();  // C-contiguous
  const py::ssize_t n = flat.size();
  PyObject* const* items = static_cast<PyObject* const*>(flat.data());
  for (py::ssize_t i = 0; i < n; ++i) {
    // Held while it is judged: judging may run the element's own Python code.
    const py::object e = py::reinterpret_borrow<py::object>(items[i] ? items[i] : Py_None);
    const Fit f = element_fit(e.ptr(), np);
    if (f == Fit::no || (f == Fit::unknown && element_misfits(e))) return i;
  }
  return -1;
}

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
    case 'O': {
      const py::ssize_t i = first_object_misfit(a);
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
  // Strings, bytes and raw bytes: numpy's cast takes int() of each element's
  // text (str for strings, bytes for the others), which is what they are as
  // objects.
  const py::ssize_t i = first_object_misfit(py::array(a.attr("astype")("object")));
  return i < 0 ? py::object(py::none()) : flat_item(a, i);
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

  /// Converts in both passes of overload resolution (the flag is not read),
  /// so that an id vector never decides which overload runs (row_args.hpp).
  bool load(handle src, bool) {
    if (!isinstance<array_t<int>>(src)) morvane::bind::check_int32_values(src, Name::value);
    make_caster<Vector> inner;
    if (!inner.load(src, true)) return false;
    value.values = std::move(cast_op<Vector&>(inner));
    return true;
  }

  static handle cast(const morvane::bind::Int32Arg<Name>& v, return_value_policy policy, handle parent) {
    return make_caster<Vector>::cast(v.values, policy, parent);
  }
};

}  // namespace pybind11::detail
