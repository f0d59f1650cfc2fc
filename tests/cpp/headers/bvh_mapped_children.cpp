// Links with its header alone, on a tree of the smallest shape the mapping
// reads (a root over two nodes of two objects each): the children of a node
// mapped by a transform, once for an expansion and cached across the
// expansions of a search.
#include "morvane/bvh/mapped_children.hpp"

template <class T>
struct FourPoints {
  using Scalar = T;
  struct Obj {
    morvane::Vec3<T> pos;
  };
  struct Node {
    morvane::Vec3<T> center;
  };
  std::vector<Node> nodes = {{{T(0.5), 0, 0}}, {{T(2.5), 0, 0}}, {{T(1.5), 0, 0}}};
  Obj objs[4] = {{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}};
  std::int32_t child[2] = {0, 1};
  void node_children(std::int32_t k, const std::int32_t*& nf, const std::int32_t*& nl, const Obj*& of,
                     const Obj*& ol) const {
    nf = nl = k == 2 ? child : nullptr;
    if (k == 2) nl += 2;
    of = ol = k == 2 ? nullptr : objs + 2 * k;
    if (k != 2) ol += 2;
  }
};

template <class T>
bool works() {
  const FourPoints<T> t;
  morvane::Mat4<T> x = morvane::Mat4<T>::Identity();
  x(1, 3) = T(3);
  morvane::bvh::MappedChildren<FourPoints<T>> c;
  c.load(t, 1, x, true);  // node 1: objects 2 and 3
  morvane::bvh::MappedCentres<T> cache;
  cache.add_work(100);  // enough work to keep entries
  cache.start(t);
  const morvane::Vec3<T>* first = cache.children(t, 2, t.child, x);
  const morvane::Vec3<T>* again = cache.children(t, 2, t.child, x);
  return c.nodes == 0 && c.objects == 2 && c.object(1) == morvane::Vec3<T>(T(3), T(3), T(0)) && first == again &&
         first[1] == morvane::Vec3<T>(T(2.5), T(3), T(0));
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
