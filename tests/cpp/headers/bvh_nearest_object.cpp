// Links with its header and build.hpp: the nearest object to a point, and an
// object beyond 9e9 found but not named.
#include "morvane/bvh/nearest_object.hpp"
// The test hierarchy is built from a list: the header itself does not reach
// the construction (traversals_without_build.cpp).
#include "morvane/bvh/build.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(3);
  for (int i = 0; i < 3; ++i) {
    list[i].pos = morvane::Vec3<T>(T(2 * i), 0, 0);
    list[i].idx = 10 + i;
  }
  const Tree t(list);
  morvane::bvh::PointHeap<T> heap;
  const auto near = morvane::bvh::nearest_object(t, morvane::Vec3<T>(T(2), T(1), T(0)), heap);
  const auto far = morvane::bvh::nearest_object(t, morvane::Vec3<T>(T(0), T(0), T(1e10)), heap);
  return near.distance == T(1) && near.idx == 11 && far.idx == -1 && far.distance > T(9e9);
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
