// The _bvh module: the two hierarchy classes, then every query overload in its
// registration order. Overloads of one name are tried in the order they are
// registered here, so the order of the rows below is part of the module's
// behaviour: keep it.
#include "bvh/pybind_eigen.hpp"  // first: see there

#include <limits>

#include "bvh/bvh_class.hpp"
#include "bvh/queries_collect.hpp"
#include "bvh/queries_count.hpp"
#include "bvh/queries_min_dist_isect.hpp"
#include "bvh/queries_point.hpp"
#include "bvh/queries_range.hpp"
#include "bvh/queries_slide.hpp"

namespace py = pybind11;
using namespace morvane::bind;

namespace {

using IntVec = Eigen::Matrix<int, -1, 1>;

IntVec one_int(int v) {
  IntVec r(1);
  r[0] = v;
  return r;
}

void bind_bvh_module(py::module_& m) {
  bind_sphere_bvh_class<float>(m, "SphereBVH_float");
  bind_sphere_bvh_class<double>(m, "SphereBVH_double");

  // --- 1-20: minimum distance and intersection (queries_min_dist_isect.hpp)
  /*  1 */ m.def("bvh_min_dist", &bvh_min_dist<double>, "min pair distance", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"));
  /*  2 */ m.def("bvh_min_dist", &bvh_min_dist<float>, "min pair distance", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"));
  /*  3 */ m.def("bvh_min_dist_vec", &bvh_min_dist_vec<double>, "min pair distance", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"));
  /*  4 */ m.def("bvh_min_dist_vec", &bvh_min_dist_vec<float>, "min pair distance", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"));
  /*  5 */ m.def("bvh_min_dist_fixed", &bvh_min_dist_fixed<double>);
  /*  6 */ m.def("bvh_min_dist_fixed", &bvh_min_dist_fixed<float>);
  /*  7 */ m.def("naive_min_dist", &naive_min_dist<float>);
  /*  8 */ m.def("naive_min_dist", &naive_min_dist<double>);
  /*  9 */ m.def("naive_min_dist_fixed", &naive_min_dist_fixed<float>);
  /* 10 */ m.def("naive_min_dist_fixed", &naive_min_dist_fixed<double>);
  /* 11 */ m.def("bvh_isect", &bvh_isect<float>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"));
  /* 12 */ m.def("bvh_isect", &bvh_isect<double>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"));
  /* 13 */ m.def("bvh_isect_vec", &bvh_isect_vec<float>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"));
  /* 14 */ m.def("bvh_isect_vec", &bvh_isect_vec<double>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"));
  /* 15 */ m.def("bvh_isect_fixed", &bvh_isect_fixed<float>);
  /* 16 */ m.def("bvh_isect_fixed", &bvh_isect_fixed<double>);
  /* 17 */ m.def("naive_isect", &naive_isect<float>);
  /* 18 */ m.def("naive_isect", &naive_isect<double>);
  /* 19 */ m.def("naive_isect_fixed", &naive_isect_fixed<float>);
  /* 20 */ m.def("naive_isect_fixed", &naive_isect_fixed<double>);

  // --- 21-27: id-range intersection (queries_range.hpp)
  const IntVec zero = one_int(0), top = one_int(99999999);
  /* 21 */ m.def("bvh_isect_fixed_range_vec", &bvh_isect_fixed_range_vec<double>, "intersction test with input range", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"), py::arg("lb1") = zero, py::arg("ub1") = top, py::arg("lb2") = zero, py::arg("ub2") = top);
  /* 22 */ m.def("bvh_isect_fixed_range_vec", &bvh_isect_fixed_range_vec<float>, "intersction test with input range", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"), py::arg("lb1") = zero, py::arg("ub1") = top, py::arg("lb2") = zero, py::arg("ub2") = top);
  /* 23 */ m.def("bvh_isect_range_single", &bvh_isect_range_single<float>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"), py::arg("maxtrim") = -1, py::arg("maxtrim_lb") = -1, py::arg("maxtrim_ub") = -1, py::arg("nasym1") = -1);
  /* 24 */ m.def("bvh_isect_range_single", &bvh_isect_range_single<double>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"), py::arg("maxtrim") = -1, py::arg("maxtrim_lb") = -1, py::arg("maxtrim_ub") = -1, py::arg("nasym1") = -1);
  /* 25 */ m.def("bvh_isect_range", &bvh_isect_range<float>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"), py::arg("maxtrim") = -1, py::arg("maxtrim_lb") = -1, py::arg("maxtrim_ub") = -1, py::arg("nasym1") = -1);
  /* 26 */ m.def("bvh_isect_range", &bvh_isect_range<double>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"), py::arg("maxtrim") = -1, py::arg("maxtrim_lb") = -1, py::arg("maxtrim_ub") = -1, py::arg("nasym1") = -1);
  /* 27 */ m.def("naive_bvh_isect_range", &naive_bvh_isect_range<double>, "intersction test", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("mindist"));

  // --- 28-31: slide into contact (queries_slide.hpp)
  /* 28 */ m.def("bvh_slide", &bvh_slide<float>, "slide into contact", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("rad"), py::arg("dirn"));
  /* 29 */ m.def("bvh_slide", &bvh_slide<double>, "slide into contact", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("rad"), py::arg("dirn"));
  /* 30 */ m.def("bvh_slide_vec", &bvh_slide_vec<float>, "slide into contact", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("rad"), py::arg("dirn"));
  /* 31 */ m.def("bvh_slide_vec", &bvh_slide_vec<double>, "slide into contact", py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("rad"), py::arg("dirn"));

  // --- 32-39: pair collection (queries_collect.hpp)
  /* 32 */ m.def("bvh_collect_pairs", &bvh_collect_pairs<float>);
  /* 33 */ m.def("bvh_collect_pairs", &bvh_collect_pairs<double>);
  /* 34 */ m.def("bvh_collect_pairs_vec", &bvh_collect_pairs_vec<float, float>);
  /* 35 */ m.def("bvh_collect_pairs_vec", &bvh_collect_pairs_vec<float, double>);
  /* 36 */ m.def("bvh_collect_pairs_vec", &bvh_collect_pairs_vec<double, float>);
  /* 37 */ m.def("bvh_collect_pairs_vec", &bvh_collect_pairs_vec<double, double>);
  /* 38 */ m.def("naive_collect_pairs", &naive_collect_pairs<float>);
  /* 39 */ m.def("naive_collect_pairs", &naive_collect_pairs<double>);

  // --- 40-43: pair counting (queries_count.hpp)
  /* 40 */ m.def("bvh_count_pairs", &bvh_count_pairs<float>);
  /* 41 */ m.def("bvh_count_pairs", &bvh_count_pairs<double>);
  /* 42 */ m.def("bvh_count_pairs_vec", &bvh_count_pairs_vec<float>);
  /* 43 */ m.def("bvh_count_pairs_vec", &bvh_count_pairs_vec<double>);

  // --- 44-45: object listing (queries_point.hpp)
  /* 44 */ m.def("bvh_print", &bvh_print<float>);
  /* 45 */ m.def("bvh_print", &bvh_print<double>);

  // --- 46-47: nearest object to a point (queries_point.hpp)
  /* 46 */ m.def("bvh_min_dist_one", &bvh_min_dist_one<float>);
  /* 47 */ m.def("bvh_min_dist_one", &bvh_min_dist_one<double>);

  // --- 48-51: pair collection with id windows (queries_collect.hpp)
  const IntVec imin = one_int(std::numeric_limits<int>::min()), imax = one_int(std::numeric_limits<int>::max());
  /* 48 */ m.def("bvh_collect_pairs_range_vec", &bvh_collect_pairs_range_vec<double, float>, py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("maxdist"), py::arg("lb1") = imin, py::arg("ub1") = imax, py::arg("nasym1") = -1, py::arg("lb2") = imin, py::arg("ub2") = imax, py::arg("nasym2") = -1);
  /* 49 */ m.def("bvh_collect_pairs_range_vec", &bvh_collect_pairs_range_vec<double, double>, py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("maxdist"), py::arg("lb1") = imin, py::arg("ub1") = imax, py::arg("nasym1") = -1, py::arg("lb2") = imin, py::arg("ub2") = imax, py::arg("nasym2") = -1);
  /* 50 */ m.def("bvh_collect_pairs_range_vec", &bvh_collect_pairs_range_vec<float, float>, py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("maxdist"), py::arg("lb1") = imin, py::arg("ub1") = imax, py::arg("nasym1") = -1, py::arg("lb2") = imin, py::arg("ub2") = imax, py::arg("nasym2") = -1);
  /* 51 */ m.def("bvh_collect_pairs_range_vec", &bvh_collect_pairs_range_vec<float, double>, py::arg("bvh1"), py::arg("bvh2"), py::arg("pos1"), py::arg("pos2"), py::arg("maxdist"), py::arg("lb1") = imin, py::arg("ub1") = imax, py::arg("nasym1") = -1, py::arg("lb2") = imin, py::arg("ub2") = imax, py::arg("nasym2") = -1);
}

}  // namespace

PYBIND11_MODULE(_bvh, m) { bind_bvh_module(m); }
