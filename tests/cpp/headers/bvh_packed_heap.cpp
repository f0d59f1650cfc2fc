// Links with its header alone: keys of both heaps in the order of their
// entries, and a heap fed through an expansion's front slot.
#include "morvane/bvh/packed_heap.hpp"

template <class T>
bool works() {
  using PK = morvane::bvh::PairKey<T>;
  using NK = morvane::bvh::NodeKey<T>;
  morvane::bvh::PairHeap<T> pairs;
  pairs.push(PK::pack(T(0), 5, 6));
  {
    morvane::bvh::Expansion<morvane::bvh::PairHeap<T>> ex{pairs};
    ex.push(PK::pack(T(2), 1, 1));   // into the front slot
    ex.push(PK::pack(T(-1), 3, 4));  // a proper push
    ex.finish();
  }
  const bool pair_order = pairs.size() == 2 && PK::node1(pairs.top()) == 3 && PK::node2(pairs.top()) == 4;
  morvane::bvh::PointHeap<T> nodes;
  nodes.push(NK::pack(T(1), 9));
  nodes.push(NK::pack(-T(0), 7));
  nodes.push(NK::pack(T(0), 2));
  nodes.pop();  // (+-0, 2) goes first: -0 and +0 are one bound
  return pair_order && NK::node(nodes.top()) == 7 && nodes.size() == 2;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
