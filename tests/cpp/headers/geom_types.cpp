// Links with its header alone: the Eigen aliases and point helpers.
#include "morvane/geom/types.hpp"

template <class T>
bool works() {
  const morvane::Vec3<T> a(1, 2, 3), b(4, 6, 3);
  const morvane::Mat4<T> x = morvane::Mat4<T>::Identity();
  return morvane::apply_transform(x, a) == a && morvane::squared_distance(a, b) == T(25) &&
         morvane::distance(a, b) == T(5) &&
         static_cast<double>(morvane::kNoContact<T>) == (sizeof(T) == 4 ? 8999999488.0 : 9e9);
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
