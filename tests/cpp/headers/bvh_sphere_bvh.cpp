// Links with its header alone: the data model, built from a list of objects
// and read through node_children.
#include "morvane/bvh/sphere_bvh.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(3);
  for (int i = 0; i < 3; ++i) {
    list[i].pos = morvane::Vec3<T>(T(i), 0, 0);
    list[i].idx = 10 + i;
  }
  const Tree t(list);
  const std::int32_t *nf, *nl;
  const Eigen::PtIdx<T> *of, *ol;
  t.node_children(t.root(), nf, nl, of, ol);
  const Tree empty;
  return t.node_count() == 2 && t.root() == 1 && nl - nf == 1 && ol - of == 1 && empty.root() == -1;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
