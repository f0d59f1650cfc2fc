// Small builders and tools shared by the C++ tests.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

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

/// A hierarchy with the given child table and objects, and node spheres that
/// enclose the objects below each node (centre of their bounding box, radius a
/// little above the farthest object) with their id ranges; nodes in post-order.
template <class T, class Objs = std::vector<Obj<T>>>
Tree<T> hand_tree(std::vector<std::int32_t> child, const Objs& objs) {
  Tree<T> t;
  t.child = std::move(child);
  t.objs.assign(objs.begin(), objs.end());
  const std::int32_t n = static_cast<std::int32_t>(t.child.size() / 2);
  t.nodes.resize(static_cast<std::size_t>(n));
  // Object runs of each node, filled in post-order (children precede parents).
  std::vector<std::pair<std::int32_t, std::int32_t>> run(static_cast<std::size_t>(n));
  auto run_of = [&](std::int32_t c) { return c < n ? run[c] : std::make_pair(c - n, c - n + 1); };
  for (std::int32_t k = 0; k < n; ++k) {
    const auto a = run_of(t.child[2 * k]), b = run_of(t.child[2 * k + 1]);
    run[k] = {std::min(a.first, b.first), std::max(a.second, b.second)};
    morvane::Vec3<T> lo = t.objs[run[k].first].pos, hi = lo;
    for (std::int32_t p = run[k].first; p < run[k].second; ++p) {
      lo = lo.cwiseMin(t.objs[p].pos);
      hi = hi.cwiseMax(t.objs[p].pos);
    }
    auto& s = t.nodes[k];
    s.center = (lo + hi) / T(2);
    s.radius = 0;
    s.lb = std::numeric_limits<std::int32_t>::max();
    s.ub = std::numeric_limits<std::int32_t>::min();
    for (std::int32_t p = run[k].first; p < run[k].second; ++p) {
      s.radius = std::max(s.radius, (t.objs[p].pos - s.center).norm());
      s.lb = std::min(s.lb, t.objs[p].idx);
      s.ub = std::max(s.ub, t.objs[p].idx);
    }
    s.radius = s.radius * T(1.0001) + T(1e-4);
  }
  return t;
}

/// The bits of a float or double, for comparisons bit for bit.
template <class T>
std::uint64_t bits(T v) {
  static_assert(sizeof(T) <= sizeof(std::uint64_t));
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}

/// Runs f on a thread of its own with a stack of `stack_bytes` (256 KiB by
/// default, far below the usual 8 MiB) and waits for it: code whose stack
/// depth grows with its input exhausts it. False when no such thread could be
/// started.
inline bool run_on_small_stack(const std::function<void()>& f, std::size_t stack_bytes = 256 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  const int started = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  if (started != 0) return false;
  pthread_join(th, nullptr);
  return true;
}

}  // namespace fixtures
