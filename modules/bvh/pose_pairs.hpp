// The pose loop of every query on stacks of poses: two pose arrays are checked
// and viewed, their counts paired by a count rule, and a per-pose body runs for
// each index with the relative transform of its pose pair. A query with one
// value per pose pair is one body:
//
//   const PosePairs<T> poses(pos1, pos2, CountRule::broadcast, "message");
//   return poses.template map<BoolVec, bvh::PairScratch>(
//       [&](const Mat4<T>& x, bvh::PairScratch& scratch) { ...; return hit; });
//
// and one with other results or more checks runs the loop itself:
//
//   const PosePairs<T> poses(pos1, pos2, CountRule::broadcast, "message");
//   py::gil_scoped_release nogil;
//   poses.for_each([&](std::int64_t i, const Mat4<T>& x) { ... });
//
// The constructor converts pos1, then pos2 (transforms_from_array), then applies
// the rule; each refusal throws before any result is allocated or the
// interpreter lock is released (only the aligned copy of a misaligned pos1 may
// exist by then, and it is freed with the view), so the constructor runs with
// the lock held and the loops without it.
#pragma once

#include <cassert>
#include <cstdint>
#include <stdexcept>

#include "bvh/binding_types.hpp"

#include "bvh/pose_array.hpp"
#include "morvane/geom/transform.hpp"

namespace morvane::bind {

/// How the pose counts N1, N2 of two arrays give the number of pose pairs n.
enum class CountRule {
  equal,      ///< N1 = N2 only; n = N1, index i uses pose i of each array.
  broadcast,  ///< N1 = N2, or either is 1 (used for every index); n is the
              ///< larger, 0 when either is 0, so an empty array is never read.
};

/// Equal counts, or one of them 1; n is the larger, 0 when either is 0.
/// Throws `message` otherwise.
inline std::int64_t broadcast_count(std::int64_t n1, std::int64_t n2, const char* message) {
  if (n1 != n2 && n1 != 1 && n2 != 1) throw std::runtime_error(message);
  if (n1 == 0 || n2 == 0) return 0;
  return n1 > n2 ? n1 : n2;
}

/// Equal counts only. Throws `message` otherwise.
inline std::int64_t equal_count(std::int64_t n1, std::int64_t n2, const char* message) {
  if (n1 != n2) throw std::runtime_error(message);
  return n1;
}

/// Index into an array of `count` poses (or vector of `count` values) that
/// broadcasts a single entry.
inline std::int64_t broadcast_index(std::int64_t count, std::int64_t i) { return count == 1 ? 0 : i; }

/// The pose pairs of two pose arrays under a count rule.
template <class U>
class PosePairs {
 public:
  /// One pose of an array, in place.
  using PoseMap = Eigen::Map<const Mat4<U>>;

  /// Views pos1, then pos2, then pairs their counts by `rule`, throwing
  /// `message` when it refuses them. Interpreter lock held.
  PosePairs(const PoseArray<U>& pos1, const PoseArray<U>& pos2, CountRule rule, const char* message)
      : v1_(transforms_from_array<U>(pos1)), v2_(transforms_from_array<U>(pos2)) {
    n_ = rule == CountRule::equal ? equal_count(v1_.count, v2_.count, message)
                                  : broadcast_count(v1_.count, v2_.count, message);
  }

  /// Number of pose pairs.
  std::int64_t size() const { return n_; }
  /// Pose counts of pos1 and pos2.
  std::int64_t count1() const { return v1_.count; }
  std::int64_t count2() const { return v2_.count; }

  /// Sets the number of pose pairs to n, for a query whose own rule pairs more
  /// sizes than the two counts. Each count must be 1 or n (or n be 0).
  void broadcast_to(std::int64_t n) {
    assert(n == 0 || ((v1_.count == 1 || v1_.count == n) && (v2_.count == 1 || v2_.count == n)));
    n_ = n;
  }

  /// Runs body(i, x) for i = 0 .. size() - 1 in order, x = inverse(pose1) *
  /// pose2 of pose pair i. A pos1 of one pose is inverted once for all indices.
  /// Interpreter lock released.
  template <class Body>
  void for_each(Body&& body) const {
    assert(!PyGILState_Check());
    if (n_ == 0) return;
    if (v1_.count == 1) {
      const Affine3<U> inv1 = inverse_pose<U>(PoseMap(v1_.pose(0)));
      for (std::int64_t i = 0; i < n_; ++i)
        body(i, relative_transform<U>(inv1, PoseMap(v2_.pose(broadcast_index(v2_.count, i)))));
    } else {
      for (std::int64_t i = 0; i < n_; ++i)
        body(i, relative_transform<U>(v1_.pose(i), v2_.pose(broadcast_index(v2_.count, i))));
    }
  }

  /// A new vector of one value per pose pair, body(x, scratch) for the
  /// relative transform x of each, computed with the interpreter lock released.
  /// One Scratch (the query's stacks or heaps) is made after the release and
  /// shared by every pose.
  template <class Vec, class Scratch, class Body>
  Vec map(Body&& body) const {
    Vec out;
    py::gil_scoped_release nogil;
    out.resize(n_);
    Scratch scratch;
    for_each([&](std::int64_t i, const Mat4<U>& x) { out[i] = body(x, scratch); });
    return out;
  }

  /// As map, with body(pose1, pose2, scratch) of the two poses of each pair.
  template <class Vec, class Scratch, class Body>
  Vec map_poses(Body&& body) const {
    Vec out;
    py::gil_scoped_release nogil;
    out.resize(n_);
    Scratch scratch;
    for_each_pose(
        [&](std::int64_t i, const PoseMap& p1, const PoseMap& p2) { out[i] = body(p1, p2, scratch); });
    return out;
  }

  /// Runs body(i, pose1, pose2) for i = 0 .. size() - 1 in order, with the two
  /// poses of pose pair i as row-major 4x4 maps, for a query that forms more
  /// than the relative transform from them. Interpreter lock released.
  template <class Body>
  void for_each_pose(Body&& body) const {
    assert(!PyGILState_Check());
    for (std::int64_t i = 0; i < n_; ++i)
      body(i, PoseMap(v1_.pose(broadcast_index(v1_.count, i))), PoseMap(v2_.pose(broadcast_index(v2_.count, i))));
  }

 private:
  TransformArrayView<U> v1_, v2_;
  std::int64_t n_ = 0;
};

}  // namespace morvane::bind
