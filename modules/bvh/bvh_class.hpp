// Python classes SphereBVH_float / SphereBVH_double: construction, inspection
// and pickling of a hierarchy.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bvh/binding_types.hpp"

#include "bvh/hierarchy_caster.hpp"
#include "bvh/int32_arg.hpp"
#include "morvane/bvh/bvh.hpp"

namespace morvane::bind {

/// The build behind __init__: argument checks with the interpreter lock held,
/// the whole build with it released.
template <class T>
std::unique_ptr<BVH<T>> make_sphere_bvh(const RowMatrix<T>& coords, const BoolVec& which, const Int32Vec& ids) {
  bvh::check_sphere_bvh_args(coords.rows(), coords.cols(), which.size(), ids.size());
  py::gil_scoped_release release;
  return bvh::build_sphere_bvh<T>(coords, which, ids);
}

/// __init__: refuses an object that holds a hierarchy or is being built, then
/// builds and installs one.
template <class T>
void init_sphere_bvh(HierarchySlot<T> self, RowMatrix<T> coords, BoolVec which, Int32Arg<int32_names::ids> ids) {
  ConstructionClaim<T> claim(self);
  claim.install(make_sphere_bvh<T>(coords, which, ids));
}

/// Root sphere; a hierarchy without nodes is described by the sphere of its
/// objects: one object gives its position with the pad as radius, none gives
/// centre 0 and radius 0.
template <class T>
geom::Sphere<T> root_sphere(const BVH<T>& b) {
  if (!b.nodes.empty()) return b.nodes.back();
  geom::Sphere<T> s;
  if (b.objs.empty()) {
    s.center.setZero();
    s.radius = T(0);
  } else {
    s.center = b.objs.front().pos;
    s.radius = bvh::bvh_pad<T>();
  }
  return s;
}

template <class T>
py::array_t<T, py::array::forcecast> bvh_centers(BVH<T>& b) {
  const std::int32_t n = static_cast<std::int32_t>(b.objs.size());
  py::array_t<T, py::array::forcecast> out({static_cast<py::ssize_t>(n), py::ssize_t(4)});
  T* p = out.mutable_data();
  for (std::int32_t i = 0; i < n; ++i, p += 4) {
    const Vec3<T>& q = b.objs[i].pos;
    p[0] = q[0];
    p[1] = q[1];
    p[2] = q[2];
    p[3] = T(1);
  }
  return out;
}

template <class T>
Vec4<T> bvh_com(BVH<T>& b) {
  py::gil_scoped_release release;
  const std::int32_t n = static_cast<std::int32_t>(b.objs.size());
  const T c = static_cast<T>(n);
  T sx = 0, sy = 0, sz = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    sx += b.objs[i].pos[0];
    sy += b.objs[i].pos[1];
    sz += b.objs[i].pos[2];
  }
  return Vec4<T>(sx / c, sy / c, sz / c, c / c);
}

template <class T>
int bvh_min_lb(const BVH<T>& b) {
  int r = 0;
  for (const auto& s : b.nodes)
    if (s.lb < r) r = s.lb;
  return r;
}

template <class T>
int bvh_max_ub(const BVH<T>& b) {
  int r = 0;
  for (const auto& s : b.nodes)
    if (s.ub > r) r = s.ub;
  return r;
}

template <class T>
Int32Vec bvh_obj_id(const BVH<T>& b) {
  Int32Vec r(static_cast<Eigen::Index>(b.objs.size()));
  for (std::size_t i = 0; i < b.objs.size(); ++i) r[static_cast<Eigen::Index>(i)] = b.objs[i].idx;
  return r;
}

template <class T>
Int32Vec bvh_vol_lb(const BVH<T>& b) {
  Int32Vec r(static_cast<Eigen::Index>(b.nodes.size()));
  for (std::size_t i = 0; i < b.nodes.size(); ++i) r[static_cast<Eigen::Index>(i)] = b.nodes[i].lb;
  return r;
}

template <class T>
Int32Vec bvh_vol_ub(const BVH<T>& b) {
  Int32Vec r(static_cast<Eigen::Index>(b.nodes.size()));
  for (std::size_t i = 0; i < b.nodes.size(); ++i) r[static_cast<Eigen::Index>(i)] = b.nodes[i].ub;
  return r;
}

/// Pickled state: (child codes, node spheres N x 4, node id ranges N x 2,
/// object coordinates M x 3, object ids M).
template <class T>
py::tuple bvh_getstate(const BVH<T>& b) {
  const Eigen::Index k = static_cast<Eigen::Index>(b.child.size());
  const Eigen::Index n = static_cast<Eigen::Index>(b.nodes.size());
  const Eigen::Index m = static_cast<Eigen::Index>(b.objs.size());
  Int32Vec child(k);
  for (Eigen::Index i = 0; i < k; ++i) child[i] = b.child[static_cast<std::size_t>(i)];
  RowMatrix<T> spheres(n, 4);
  RowMatrix<int> ranges(n, 2);
  for (Eigen::Index j = 0; j < n; ++j) {
    const auto& s = b.nodes[static_cast<std::size_t>(j)];
    spheres.row(j) << s.center[0], s.center[1], s.center[2], s.radius;
    ranges.row(j) << s.lb, s.ub;
  }
  RowMatrix<T> coords(m, 3);
  Int32Vec ids(m);
  for (Eigen::Index j = 0; j < m; ++j) {
    const auto& o = b.objs[static_cast<std::size_t>(j)];
    coords.row(j) << o.pos[0], o.pos[1], o.pos[2];
    ids[j] = o.idx;
  }
  py::object i0 = py::cast(std::move(child)), i1 = py::cast(std::move(spheres)),
             i2 = py::cast(std::move(ranges)), i3 = py::cast(std::move(coords)),
             i4 = py::cast(std::move(ids));
  return py::make_tuple(i0, i1, i2, i3, i4);
}

namespace detail {

[[noreturn]] inline void bad_state(const std::string& what) {
  throw std::runtime_error("invalid hierarchy state: " + what);
}

/// Checks that converted state items describe a hierarchy that every query can
/// walk without leaving its containers: sizes and column counts agree, every
/// code is in range, every node is one of the three kinds, node children come
/// before their parent and no code is used twice (with the counts, every node
/// but the root and every object is then used exactly once, and the root is the
/// last node).
inline void validate_state(const Int32Vec& child, Eigen::Index sphere_rows, Eigen::Index sphere_cols,
                           Eigen::Index range_rows, Eigen::Index range_cols, Eigen::Index coord_rows,
                           Eigen::Index coord_cols, Eigen::Index m) {
  const Eigen::Index n = sphere_rows;
  if (sphere_cols < 4) bad_state("node spheres need 4 columns");
  if (range_rows < n || range_cols < 2) bad_state("node id ranges need one row of 2 columns per node");
  if (coord_rows < m || coord_cols < 3) bad_state("object coordinates need one row of 3 columns per object");
  if (n != (m >= 2 ? m - 1 : 0)) bad_state("a hierarchy of M objects has M - 1 nodes (none below 2 objects)");
  if (child.size() != 2 * n) bad_state("child codes must number twice the nodes");
  if (m > bvh::kMaxObjects) bad_state("too many objects");
  std::vector<char> used(static_cast<std::size_t>(n + m), 0);
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Index c0 = child[2 * k], c1 = child[2 * k + 1];
    if (c0 < 0 || c1 < 0 || c0 >= n + m || c1 >= n + m) bad_state("child code out of range");
    const bool node0 = c0 < n, node1 = c1 < n;
    if (node0 && c0 >= k) bad_state("node children must come before their parent");
    if (node1 && c1 >= k) bad_state("node children must come before their parent");
    if (!node0 && node1) bad_state("a node cannot have an object first and a node second");
    if (!node0 && !node1 && c1 != c0 + 1) bad_state("two object children must be neighbours");
    for (const Eigen::Index c : {c0, c1}) {
      if (used[static_cast<std::size_t>(c)]) bad_state("a child code is used twice");
      used[static_cast<std::size_t>(c)] = 1;
    }
  }
}

}  // namespace detail

/// Restores a hierarchy from a pickled state without recomputing anything; a
/// state whose items disagree with each other is refused.
template <class T>
std::unique_ptr<BVH<T>> bvh_setstate(const py::tuple& t) {
  auto b = std::make_unique<BVH<T>>();
  const Int32Vec child = t[0].cast<Int32Vec>();
  const RowMatrix<T> spheres = t[1].cast<RowMatrix<T>>();
  const RowMatrix<int> ranges = t[2].cast<RowMatrix<int>>();
  const RowMatrix<T> coords = t[3].cast<RowMatrix<T>>();
  const Int32Vec ids = t[4].cast<Int32Vec>();
  detail::validate_state(child, spheres.rows(), spheres.cols(), ranges.rows(), ranges.cols(), coords.rows(),
                         coords.cols(), ids.size());
  b->child.assign(child.data(), child.data() + child.size());
  b->nodes.resize(static_cast<std::size_t>(spheres.rows()));
  for (Eigen::Index j = 0; j < spheres.rows(); ++j) {
    auto& s = b->nodes[static_cast<std::size_t>(j)];
    s.center = Vec3<T>(spheres(j, 0), spheres(j, 1), spheres(j, 2));
    s.radius = spheres(j, 3);
    s.lb = ranges(j, 0);
    s.ub = ranges(j, 1);
  }
  b->objs.resize(static_cast<std::size_t>(ids.size()));
  for (Eigen::Index k = 0; k < ids.size(); ++k) {
    auto& o = b->objs[static_cast<std::size_t>(k)];
    o.pos = Vec3<T>(coords(k, 0), coords(k, 1), coords(k, 2));
    o.idx = ids[k];
  }
  return b;
}

/// __setstate__: as __init__, from a pickled state, with the lock held.
template <class T>
void setstate_sphere_bvh(HierarchySlot<T> self, const py::tuple& state) {
  ConstructionClaim<T> claim(self);
  claim.install(bvh_setstate<T>(state));
}


/// Registers the class of SphereBVH<T> under `name` with its members in order.
template <class T>
void bind_sphere_bvh_class(py::module_ m, const char* name) {
  py::class_<BVH<T>> cls(m, name);
  cls.def("__init__", &init_sphere_bvh<T>, py::arg("coords"), py::arg("which") = BoolVec(),
          py::arg("ids") = Int32Vec());
  cls.def("__len__", [](const BVH<T>& b) { return b.objs.size(); });
  cls.def("radius", [](const BVH<T>& b) { return root_sphere(b).radius; });
  cls.def("center", [](const BVH<T>& b) { return Vec3<T>(root_sphere(b).center); });
  cls.def("centers", &bvh_centers<T>);
  cls.def("com", &bvh_com<T>);
  cls.def("max_id", &bvh::largest_id<BVH<T>>);
  cls.def("min_lb", &bvh_min_lb<T>);
  cls.def("max_ub", &bvh_max_ub<T>);
  cls.def("obj_id", &bvh_obj_id<T>);
  cls.def("vol_lb", &bvh_vol_lb<T>);
  cls.def("vol_ub", &bvh_vol_ub<T>);
  cls.def("__getstate__", &bvh_getstate<T>);
  cls.def("__setstate__", &setstate_sphere_bvh<T>);
  // Protocols 0 and 1 would reduce through copyreg._reduce_ex, which cannot
  // make these objects; every protocol takes the protocol-2 reduction instead
  // (copyreg.__newobj__ and the state above, given to __setstate__).
  cls.def("__reduce_ex__", [](py::handle self, int protocol) {
    const py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return object_type.attr("__reduce_ex__")(self, protocol < 2 ? 2 : protocol);
  });
}
extern template void bind_sphere_bvh_class<float>(py::module_ m, const char* name);
extern template void bind_sphere_bvh_class<double>(py::module_ m, const char* name);

}  // namespace morvane::bind
