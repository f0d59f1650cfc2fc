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
#include "morvane/bvh/welzl_scan.hpp"

namespace morvane::bvh {

template <class T> using ObjVec = std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>>;
template <class T> using CoordMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using KeepMask = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using IdVector = Eigen::Matrix<int, Eigen::Dynamic, 1>;

/// Min-side and max-side point of the chosen axis pair, and the largest
/// magnitude of the six per-axis extreme coordinates (of every coordinate of
/// the range, unless a NaN is among them).
template <class T>
struct ExtremePair {
  Vec3<T> a, b;
  T reach;
};

/// Smallest coordinate magnitude at which squared differences of coordinates
/// may overflow: below it, three squared differences of coordinates at most
/// 2^(max_exponent/2 - 2) in magnitude sum to less than 12 * 2^(max_exponent
/// - 4), which T holds.
template <class T>
T overflow_scale() {
  return std::ldexp(T(1), std::numeric_limits<T>::max_exponent / 2 - 2);
}

/// True when the finite coordinates of a range reach overflow_scale.
template <class T>
bool overflows(T reach) {
  return reach >= overflow_scale<T>() && reach < std::numeric_limits<T>::infinity();
}

/// Orders objects by their projection on dir.
template <class T>
struct ProjectionLess {
  Vec3<T> dir;
  T project(const Vec3<T>& p) const { return p[0] * dir[0] + (p[1] * dir[1] + p[2] * dir[2]); }
  bool operator()(const Eigen::PtIdx<T>& p, const Eigen::PtIdx<T>& q) const {
    return project(p.pos) < project(q.pos);
  }
};

/// v times 2^e, component by component.
template <class T>
Vec3<T> scaled(const Vec3<T>& v, int e) {
  return Vec3<T>(std::ldexp(v[0], e), std::ldexp(v[1], e), std::ldexp(v[2], e));
}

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
  T reach = T(0);
  for (int ax = 0; ax < 3; ++ax)
    reach = std::max({reach, std::abs(lo[ax]->pos[ax]), std::abs(hi[ax]->pos[ax])});
  // Where the squared distances could overflow, they are compared in
  // coordinates scaled down by a power of two.
  const int e = overflows(reach) ? std::ilogb(reach) : 0;
  T d[3];
  for (int ax = 0; ax < 3; ++ax)
    d[ax] = e == 0 ? (hi[ax]->pos - lo[ax]->pos).squaredNorm()
                   : (scaled(hi[ax]->pos, -e) - scaled(lo[ax]->pos, -e)).squaredNorm();
  int pick = 0;
  if (d[1] > d[0] && d[1] > d[2]) pick = 1;
  if (d[2] > d[0] && d[2] > d[1]) pick = 2;
  return {lo[pick]->pos, hi[pick]->pos, reach};
}

/// The split direction b - a. Where the range's coordinates reach
/// overflow_scale, the projections on b - a could overflow: the direction is
/// then scaled down by a power of two, to below 1/4 in magnitude, so that no
/// projection overflows.
template <class T>
Vec3<T> split_direction(const ExtremePair<T>& ext) {
  if (!overflows(ext.reach)) return ext.b - ext.a;
  const int e = std::ilogb(ext.reach) + 4;
  return scaled(ext.b, -e) - scaled(ext.a, -e);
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
/// short of an object (and the Welzl steps leave out the points that fail
/// their containment test only by rounding); a sphere that already encloses
/// them all is kept as it is. Positions with a NaN or infinite coordinate stay
/// outside, as in the Welzl spheres. The square root is taken only for
/// positions whose squared distance comes within rounding of the radius
/// squared or beyond: below that their distance is certainly no larger than
/// the radius. Where the squared distance overflows, the distance is formed
/// without overflow; a distance beyond the range of T makes the radius
/// infinite, a sphere no query can pass over.
template <class T>
void grow_to_enclose(geom::Sphere<T>& s, const Eigen::PtIdx<T>* first, const Eigen::PtIdx<T>* last) {
  constexpr T inf = std::numeric_limits<T>::infinity();
  T far = s.radius;
  const T near2 = s.radius * s.radius * (T(1) - T(8) * std::numeric_limits<T>::epsilon());
  for (const Eigen::PtIdx<T>* p = first; p != last; ++p) {
    const Vec3<T> v = s.center - p->pos;
    const T d2 = v.squaredNorm();
    if (d2 < near2) continue;
    const T d = d2 != inf ? std::sqrt(d2) : all_finite(p->pos) ? length(v) : inf;
    if (d > far && (d != inf || all_finite(p->pos))) far = d;
  }
  if (far > s.radius) s.radius = std::nextafter(far, inf);
}

/// Node over the two objects with small spheres P and Q. An object with a NaN or
/// infinite coordinate is left out of the sphere, as in the Welzl spheres: the
/// node is then the other object's small sphere. Far apart objects whose
/// squared distance overflows get their distance formed without overflow; if
/// even their distance is beyond the range of T, the node is centred on P with
/// an infinite radius.
template <class T>
geom::Sphere<T> merge_two(const geom::Sphere<T>& P, const geom::Sphere<T>& Q) {
  geom::Sphere<T> s;
  const T d = length<T>(P.center - Q.center);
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
  } else if (pf && !(d < std::numeric_limits<T>::infinity())) {
    s.center = P.center;
    s.radius = std::numeric_limits<T>::infinity();
  } else {
    const T R = (d + (Q.radius + P.radius)) * T(0.5);
    Vec3<T> u = Q.center - P.center;
    if (u.squaredNorm() > T(0)) u /= length(u);
    s.center = P.center + u * (R - P.radius);
    s.radius = R + bvh_pad<T>() / T(2);
  }
  s.lb = std::min(P.lb, Q.lb);
  s.ub = std::max(P.ub, Q.ub);
  return s;
}

/// The small sphere of one object: its position with the pad as radius.
template <class T>
geom::Sphere<T> object_sphere(const Eigen::PtIdx<T>& o) {
  geom::Sphere<T> s = sphere_of<T>(o.pos, bvh_pad<T>());
  s.lb = s.ub = o.idx;
  return s;
}

/// Working state of one build: the build array (positions and object ids; its
/// final order is the order of the objects), the scan records of the nodes
/// built so far.
template <class T, class Bvh>
struct BuildState {
  Bvh& bvh;
  ObjVec<T>& e;
  std::int32_t top;  // final node count: object codes are top + build-array position
  std::vector<ScanNode<T>> scan;
  ObjVec<T> rescaled;  // the coordinates of a range scaled down (scaled_welzl_sphere)

  /// Appends node s over the run [lo, hi) with children c0, c1 to the hierarchy.
  std::int32_t add_node(const geom::Sphere<T>& s, std::int32_t lo, std::int32_t hi, std::int32_t c0,
                        std::int32_t c1) {
    const std::int32_t self = static_cast<std::int32_t>(bvh.nodes.size());
    bvh.nodes.push_back(s);
    bvh.child.push_back(c0);
    bvh.child.push_back(c1);
    scan.push_back(ScanNode<T>{s.center, s.radius, lo, hi, {c0, c1}});
    return self;
  }

  /// The nodes built so far, as the Welzl scans read them.
  ScanTree<T, Eigen::PtIdx<T>> tree() const { return {e.data(), scan.data(), top}; }
};

/// Corners of the box of the finite positions of a run (lo above hi on every
/// axis when the run has none).
template <class T>
struct FiniteBox {
  Vec3<T> lo = Vec3<T>::Constant(std::numeric_limits<T>::infinity());
  Vec3<T> hi = Vec3<T>::Constant(-std::numeric_limits<T>::infinity());

  void add(const Vec3<T>& p) {
    if (!all_finite(p)) return;
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  void add(const FiniteBox& b) {
    lo = lo.cwiseMin(b.lo);
    hi = hi.cwiseMax(b.hi);
  }
  bool empty() const { return !(lo[0] <= hi[0]); }
  /// Largest magnitude of a finite coordinate (of a box that is not empty).
  T scale() const { return std::max(lo.cwiseAbs().maxCoeff(), hi.cwiseAbs().maxCoeff()); }
};

/// Jung's bound on the radius of a sphere over the finite positions of a box
/// (sqrt(3/8) times the diagonal, the longest distance the box allows), with
/// twice the pad and the rounding at the coordinates' scale. The smallest
/// enclosing sphere lies within the box's own sphere, of half the diagonal,
/// so it stays 18% below the bound; a Welzl sphere above it comes from
/// rounding (the closed form of a nearly degenerate support set).
template <class T>
T jung_bound(const FiniteBox<T>& b, T pad) {
  constexpr T eps = std::numeric_limits<T>::epsilon();
  return T(0.61237243569579452) * length<T>(b.hi - b.lo) + T(2) * pad + T(16) * eps * std::max(b.scale(), T(1));
}

/// The sphere about the centre of the box of [first, last)'s finite positions
/// that encloses every one of them, widened by the pad: never larger than
/// half the box's diagonal and the pad.
template <class T>
geom::Sphere<T> box_sphere(const FiniteBox<T>& b, const Eigen::PtIdx<T>* first, const Eigen::PtIdx<T>* last,
                           T pad) {
  geom::Sphere<T> s = sphere_of<T>(b.lo * T(0.5) + b.hi * T(0.5), T(0));
  grow_to_enclose(s, first, last);
  s.radius += pad;
  return s;
}

/// The scalar in which a node sphere that rounding drove beyond Jung's bound
/// is formed again.
template <class T> struct WiderScalar { using type = long double; };
template <> struct WiderScalar<float> { using type = double; };

/// A sphere for a node whose Welzl sphere rounding drove beyond Jung's bound
/// (a point that rounding puts outside is forced onto the boundary, and the
/// closed form of the nearly degenerate support set is huge): the same Welzl
/// recursion over the node's objects in a wider scalar, its centre taken back
/// to T and its radius grown to enclose every finite object and padded; where
/// even that exceeds the bound, the box sphere. Rare, so its copy of the
/// positions is allocated here.
template <class T>
geom::Sphere<T> sound_node_sphere(const FiniteBox<T>& box, const Eigen::PtIdx<T>* first,
                                  const Eigen::PtIdx<T>* last, T pad) {
  using W = typename WiderScalar<T>::type;
  std::vector<Eigen::PtIdx<W>, Eigen::aligned_allocator<Eigen::PtIdx<W>>> wide(static_cast<std::size_t>(last - first));
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i].pos = first[i].pos.template cast<W>();
  Vec3<W> support[4];
  const geom::Sphere<W> w = welzl_sphere<W>(wide.data(), static_cast<std::int64_t>(wide.size()), support, 0);
  geom::Sphere<T> s = sphere_of<T>(w.center.template cast<T>(), T(0));
  grow_to_enclose(s, first, last);
  s.radius += pad;
  if (!(s.radius <= jung_bound(box, pad))) s = box_sphere(box, first, last, pad);
  return s;
}

/// A built subtree: its root code, the box of its finite positions and, for
/// a node over three or more objects formed by welzl_sphere_of_subtrees, its
/// Welzl sphere as formed, before its ids and any growth.
template <class T>
struct BuiltSubtree {
  std::int32_t root;
  bool welzl;
  geom::Sphere<T> formed;
  FiniteBox<T> box;
};

/// The Welzl sphere of build-array positions [lo, hi), whose finite
/// coordinates reach overflow_scale, formed in coordinates scaled by 2^-e
/// (e the exponent of their largest magnitude, so that they lie below 2) and
/// scaled back: the sphere of the same cloud at a smaller scale, its pad
/// scaled with it, where in the coordinates as they are squared differences
/// overflow and every containment test fails. `pad` is set to the scaled pad.
/// The scaling is exact but for coordinates that it takes below the normal
/// range; the growth of the node sphere covers those.
template <class T, class Bvh>
geom::Sphere<T> scaled_welzl_sphere(BuildState<T, Bvh>& st, std::int32_t lo, std::int32_t hi, T scale, T& pad) {
  const int e = std::ilogb(scale);
  const Eigen::PtIdx<T>* E = st.e.data();
  if (st.rescaled.capacity() < st.e.size()) st.rescaled.reserve(st.e.size());
  st.rescaled.resize(static_cast<std::size_t>(hi - lo));
  for (std::int32_t i = lo; i < hi; ++i) st.rescaled[i - lo].pos = scaled(E[i].pos, -e);
  Vec3<T> support[4];
  geom::Sphere<T> s = welzl_sphere<T>(st.rescaled.data(), hi - lo, support, 0);
  s.center = scaled(s.center, e);
  s.radius = std::ldexp(s.radius, e);
  pad = std::ldexp(bvh_pad<T>(), e);
  return s;
}

/// Builds the subtree over build-array positions [lo, hi) (hi - lo >= 2).
template <class T, class Bvh>
BuiltSubtree<T> build_subtree(BuildState<T, Bvh>& st, std::int32_t lo, std::int32_t hi) {
  Bvh& bvh = st.bvh;
  const std::int32_t n = hi - lo;
  const std::int32_t top = st.top;
  Eigen::PtIdx<T>* E = st.e.data();
  if (n == 2) {
    geom::Sphere<T> s = merge_two(object_sphere(E[lo]), object_sphere(E[lo + 1]));
    grow_to_enclose(s, E + lo, E + hi);
    FiniteBox<T> box;
    box.add(E[lo].pos);
    box.add(E[lo + 1].pos);
    return {st.add_node(s, lo, hi, top + lo, top + lo + 1), false, s, box};
  }
  const std::int32_t mid = (n == 3) ? lo + 2 : lo + n / 2;
  const ExtremePair<T> ext = most_separated_points<T>(E + lo, E + hi);
  nth_element_by_projection<T>(E + lo, E + mid, E + hi, ProjectionLess<T>{split_direction(ext)});
  const BuiltSubtree<T> left = build_subtree<T>(st, lo, mid);
  FiniteBox<T> box = left.box;
  std::int32_t right = top + lo + 2;
  std::int32_t right_lb = E[lo + 2].idx, right_ub = E[lo + 2].idx;
  if (n > 3) {
    const BuiltSubtree<T> r = build_subtree<T>(st, mid, hi);
    right = r.root;
    right_lb = bvh.nodes[right].lb;
    right_ub = bvh.nodes[right].ub;
    box.add(r.box);
  } else {
    box.add(E[lo + 2].pos);
  }
  // The node sphere: the Welzl sphere of the node's objects, as formed by
  // the scan over the two subtrees. Its scan of [lo, mid) at the first level
  // is, test for test, the left child's own Welzl step over its run (nothing
  // has moved inside that run since): it is taken up at mid from the left
  // child's sphere as formed. Where squared differences could overflow, the
  // sphere is formed in coordinates scaled down. It is then grown to enclose
  // every finite object, and formed again in a wider scalar where rounding
  // made it exceed Jung's bound.
  T pad = bvh_pad<T>();
  const bool rescale = !box.empty() && overflows(box.scale());
  const geom::Sphere<T> formed =
      rescale ? scaled_welzl_sphere(st, lo, hi, box.scale(), pad)
             : welzl_sphere_of_subtrees<T>(st.tree(), left.root, right, lo, mid, hi,
                                           left.welzl ? &left.formed : nullptr);
  geom::Sphere<T> s = formed;
  grow_to_enclose(s, E + lo, E + hi);
  if (!box.empty() && !(s.radius <= jung_bound(box, pad))) s = sound_node_sphere(box, E + lo, E + hi, pad);
  s.lb = std::min(bvh.nodes[left.root].lb, right_lb);
  s.ub = std::max(bvh.nodes[left.root].ub, right_ub);
  return {st.add_node(s, lo, hi, left.root, right), !rescale, formed, box};
}

}  // namespace detail

template <class T, class O, int D, class V, class B>
SphereBVH<T, O, D, V, B>::SphereBVH(const std::vector<O, Eigen::aligned_allocator<O>>& list) {
  const std::int32_t n = static_cast<std::int32_t>(list.size());
  if (n <= 1) {
    objs = list;
    return;
  }
  // The build array carries every object's position and id; the selection
  // moves whole entries, so its final order is the order of the objects.
  ObjVec<T> e(list);
  nodes.reserve(static_cast<std::size_t>(n) - 1);
  child.reserve(2 * (static_cast<std::size_t>(n) - 1));
  detail::BuildState<T, SphereBVH> st{*this, e, n - 1, {}, {}};
  st.scan.reserve(static_cast<std::size_t>(n) - 1);
  detail::build_subtree<T>(st, 0, n);
  objs = std::move(e);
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
