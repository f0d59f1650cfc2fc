// Compiles with its header first (the tree to map comes from the data model):
// the children of a node mapped by a transform, once for an expansion and
// cached across the expansions of a search.
#include "morvane/bvh/mapped_children.hpp"
#include "morvane/bvh/sphere_bvh.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(4);
  for (int i = 0; i < 4; ++i) {
    list[i].pos = morvane::Vec3<T>(T(i), 0, 0);
    list[i].idx = i;
  }
  const Tree t(list);
  morvane::Mat4<T> x = morvane::Mat4<T>::Identity();
  x(1, 3) = T(3);
  morvane::bvh::MappedChildren<Tree> c;
  c.load(t, 0, x, true);  // node 0: objects 0 and 1
  morvane::bvh::MappedCentres<T> cache;
  cache.add_work(100);  // enough work to keep entries
  cache.start(t);
  const std::int32_t* n2 = t.child.data() + 2 * t.root();
  const morvane::Vec3<T>* first = cache.children(t, t.root(), n2, x);
  const morvane::Vec3<T>* again = cache.children(t, t.root(), n2, x);
  return c.nodes == 0 && c.objects == 2 && c.object(1) == morvane::Vec3<T>(T(1), T(3), T(0)) && first == again &&
         first[0] == morvane::apply_transform(x, t.nodes[n2[0]].center);
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
