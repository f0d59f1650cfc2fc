// Small builders shared by the C++ tests of the traversals.
#pragma once

#include <cstdint>
#include <random>

#include "morvane/bvh/sphere_bvh.hpp"

namespace fixtures {

template <class T> using Tree = morvane::bvh::SphereBVH<T>;
template <class T> using Obj = Eigen::PtIdx<T>;

/// An object at (x, y, z) with the given id.
template <class T>
Obj<T> obj(T x, T y, T z, std::int32_t id) {
  Obj<T> o;
  o.pos = morvane::Vec3<T>(x, y, z);
  o.idx = id;
  return o;
}

/// A random rigid pose with a translation uniform in [-shift, shift]^3.
template <class T>
morvane::Mat4<T> random_pose(std::mt19937& rng, double shift) {
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(-shift, shift);
  const Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
  m.col(3).head<3>() = Eigen::Vector3d(u(rng), u(rng), u(rng));
  return m.cast<T>();
}

}  // namespace fixtures
