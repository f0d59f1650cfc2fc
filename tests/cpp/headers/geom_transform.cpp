// Links with its header alone: the relative transform of two poses.
#include "morvane/geom/transform.hpp"

// Checks, for float and double, that the relative transform of two identity poses shifted 1 and 3
// along x has x translation 2, and that the matrix, raw-pointer and inverted-pose call forms give
// the same matrix.
template <class T>
bool works() {
  morvane::Mat4<T> p1 = morvane::Mat4<T>::Identity(), p2 = morvane::Mat4<T>::Identity();
  p1(0, 3) = T(1);
  p2(0, 3) = T(3);
  const morvane::Mat4<T> a = morvane::relative_transform<T>(p1, p2);
  const morvane::Mat4<T> b = morvane::relative_transform<T>(p1.data(), p2.data());
  const morvane::Mat4<T> c = morvane::relative_transform<T>(morvane::inverse_pose<T>(p1), p2);
  return a(0, 3) == T(2) && a == b && a == c;
}

// Exits with 0 only when both scalar types pass.
int main() { return works<float>() && works<double>() ? 0 : 1; }
