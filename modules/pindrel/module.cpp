// The _pindrel module: greedy first-fit radius clustering of the rows of a matrix.
// Each row, in order, joins the first earlier seed within the radius or becomes a
// new seed.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace {

/// A writeable, C-contiguous matrix of T referenced in place; the binding library
/// refuses every array it would have to copy.
template <class T>
using RowMatrixRef =
    Eigen::Ref<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>;

template <class T> using RowVectorMap = Eigen::Map<const Eigen::Matrix<T, 1, Eigen::Dynamic>>;

/// Returns (seed rows as an int32 array, label of every row as a list). `coords` is
/// only read, with the interpreter lock released for the whole computation.
template <class T>
py::tuple pindrel(RowMatrixRef<T> coords, T radius) {
  Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> seed_rows;
  std::vector<int> labels;
  {
    py::gil_scoped_release release;
    const Eigen::Index m = coords.rows();
    const Eigen::Index n = coords.cols();
    if (m > std::numeric_limits<std::int32_t>::max())
      throw std::runtime_error("pindrel: more rows than an int32 row index can number");
    const T r2 = radius * radius;
    // Seeds in creation order: their copied rows back to back (n values each) and
    // their row indices.
    std::vector<T> seed_points;
    std::vector<std::int32_t> seeds;
    labels.reserve(static_cast<std::size_t>(m));
    for (std::int32_t i = 0; i < m; ++i) {
      const auto row = coords.row(i);
      const T* p = seed_points.data();
      std::size_t s = 0;
      for (; s < seeds.size(); ++s, p += n) {
        if (r2 >= (row - RowVectorMap<T>(p, n)).squaredNorm()) break;
      }
      if (s < seeds.size()) {
        labels.push_back(seeds[s]);
      } else {
        seed_points.insert(seed_points.end(), row.data(), row.data() + n);
        seeds.push_back(i);
        labels.push_back(i);
      }
    }
    seed_rows = Eigen::Map<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>>(
        seeds.data(), static_cast<Eigen::Index>(seeds.size()));
  }
  return py::make_tuple(seed_rows, labels);
}

/// Registers the instance for T as a further overload of the module's `pindrel`.
template <class T>
void add_pindrel(py::module_& m) {
  py::cpp_function f(&pindrel<T>, py::name("pindrel"), py::scope(m), py::sibling(py::getattr(m, "pindrel", py::none())));
  m.add_object("pindrel", f, /*overwrite=*/true);
}

}  // namespace

PYBIND11_MODULE(_pindrel, m) {
  add_pindrel<double>(m);
  add_pindrel<float>(m);
}
