// Links with its header and build.hpp: the stack traversals, as members and
// with caller-held scratch.
#include "morvane/bvh/visit_pairs.hpp"
// The test hierarchy is built from a list: the header itself does not reach
// the construction (traversals_without_build.cpp).
#include "morvane/bvh/build.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(5);
  for (int i = 0; i < 5; ++i) {
    list[i].pos = morvane::Vec3<T>(T(i), 0, 0);
    list[i].idx = i;
  }
  const Tree t(list);
  morvane::bvh::IsectQuery<T> isect;
  isect.mindist = T(0.5);
  isect.mindist2 = T(0.25);
  t.isect_traverse(t, isect);
  morvane::bvh::CountPairsQuery<T> count;
  count.maxdist = T(1.5);
  count.maxdist2 = T(2.25);
  t.count_pairs_traverse(t, count);
  std::vector<std::int32_t> pairs;
  morvane::bvh::CollectPairsQuery<T> collect;
  collect.maxdist = T(0.5);
  collect.maxdist2 = T(0.25);
  collect.pairs = &pairs;
  t.collect_pairs_traverse(t, collect);
  morvane::bvh::PairScratch scratch;
  morvane::bvh::CountPairsQuery<T> again = count;
  again.count = 0;
  morvane::bvh::count_pairs_traverse(t, t, again, scratch);
  return isect.hit && count.count == 13 && pairs.size() == 10 && again.count == count.count;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
