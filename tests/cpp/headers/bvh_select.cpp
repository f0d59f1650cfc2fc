// Links with its header alone: the selection by key.
#include "morvane/bvh/select.hpp"

template <class T>
bool works() {
  T v[9] = {5, 3, 8, 1, 9, 2, 7, 4, 6};
  morvane::bvh::nth_element_by_key(v, v + 4, v + 9, [](T x) { return x; });
  for (int i = 0; i < 9; ++i)
    if ((i < 4 && v[i] > v[4]) || (i > 4 && v[i] < v[4])) return false;
  return v[4] == T(5);
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
