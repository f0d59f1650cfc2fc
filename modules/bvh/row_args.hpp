// Numbers that never decide which overload of a function runs.
//
// The binding library tries the overloads of a name in their registration
// order twice: first taking every argument only as it is (a Python float for a
// float or double parameter, a numpy array of exactly the parameter's dtype for
// an array or vector parameter), then once more with conversions. A call with
// one argument that needs a conversion therefore skips the first pass, and runs
// the first overload that accepts it with conversions. Where the overloads of a
// name differ only by the dtype of their pose arrays (bvh_collect_pairs_vec,
// bvh_collect_pairs_range_vec, dravel2_split), that sent a call with float64
// poses and a distance given as a Python int or a numpy scalar to the float32
// row, which rounded the poses to float32.
//
// row<F> is F as a registered row: its float, double and int parameters take
// their value alike in both passes, by the conversion of the second pass (a
// Python int, a bool, a numpy scalar or any other number Python can turn into
// a float stands for a float; anything the int conversion takes for an int),
// and so do its int32 vectors (Int32Arg, int32_arg.hpp). The hierarchy classes
// and the pose arrays then decide alone which row runs; which values a row
// accepts, and how they convert, is what the second pass always did. The
// signature texts are those of the plain types.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace morvane::bind {

/// A float, double or int parameter converted in both passes of overload
/// resolution.
template <class T>
struct Number {
  T value;
};

namespace row_args {

/// How parameter type A of a function is taken by its row: numbers as
/// Number<A>, everything else as it is.
template <class A>
struct Param {
  using type = A;
  static A&& get(A& a) { return static_cast<A&&>(a); }
};

template <class T>
struct NumberParam {
  using type = Number<T>;
  static T get(const Number<T>& n) { return n.value; }
};

template <> struct Param<float> : NumberParam<float> {};
template <> struct Param<double> : NumberParam<double> {};
template <> struct Param<int> : NumberParam<int> {};

template <auto F>
struct Row;

template <class R, class... A, R (*F)(A...)>
struct Row<F> {
  static R call(typename Param<A>::type... a) {
    // F is called out of line, through a pointer the compiler cannot follow:
    // inlined here, the entry point and the traversals below it would be
    // compiled a second time in the registering unit, under other inlining
    // decisions than in the unit that instantiates them (bvh_isect_vec ran 13%
    // slower so).
    R (*volatile f)(A...) = F;
    return f(Param<A>::get(a)...);
  }
};

}  // namespace row_args

/// The function registered for F: F with its numbers taken as Number<T>.
template <auto F>
constexpr auto row = &row_args::Row<F>::call;

}  // namespace morvane::bind

namespace pybind11::detail {

template <class T>
struct type_caster<morvane::bind::Number<T>> {
  PYBIND11_TYPE_CASTER(morvane::bind::Number<T>, make_caster<T>::name);

  /// Converts in both passes (the flag is not read), as the second pass would.
  bool load(handle src, bool) {
    make_caster<T> inner;
    if (!inner.load(src, true)) return false;
    value.value = cast_op<T>(inner);
    return true;
  }

  static handle cast(const morvane::bind::Number<T>& v, return_value_policy policy, handle parent) {
    return make_caster<T>::cast(v.value, policy, parent);
  }
};

}  // namespace pybind11::detail
