// Links with its header alone: Welzl spheres of any object type with a position.
#include "morvane/bvh/welzl.hpp"

template <class T>
struct Point {
  morvane::Vec3<T> pos;
  int idx;
};

template <class T>
bool works() {
  const Point<T> p[3] = {{{0, 0, 0}, 4}, {{4, 0, 0}, -2}, {{2, 0.5, 0}, 9}};
  morvane::Vec3<T> support[4];
  const morvane::geom::Sphere<T> s = morvane::bvh::welzl_sphere<T>(p, 3, support, 0);
  return s.center == morvane::Vec3<T>(2, 0, 0) && s.radius == T(2) + morvane::bvh::bvh_pad<T>();
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
