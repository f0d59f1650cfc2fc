// Links with its header alone: the rounding margins of a query, finite for a
// root sphere of infinite radius and zero-free for rigid and scaling
// transforms.
#include <vector>

#include "morvane/bvh/rounding_margin.hpp"

template <class T>
struct Node {
  morvane::Vec3<T> center;
  T radius;
};
template <class T>
struct Obj {
  morvane::Vec3<T> pos;
};
template <class T>
struct Tree {
  using Scalar = T;
  std::vector<Node<T>> nodes;
  std::vector<Obj<T>> objs;
};

template <class T>
bool works() {
  Tree<T> a, b;
  a.nodes.push_back({morvane::Vec3<T>(T(1), T(2), T(3)), T(1)});
  b.objs.push_back({morvane::Vec3<T>(T(-1), T(0), T(0))});
  morvane::Mat4<T> x = morvane::Mat4<T>::Identity();
  // D = |(1, 2, 3) - (-1, 0, 0)| + 5 * 1 = sqrt(17) + 5; X is exactly the identity: M = 0
  const auto s = morvane::bvh::pair_scale(a, b, x);
  const T m = morvane::bvh::distance_margin(s), c = morvane::bvh::contact_margin(s, T(1));
  x(0, 0) = T(2);  // stretches bvh2 radii by 2
  const auto stretched = morvane::bvh::pair_scale(a, b, x);
  a.nodes[0].radius = std::numeric_limits<T>::infinity();
  const T far = morvane::bvh::distance_margin(morvane::bvh::pair_scale(a, b, x));
  return s.span > T(9.12) && s.span < T(9.13) && s.coords == T(0) && m > T(0) && m < T(1e-3) && c > m && c < T(1e-1) &&
         stretched.stretch >= T(9) && stretched.coords > T(0) && far > T(0) && far < std::numeric_limits<T>::infinity() &&
         morvane::bvh::sphere_gap(std::numeric_limits<T>::infinity(), a.nodes[0].radius, T(1)) < T(0);
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
