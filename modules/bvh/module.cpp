// The _bvh module: the two hierarchy classes, then every query overload in its
// registration order. Overloads of one name are tried in the order they are
// registered here, so the order of the rows below is part of the module's
// behaviour: keep it. Every row registers row<F> (row_args.hpp), so that its
// numbers and id vectors never decide which row runs: the hierarchy classes
// select the rows of a name, and the pose dtype the row of those.
//
// The query entry points are compiled in their own units (queries_*.cpp); this
// unit only registers them.
#include "bvh/binding_types.hpp"  // first: see there

#include <limits>
#include <tuple>

#include "bvh/bvh_class.hpp"
#include "bvh/queries_collect.hpp"
#include "bvh/queries_count.hpp"
#include "bvh/queries_min_dist_isect.hpp"
#include "bvh/queries_point.hpp"
#include "bvh/queries_range.hpp"
#include "bvh/queries_slide.hpp"
#include "bvh/row_args.hpp"

namespace py = pybind11;
using namespace morvane::bind;

namespace {

Int32Vec one_int(int v) {
  Int32Vec r(1);
  r[0] = v;
  return r;
}

// Named argument lists of the table. Each row calls its list anew, so that every
// row converts its vector defaults into its own numpy arrays.

auto n4() { return std::make_tuple(py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2")); }

auto n5() { return std::tuple_cat(n4(), std::make_tuple(py::arg("mindist"))); }

auto n6() { return std::tuple_cat(n4(), std::make_tuple(py::arg("rad"), py::arg("dirn"))); }

auto n9r(const Int32Vec& zero, const Int32Vec& top) {
  return std::tuple_cat(n5(), std::make_tuple(py::arg("lb1") = zero, py::arg("ub1") = top, py::arg("lb2") = zero,
                                              py::arg("ub2") = top));
}

auto n9t() {
  return std::tuple_cat(n5(), std::make_tuple(py::arg("maxtrim") = -1, py::arg("maxtrim_lb") = -1,
                                              py::arg("maxtrim_ub") = -1, py::arg("nasym1") = -1));
}

auto n11(const Int32Vec& imin, const Int32Vec& imax) {
  return std::tuple_cat(n4(), std::make_tuple(py::arg("maxdist"), py::arg("lb1") = imin, py::arg("ub1") = imax,
                                              py::arg("nasym1") = -1, py::arg("lb2") = imin, py::arg("ub2") = imax,
                                              py::arg("nasym2") = -1));
}

/// A table row with a docstring and named arguments.
template <class F, class... Args>
void def(py::module_& m, const char* name, F f, const char* doc, const std::tuple<Args...>& args) {
  std::apply([&](const Args&... a) { m.def(name, f, doc, a...); }, args);
}

/// A table row with named arguments and no docstring.
template <class F, class... Args>
void def(py::module_& m, const char* name, F f, const std::tuple<Args...>& args) {
  std::apply([&](const Args&... a) { m.def(name, f, a...); }, args);
}

/// A table row with neither: the arguments are taken by position only.
template <class F>
void def(py::module_& m, const char* name, F f) {
  m.def(name, f);
}

void bind_bvh_module(py::module_& m) {
  bind_sphere_bvh_class<float>(m, "SphereBVH_float");
  bind_sphere_bvh_class<double>(m, "SphereBVH_double");

  // --- 1-20: minimum distance and intersection (queries_min_dist_isect.hpp)
  /*  1 */ def(m, "bvh_min_dist", row<&MinDistIsect<double>::bvh_min_dist>, "min pair distance", n4());
  /*  2 */ def(m, "bvh_min_dist", row<&MinDistIsect<float>::bvh_min_dist>, "min pair distance", n4());
  /*  3 */ def(m, "bvh_min_dist_vec", row<&MinDistIsect<double>::bvh_min_dist_vec>, "min pair distance", n4());
  /*  4 */ def(m, "bvh_min_dist_vec", row<&MinDistIsect<float>::bvh_min_dist_vec>, "min pair distance", n4());
  /*  5 */ def(m, "bvh_min_dist_fixed", row<&MinDistIsect<double>::bvh_min_dist_fixed>);
  /*  6 */ def(m, "bvh_min_dist_fixed", row<&MinDistIsect<float>::bvh_min_dist_fixed>);
  /*  7 */ def(m, "naive_min_dist", row<&MinDistIsect<float>::naive_min_dist>);
  /*  8 */ def(m, "naive_min_dist", row<&MinDistIsect<double>::naive_min_dist>);
  /*  9 */ def(m, "naive_min_dist_fixed", row<&MinDistIsect<float>::naive_min_dist_fixed>);
  /* 10 */ def(m, "naive_min_dist_fixed", row<&MinDistIsect<double>::naive_min_dist_fixed>);
  /* 11 */ def(m, "bvh_isect", row<&MinDistIsect<float>::bvh_isect>, "intersction test", n5());
  /* 12 */ def(m, "bvh_isect", row<&MinDistIsect<double>::bvh_isect>, "intersction test", n5());
  /* 13 */ def(m, "bvh_isect_vec", row<&MinDistIsect<float>::bvh_isect_vec>, "intersction test", n5());
  /* 14 */ def(m, "bvh_isect_vec", row<&MinDistIsect<double>::bvh_isect_vec>, "intersction test", n5());
  /* 15 */ def(m, "bvh_isect_fixed", row<&MinDistIsect<float>::bvh_isect_fixed>);
  /* 16 */ def(m, "bvh_isect_fixed", row<&MinDistIsect<double>::bvh_isect_fixed>);
  /* 17 */ def(m, "naive_isect", row<&MinDistIsect<float>::naive_isect>);
  /* 18 */ def(m, "naive_isect", row<&MinDistIsect<double>::naive_isect>);
  /* 19 */ def(m, "naive_isect_fixed", row<&MinDistIsect<float>::naive_isect_fixed>);
  /* 20 */ def(m, "naive_isect_fixed", row<&MinDistIsect<double>::naive_isect_fixed>);

  // --- 21-27: id-range intersection (queries_range.hpp)
  const Int32Vec zero = one_int(0), top = one_int(99999999);
  const char* const with_range = "intersction test with input range";
  /* 21 */ def(m, "bvh_isect_fixed_range_vec", row<&RangeIsect<double>::bvh_isect_fixed_range_vec>,
               with_range, n9r(zero, top));
  /* 22 */ def(m, "bvh_isect_fixed_range_vec", row<&RangeIsect<float>::bvh_isect_fixed_range_vec>,
               with_range, n9r(zero, top));
  /* 23 */ def(m, "bvh_isect_range_single", row<&RangeIsect<float>::bvh_isect_range_single>, "intersction test", n9t());
  /* 24 */ def(m, "bvh_isect_range_single", row<&RangeIsect<double>::bvh_isect_range_single>, "intersction test",
               n9t());
  /* 25 */ def(m, "bvh_isect_range", row<&RangeIsect<float>::bvh_isect_range>, "intersction test", n9t());
  /* 26 */ def(m, "bvh_isect_range", row<&RangeIsect<double>::bvh_isect_range>, "intersction test", n9t());
  /* 27 */ def(m, "naive_bvh_isect_range", row<&RangeIsect<double>::naive_bvh_isect_range>, "intersction test", n5());

  // --- 28-31: slide into contact (queries_slide.hpp)
  /* 28 */ def(m, "bvh_slide", row<&Slide<float>::bvh_slide>, "slide into contact", n6());
  /* 29 */ def(m, "bvh_slide", row<&Slide<double>::bvh_slide>, "slide into contact", n6());
  /* 30 */ def(m, "bvh_slide_vec", row<&Slide<float>::bvh_slide_vec>, "slide into contact", n6());
  /* 31 */ def(m, "bvh_slide_vec", row<&Slide<double>::bvh_slide_vec>, "slide into contact", n6());

  // --- 32-39: pair collection (queries_collect.hpp)
  /* 32 */ def(m, "bvh_collect_pairs", row<&CollectPairs<float>::bvh_collect_pairs>);
  /* 33 */ def(m, "bvh_collect_pairs", row<&CollectPairs<double>::bvh_collect_pairs>);
  /* 34 */ def(m, "bvh_collect_pairs_vec", row<&CollectPoseStacks<float, float>::bvh_collect_pairs_vec>);
  /* 35 */ def(m, "bvh_collect_pairs_vec", row<&CollectPoseStacks<float, double>::bvh_collect_pairs_vec>);
  /* 36 */ def(m, "bvh_collect_pairs_vec", row<&CollectPoseStacks<double, float>::bvh_collect_pairs_vec>);
  /* 37 */ def(m, "bvh_collect_pairs_vec", row<&CollectPoseStacks<double, double>::bvh_collect_pairs_vec>);
  /* 38 */ def(m, "naive_collect_pairs", row<&CollectPairs<float>::naive_collect_pairs>);
  /* 39 */ def(m, "naive_collect_pairs", row<&CollectPairs<double>::naive_collect_pairs>);

  // --- 40-43: pair counting (queries_count.hpp)
  /* 40 */ def(m, "bvh_count_pairs", row<&CountPairs<float>::bvh_count_pairs>);
  /* 41 */ def(m, "bvh_count_pairs", row<&CountPairs<double>::bvh_count_pairs>);
  /* 42 */ def(m, "bvh_count_pairs_vec", row<&CountPairs<float>::bvh_count_pairs_vec>);
  /* 43 */ def(m, "bvh_count_pairs_vec", row<&CountPairs<double>::bvh_count_pairs_vec>);

  // --- 44-45: object listing (queries_point.hpp)
  /* 44 */ def(m, "bvh_print", row<&PointQueries<float>::bvh_print>);
  /* 45 */ def(m, "bvh_print", row<&PointQueries<double>::bvh_print>);

  // --- 46-47: nearest object to a point (queries_point.hpp)
  /* 46 */ def(m, "bvh_min_dist_one", row<&PointQueries<float>::bvh_min_dist_one>);
  /* 47 */ def(m, "bvh_min_dist_one", row<&PointQueries<double>::bvh_min_dist_one>);

  // --- 48-51: pair collection with id windows (queries_collect.hpp)
  const Int32Vec imin = one_int(std::numeric_limits<int>::min()), imax = one_int(std::numeric_limits<int>::max());
  /* 48 */ def(m, "bvh_collect_pairs_range_vec", row<&CollectPoseStacks<double, float>::bvh_collect_pairs_range_vec>,
               n11(imin, imax));
  /* 49 */ def(m, "bvh_collect_pairs_range_vec", row<&CollectPoseStacks<double, double>::bvh_collect_pairs_range_vec>,
               n11(imin, imax));
  /* 50 */ def(m, "bvh_collect_pairs_range_vec", row<&CollectPoseStacks<float, float>::bvh_collect_pairs_range_vec>,
               n11(imin, imax));
  /* 51 */ def(m, "bvh_collect_pairs_range_vec", row<&CollectPoseStacks<float, double>::bvh_collect_pairs_range_vec>,
               n11(imin, imax));
}

}  // namespace

PYBIND11_MODULE(_bvh, m) { bind_bvh_module(m); }
