// Links with its header alone: the data model without the construction, a
// hierarchy of three objects put together from its parts (as a restored state
// is) and read through node_children.
#include "morvane/bvh/sphere_bvh.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  Tree t;
  t.child = {2, 3, 0, 4};  // node 0: objects 0 and 1; node 1 (root): node 0 and object 2
  t.nodes.resize(2);
  t.objs.resize(3);
  for (int i = 0; i < 3; ++i) {
    t.objs[i].pos = morvane::Vec3<T>(T(i), 0, 0);
    t.objs[i].idx = 10 + i;
  }
  const std::int32_t *nf, *nl;
  const Eigen::PtIdx<T> *of, *ol;
  t.node_children(t.root(), nf, nl, of, ol);
  const bool root = nl - nf == 1 && *nf == 0 && ol - of == 1 && of->idx == 12;
  t.node_children(0, nf, nl, of, ol);
  const bool pair = nl == nf && ol - of == 2 && of->idx == 10;
  const Tree empty;
  return t.node_count() == 2 && t.root() == 1 && root && pair && empty.root() == -1;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
