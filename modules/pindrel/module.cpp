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
#include <cstring>
#include <memory>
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

/// The `coords` argument: the binding library's in-place reference of the
/// caller's matrix, or, when the caller's buffer is not aligned for T (numpy
/// accepts arrays at any byte offset), a reference to an aligned copy of it, so
/// that no T is read through a misaligned pointer. Either way the caller's array
/// is only read. Accepts exactly what the reference accepts and prints as it.
template <class T>
struct CoordsArg {
  RowMatrixRef<T>* ref = nullptr;
};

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

}  // namespace

namespace pybind11::detail {

template <class T>
struct type_caster<CoordsArg<T>> {
  using Ref = RowMatrixRef<T>;
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  static constexpr auto name = make_caster<Ref>::name;
  template <class U> using cast_op_type = CoordsArg<T>&;
  explicit operator CoordsArg<T>&() { return value; }

  bool load(handle src, bool convert) {
    if (!in_place.load(src, convert)) return false;
    Ref& r = static_cast<Ref&>(in_place);
    // Accepted only as the caller's own C-contiguous array: its elements are
    // the buffer's rows * cols consecutive values.
    const void* data = reinterpret_borrow<array>(src).data();
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0 || r.size() == 0) {
      value.ref = &r;
      return true;
    }
    aligned.resize(r.rows(), r.cols());
    std::memcpy(aligned.data(), data, static_cast<std::size_t>(aligned.size()) * sizeof(T));
    aligned_ref.reset(new Ref(aligned));
    value.ref = aligned_ref.get();
    return true;
  }

 private:
  make_caster<Ref> in_place;
  Matrix aligned;
  std::unique_ptr<Ref> aligned_ref;
  CoordsArg<T> value;
};

}  // namespace pybind11::detail

namespace {

/// pindrel on the matrix of a CoordsArg.
template <class T>
py::tuple pindrel_entry(CoordsArg<T> coords, T radius) {
  return pindrel<T>(*coords.ref, radius);
}

}  // namespace

PYBIND11_MODULE(_pindrel, m) {
  m.def("pindrel", &pindrel_entry<double>);
  m.def("pindrel", &pindrel_entry<float>);
}
