// Data model of the sphere bounding-volume hierarchy.
//
// A SphereBVH is three flat vectors:
//   child  two int32 codes per node (entries 2k and 2k+1 are node k's children);
//          a code below nodes.size() names a node, any other code c names the
//          object objs[c - nodes.size()];
//   nodes  the internal nodes in post-order, the root last;
//   objs   the objects, permuted so that every subtree covers one contiguous run.
// Every node is of one of three kinds: two nodes; a node (first) and an object
// (second, the last object of the parent's run); two objects at consecutive
// positions. A hierarchy of fewer than two objects has no node and its root
// index is -1. A built hierarchy is never modified: any number of threads may
// read it at once.
//
// Each operation of the class is defined in the header of its concept, beside
// what it needs: the list constructor in build.hpp, with the rest of the
// construction; each pair traversal beside its query record (IsectQuery,
// CountPairsQuery and CollectPairsQuery in visit_pairs.hpp,
// CollectPairsRangeQuery and IsectRangeQuery in range_traversals.hpp,
// MinDistQuery in best_first.hpp, SlideQuery in slide.hpp), so whatever can
// name a query record can run its traversal. The data model and the
// traversals stand without the construction: code that builds a hierarchy
// from a list includes build.hpp (or morvane/bvh/bvh.hpp, which includes them
// all); a hierarchy restored from its parts needs neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/StdVector>

#include "morvane/geom/sphere.hpp"
#include "morvane/geom/types.hpp"

namespace Eigen {

/// One object of a hierarchy: a point and its int32 id.
template <class T>
struct PtIdx {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Matrix<T, 3, 1> pos;
  std::int32_t idx = 0;
};

}  // namespace Eigen

namespace morvane::bvh {

template <class T, bool Pad> struct WelzlBoundingSphere;

template <class T> struct IsectQuery;
template <class T> struct CountPairsQuery;
template <class T> struct CollectPairsQuery;
template <class T> struct CollectPairsRangeQuery;
template <class T> struct IsectRangeQuery;
template <class T> struct MinDistQuery;
template <class T> struct SlideQuery;

template <class T, class Object = Eigen::PtIdx<T>, int Dim = 3,
          class Volume = geom::Sphere<T>,
          class BoundingVolume = WelzlBoundingSphere<T, true>>
class SphereBVH {
 public:
  static_assert(Dim == 3, "only three-dimensional hierarchies exist");
  using Scalar = T;
  using Obj = Object;
  using Vol = Volume;

  std::vector<std::int32_t> child;
  std::vector<Volume, Eigen::aligned_allocator<Volume>> nodes;
  std::vector<Object, Eigen::aligned_allocator<Object>> objs;

  SphereBVH() = default;
  /// Builds the hierarchy over a list of objects. Defined in build.hpp, which
  /// every caller includes: this header does not.
  explicit SphereBVH(const std::vector<Object, Eigen::aligned_allocator<Object>>& list);

  std::int32_t node_count() const { return static_cast<std::int32_t>(nodes.size()); }
  /// Index of the root node: the last node, or -1 without nodes.
  std::int32_t root() const { return node_count() - 1; }

  /// Children of node k: node codes in [nfirst, nlast), objects in [ofirst, olast).
  /// k = -1 yields no node and every object.
  MORVANE_ALWAYS_INLINE void node_children(std::int32_t k, const std::int32_t*& nfirst, const std::int32_t*& nlast,
                     const Object*& ofirst, const Object*& olast) const {
    const std::int32_t n = node_count();
    if (k < 0) {
      nfirst = nlast = nullptr;
      ofirst = objs.data();
      olast = objs.data() + objs.size();
      return;
    }
    const std::int32_t* c = child.data() + 2 * static_cast<std::size_t>(k);
    if (c[1] < n) {
      nfirst = c;
      nlast = c + 2;
      ofirst = olast = nullptr;
    } else if (c[0] < n) {
      nfirst = c;
      nlast = c + 1;
      ofirst = objs.data() + (c[1] - n);
      olast = ofirst + 1;
    } else {
      nfirst = nlast = nullptr;
      ofirst = objs.data() + (c[0] - n);
      olast = ofirst + 2;
    }
  }

  // Stack traversals (visit_pairs.hpp; the id-range ones in
  // range_traversals.hpp). bvh2 is mapped into this hierarchy's frame by the
  // query's transform; a pair is (object of *this, object of bvh2).
  void isect_traverse(const SphereBVH& bvh2, IsectQuery<T>& query) const;
  void count_pairs_traverse(const SphereBVH& bvh2, CountPairsQuery<T>& query) const;
  void collect_pairs_traverse(const SphereBVH& bvh2, CollectPairsQuery<T>& query) const;
  void collect_pairs_range_traverse(const SphereBVH& bvh2, CollectPairsRangeQuery<T>& query) const;
  void isect_range_traverse(const SphereBVH& bvh2, IsectRangeQuery<T>& query) const;

  // Best-first traversals (best_first.hpp; the slide in slide.hpp); both
  // return the final running best.
  T min_dist_search(const SphereBVH& bvh2, MinDistQuery<T>& query) const;
  T slide_traverse(const SphereBVH& bvh2, const SlideQuery<T>& query) const;
};

}  // namespace morvane::bvh
