// Slide queries: how far bvh1, placed by pos1, can travel along a direction
// given in the common frame of the poses before one of its balls touches a
// ball of bvh2, placed by pos2.
//
// The direction is carried into bvh1's frame by the rotation part of
// inverse(pos1), the polar rotation factor of its linear part (the affine
// transform's rotation(): an SVD, so a pose with scale or shear still turns the
// direction by a proper rotation), then checked and normalised. Both functions
// release the interpreter lock for all numeric work, bvh_slide_vec after its
// pose checks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bvh/binding_types.hpp"

#include "bvh/pose_pairs.hpp"
#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/slide.hpp"
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/geom/transform.hpp"
#include "morvane/geom/types.hpp"

namespace morvane::bind {

namespace slide_queries {

/// dirn turned by the rotation part of `inv`. A linear part that is not all
/// finite (pos1 singular, or carrying NaN or an overflow) has no rotation part:
/// the SVD would leave its factors unset. The direction is then NaN in every
/// component, which passes the length check and fails every comparison of the
/// search, as such a pose does in every other query.
template <class T>
inline Vec3<T> turned_direction(const Affine3<T>& inv, const Vec3<T>& dirn) {
  if (!inv.linear().allFinite()) return Vec3<T>::Constant(std::numeric_limits<T>::quiet_NaN());
  return inv.rotation() * dirn;
}

/// The query of one pose pair: X = inverse(pos1) * pos2 and the direction
/// turned into bvh1's frame, refused when shorter than 0.0001 (compared in
/// double for both scalar types), normalised otherwise. A direction whose
/// squared length overflows is scaled by its largest component before it is
/// measured.
template <class T, class P1, class P2>
inline bvh::SlideQuery<T> slide_query(const Eigen::MatrixBase<P1>& pos1, const Eigen::MatrixBase<P2>& pos2, T rad,
                                      const Vec3<T>& dirn) {
  const Affine3<T> inv = inverse_pose<T>(pos1);
  bvh::SlideQuery<T> q;
  q.transform = relative_transform<T>(inv, pos2);
  q.best = kNoContact<T>;
  // Pairs touch at the distance 2 rad, which enters their test squared; the
  // node balls take its magnitude too, so a negative rad slides as |rad|.
  q.rad = std::fabs(rad);
  q.dir = turned_direction(inv, dirn);
  T len2 = q.dir[0] * q.dir[0] + q.dir[1] * q.dir[1] + q.dir[2] * q.dir[2];
  if (std::isinf(len2)) {
    // The squares overflow: scale by the largest component first, so that the
    // direction's length does not matter here either.
    const T s = q.dir.cwiseAbs().maxCoeff();
    q.dir /= s;
    len2 = q.dir[0] * q.dir[0] + q.dir[1] * q.dir[1] + q.dir[2] * q.dir[2];
  }
  const T len = std::sqrt(len2);
  if (static_cast<double>(len) < 0.0001) throw std::runtime_error("Slide direction must not be 0");
  if (len2 > T(0)) {
    q.dir[0] /= len;
    q.dir[1] /= len;
    q.dir[2] /= len;
  }
  return q;
}

}  // namespace slide_queries

/// The entry points of this header, compiled once per scalar type in
/// queries_slide_point.cpp; module.cpp registers them.
template <class T>
struct Slide {
  static T bvh_slide(BVH<T>& bvh1, BVH<T>& bvh2, Mat4<T> pos1, Mat4<T> pos2, T rad, Vec3<T> dirn) {
    py::gil_scoped_release nogil;
    const bvh::SlideQuery<T> q = slide_queries::slide_query<T>(pos1, pos2, rad, dirn);
    return bvh1.slide_traverse(bvh2, q);
  }

  static ScalarVec<T> bvh_slide_vec(BVH<T>& bvh1, BVH<T>& bvh2, PoseArray<T> pos1, PoseArray<T> pos2, T rad, Vec3<T> dirn) {
    using Pose = typename PosePairs<T>::PoseMap;
    const PosePairs<T> poses(pos1, pos2, CountRule::equal, "pos1 and pos2 must have same len");
    using Scratch = bvh::BestFirstScratch<T>;
    return poses.template map_poses<ScalarVec<T>, Scratch>([&](const Pose& p1, const Pose& p2, Scratch& scratch) {
      const bvh::SlideQuery<T> q = slide_queries::slide_query<T>(p1, p2, rad, dirn);
      return bvh::slide_traverse(bvh1, bvh2, q, scratch);
    });
  }
};
extern template struct Slide<float>;
extern template struct Slide<double>;

}  // namespace morvane::bind
