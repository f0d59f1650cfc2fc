// Links with its header alone: the data model, built from a list of objects
// and read through node_children and MappedChildren.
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
  morvane::bvh::MappedChildren<Tree> c;
  c.load(t, t.root(), morvane::Mat4<T>::Identity(), true);
  const Tree empty;
  return t.node_count() == 2 && t.root() == 1 && nl - nf == 1 && ol - of == 1 && c.nodes == 1 && c.objects == 1 &&
         c.object(0, morvane::Mat4<T>::Identity()) == of->pos && empty.root() == -1;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
