// Links with its header alone: the node record.
#include "morvane/geom/sphere.hpp"

template <class T>
bool works() {
  const morvane::geom::Sphere<T> s;
  return s.center == morvane::Vec3<T>::Zero() && s.radius == T(1) && s.lb == morvane::geom::kEmptyLb &&
         s.ub == morvane::geom::kEmptyUb;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
