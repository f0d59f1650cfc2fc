// Top-down construction of a SphereBVH: every range of objects is split at its
// middle position along the direction between its two most separated extreme
// points; two-object ranges become a node merged from the objects' small
// spheres, larger ranges a node with the Welzl sphere of all their points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "morvane/bvh/select.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/welzl.hpp"

namespace morvane::bvh {

template <class T> using ObjVec = std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>>;
template <class T> using SphereVec = std::vector<geom::Sphere<T>, Eigen::aligned_allocator<geom::Sphere<T>>>;
template <class T> using CoordMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using KeepMask = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using IdVector = Eigen::Matrix<int, Eigen::Dynamic, 1>;

/// Min-side and max-side point of the chosen axis pair.
template <class T>
struct ExtremePair {
  Vec3<T> a, b;
};

/// Orders objects by their projection on dir.
template <class T>
struct ProjectionLess {
  Vec3<T> dir;
  T project(const Vec3<T>& p) const { return p[0] * dir[0] + (p[1] * dir[1] + p[2] * dir[2]); }
  bool operator()(const Eigen::PtIdx<T>& p, const Eigen::PtIdx<T>& q) const {
    return project(p.pos) < project(q.pos);
  }
};

/// The pair of per-axis extreme points (first minimum, first maximum) that lies
/// farthest apart; ties keep x, then y.
template <class T>
ExtremePair<T> most_separated_points(const Eigen::PtIdx<T>* first, const Eigen::PtIdx<T>* last) {
  const Eigen::PtIdx<T>* lo[3] = {first, first, first};
  const Eigen::PtIdx<T>* hi[3] = {first, first, first};
  for (const Eigen::PtIdx<T>* p = first; p != last; ++p)
    for (int ax = 0; ax < 3; ++ax) {
      if (p->pos[ax] < lo[ax]->pos[ax]) lo[ax] = p;
      if (p->pos[ax] > hi[ax]->pos[ax]) hi[ax] = p;
    }
  T d[3];
  for (int ax = 0; ax < 3; ++ax) d[ax] = (hi[ax]->pos - lo[ax]->pos).squaredNorm();
  int pick = 0;
  if (d[1] > d[0] && d[1] > d[2]) pick = 1;
  if (d[2] > d[0] && d[2] > d[1]) pick = 2;
  return {lo[pick]->pos, hi[pick]->pos};
}

/// The introselect of select.hpp by projection: afterwards no entry before nth
/// projects higher than nth, and none after it lower.
template <class T>
void nth_element_by_projection(Eigen::PtIdx<T>* first, Eigen::PtIdx<T>* nth, Eigen::PtIdx<T>* last,
                               const ProjectionLess<T>& less) {
  nth_element_by_key(first, nth, last, [&less](const Eigen::PtIdx<T>& p) { return less.project(p.pos); });
}

namespace detail {

/// Grows s just enough to enclose every finite position of [first, last).
/// Rounding at coordinates large against the pad can leave the formed sphere
/// short of an object; a sphere that already encloses them all is kept as it
/// is. Positions with a NaN or infinite coordinate stay outside, as in the
/// Welzl spheres.
template <class T>
void grow_to_enclose(geom::Sphere<T>& s, const Eigen::PtIdx<T>* first, const Eigen::PtIdx<T>* last) {
  T far = s.radius;
  for (const Eigen::PtIdx<T>* p = first; p != last; ++p) {
    const T d = (s.center - p->pos).norm();
    if (d > far && d != std::numeric_limits<T>::infinity()) far = d;
  }
  if (far > s.radius) s.radius = std::nextafter(far, std::numeric_limits<T>::infinity());
}

/// Node over the two objects with small spheres P and Q. An object with a NaN or
/// infinite coordinate is left out of the sphere, as in the Welzl spheres: the
/// node is then the other object's small sphere.
template <class T>
geom::Sphere<T> merge_two(const geom::Sphere<T>& P, const geom::Sphere<T>& Q) {
  geom::Sphere<T> s;
  const T d = (P.center - Q.center).norm();
  const bool pf = all_finite(P.center), qf = all_finite(Q.center);
  if (pf != qf) {
    s.center = pf ? P.center : Q.center;
    s.radius = pf ? P.radius : Q.radius;
  } else if (P.radius >= Q.radius + d) {
    s.center = P.center;
    s.radius = P.radius;
  } else if (Q.radius >= P.radius + d) {
    s.center = Q.center;
    s.radius = Q.radius;
  } else {
    const T R = (d + (Q.radius + P.radius)) * T(0.5);
    Vec3<T> u = Q.center - P.center;
    if (u.squaredNorm() > T(0)) u /= u.norm();
    s.center = P.center + u * (R - P.radius);
    s.radius = R + bvh_pad<T>() / T(2);
  }
  s.lb = std::min(P.lb, Q.lb);
  s.ub = std::max(P.ub, Q.ub);
  return s;
}

/// Working state of one build: the build array, the object spheres, and for
/// the Welzl spheres of the nodes the object run [run_lo, run_hi) of every node
/// built so far and one code stack per Welzl level.
template <class T, class Bvh>
struct BuildState {
  Bvh& bvh;
  ObjVec<T>& e;
  const SphereVec<T>& object_sphere;
  std::int32_t top;  // final node count: object codes are top + build-array position
  std::vector<std::int32_t> run_lo, run_hi;
  std::vector<std::int32_t> stack[4];
};

/// The Welzl sphere of build-array positions [lo, lo + n) with the support
/// points support[0..k) fixed, where [lo, lo + n') is the run of the subtrees
/// `roots` (n <= n'). It makes exactly the containment tests of welzl_sphere, in
/// the same order and with the same spheres, except that it passes over a
/// whole subtree when the subtree's node sphere lies so far inside the current
/// sphere that every object of the subtree passes the strict containment test
/// whatever the rounding: the margin of 64 epsilon on the distances covers the
/// relative rounding of every norm and square involved, and node spheres
/// enclose their objects as computed. Skipped objects would not have changed
/// the sphere, so the result is welzl_sphere's, bit for bit, at a fraction of
/// the tests on large runs.
inline constexpr std::int32_t kPlainWelzlRun = 256;

template <class T, class Bvh>
geom::Sphere<T> subtree_welzl(BuildState<T, Bvh>& st, const std::int32_t* roots, int nroots, std::int32_t lo,
                              std::int32_t n, Vec3<T>* support, int k) {
  // Short prefixes are cheaper to scan point by point.
  if (n <= kPlainWelzlRun) return welzl_sphere<T>(st.e.data() + lo, n, support, k);
  geom::Sphere<T> d = trivial_sphere(support, k);
  if (k == 4) return d;
  const T keep = T(1) + T(64) * std::numeric_limits<T>::epsilon();
  const std::int32_t end = lo + n;
  std::vector<std::int32_t>& stack = st.stack[k];
  stack.clear();
  for (int r = nroots - 1; r >= 0; --r) stack.push_back(roots[r]);
  const Eigen::PtIdx<T>* E = st.e.data();
  while (!stack.empty()) {
    const std::int32_t c = stack.back();
    stack.pop_back();
    if (c >= st.top) {  // an object
      const std::int32_t pos = c - st.top;
      if (pos >= end) break;  // everything left on the stack lies further right
      const Vec3<T>& p = E[pos].pos;
      if (d.radius * d.radius > (d.center - p).squaredNorm()) continue;
      if (!all_finite(p)) continue;  // as in welzl_sphere
      support[k] = p;
      // The deeper level scans the prefix [lo, pos) of the same subtrees.
      d = subtree_welzl(st, roots, nroots, lo, pos - lo, support, k + 1);
      continue;
    }
    if (st.run_lo[c] >= end) break;
    const geom::Sphere<T>& s = st.bvh.nodes[c];
    if (st.run_hi[c] <= end && d.radius > (distance(d.center, s.center) + s.radius) * keep) continue;
    stack.push_back(st.bvh.child[2 * static_cast<std::size_t>(c) + 1]);
    stack.push_back(st.bvh.child[2 * static_cast<std::size_t>(c)]);
  }
  return d;
}

/// Builds the subtree over build-array positions [lo, hi) (hi - lo >= 2) and
/// returns the index of its root node. Entry idx fields are list positions.
template <class T, class Bvh>
std::int32_t build_subtree(BuildState<T, Bvh>& st, std::int32_t lo, std::int32_t hi) {
  Bvh& bvh = st.bvh;
  const SphereVec<T>& object_sphere = st.object_sphere;
  const std::int32_t n = hi - lo;
  const std::int32_t top = st.top;
  Eigen::PtIdx<T>* E = st.e.data();
  const std::int32_t self = static_cast<std::int32_t>(bvh.nodes.size());
  if (n == 2) {
    geom::Sphere<T> s = merge_two(object_sphere[E[lo].idx], object_sphere[E[lo + 1].idx]);
    grow_to_enclose(s, E + lo, E + hi);
    bvh.nodes.push_back(s);
    bvh.child.push_back(top + lo);
    bvh.child.push_back(top + lo + 1);
    st.run_lo[self] = lo;
    st.run_hi[self] = hi;
    return self;
  }
  const std::int32_t mid = (n == 3) ? lo + 2 : lo + n / 2;
  const ExtremePair<T> ext = most_separated_points<T>(E + lo, E + hi);
  nth_element_by_projection<T>(E + lo, E + mid, E + hi, ProjectionLess<T>{ext.b - ext.a});
  const std::int32_t left = build_subtree<T>(st, lo, mid);
  const std::int32_t right = (n == 3) ? top + lo + 2 : build_subtree<T>(st, mid, hi);
  const std::int32_t self_at = static_cast<std::int32_t>(bvh.nodes.size());
  Vec3<T> support[4];
  const std::int32_t roots[2] = {left, right};
  geom::Sphere<T> s = subtree_welzl(st, roots, 2, lo, n, support, 0);
  s.lb = geom::kEmptyLb;
  s.ub = geom::kEmptyUb;
  for (std::int32_t k = lo; k < hi; ++k) {
    s.lb = std::min(s.lb, object_sphere[E[k].idx].lb);
    s.ub = std::max(s.ub, object_sphere[E[k].idx].ub);
  }
  grow_to_enclose(s, E + lo, E + hi);
  bvh.nodes.push_back(s);
  bvh.child.push_back(left);
  bvh.child.push_back(right);
  st.run_lo[self_at] = lo;
  st.run_hi[self_at] = hi;
  return self_at;
}

}  // namespace detail

template <class T, class O, int D, class V, class B>
SphereBVH<T, O, D, V, B>::SphereBVH(const std::vector<O, Eigen::aligned_allocator<O>>& list) {
  const std::int32_t n = static_cast<std::int32_t>(list.size());
  if (n <= 1) {
    objs = list;
    return;
  }
  SphereVec<T> object_sphere(list.size());
  ObjVec<T> e(list.size());
  for (std::int32_t k = 0; k < n; ++k) {
    object_sphere[k].center = list[k].pos;
    object_sphere[k].radius = bvh_pad<T>();
    object_sphere[k].lb = object_sphere[k].ub = list[k].idx;
    e[k].pos = list[k].pos;
    e[k].idx = k;
  }
  objs.resize(list.size());  // the build reads the final object count
  nodes.reserve(static_cast<std::size_t>(n) - 1);
  child.reserve(2 * (static_cast<std::size_t>(n) - 1));
  detail::BuildState<T, SphereBVH> st{*this, e, object_sphere, n - 1, {}, {}, {}};
  st.run_lo.resize(static_cast<std::size_t>(n) - 1);
  st.run_hi.resize(static_cast<std::size_t>(n) - 1);
  detail::build_subtree<T>(st, 0, n);
  for (std::int32_t j = 0; j < n; ++j) objs[j] = list[e[j].idx];
}

/// Largest object count: the object codes of the child table, up to 2N - 2,
/// are int32.
inline constexpr Eigen::Index kMaxObjects = Eigen::Index(1) << 30;

/// The construction's argument checks, in order, before anything is allocated.
inline void check_sphere_bvh_args(Eigen::Index rows, Eigen::Index cols, Eigen::Index which_size,
                                  Eigen::Index ids_size) {
  if (cols != 3) throw std::runtime_error("argument 'coords' shape must be (N, 3)");
  if (which_size != 0 && which_size != rows)
    throw std::runtime_error("argument 'which' shape must be (N,) matching coord shape");
  if (ids_size != 0 && ids_size != rows)
    throw std::runtime_error("argument 'idx' shape must be (N,) matching coord shape");
}

/// Builds the hierarchy over the kept rows of coords (all rows when `which` is
/// empty); object ids are `ids` or, when empty, the row numbers. The arguments
/// must have passed check_sphere_bvh_args.
template <class T>
std::unique_ptr<SphereBVH<T>> build_sphere_bvh(const CoordMatrix<T>& coords, const KeepMask& which,
                                               const IdVector& ids) {
  const Eigen::Index rows = coords.rows();
  Eigen::Index kept = rows;
  if (which.size() != 0) kept = which.count();
  // Child codes of objects reach 2N - 2, which must fit int32.
  if (kept > kMaxObjects)
    throw std::runtime_error("too many points: a hierarchy holds at most 1073741824 objects");
  ObjVec<T> list;
  list.reserve(static_cast<std::size_t>(kept));
  for (Eigen::Index i = 0; i < rows; ++i) {
    if (which.size() != 0 && !which[i]) continue;
    if (ids.size() == 0 && i > std::numeric_limits<std::int32_t>::max())
      throw std::runtime_error("too many rows: row numbers used as ids must fit in int32");
    Eigen::PtIdx<T> o;
    o.pos = Vec3<T>(coords(i, 0), coords(i, 1), coords(i, 2));
    o.idx = ids.size() != 0 ? ids[i] : static_cast<std::int32_t>(i);
    list.push_back(o);
  }
  return std::make_unique<SphereBVH<T>>(list);
}

}  // namespace morvane::bvh
