// Links with its header and build.hpp: the id-range traversals.
#include "morvane/bvh/range_traversals.hpp"
// The test hierarchy is built from a list: the header itself does not reach
// the construction (traversals_without_build.cpp).
#include "morvane/bvh/build.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(6);
  for (int i = 0; i < 6; ++i) {
    list[i].pos = morvane::Vec3<T>(T(i), 0, 0);
    list[i].idx = i;
  }
  const Tree t(list);
  std::vector<std::int32_t> pairs;
  morvane::bvh::CollectPairsRangeQuery<T> collect;
  collect.maxdist = T(0.5);
  collect.maxdist2 = T(0.25);
  collect.lb1 = 0;
  collect.ub1 = 2;
  collect.nasym1 = morvane::bvh::largest_id(t) + 1;
  collect.pairs = &pairs;
  t.collect_pairs_range_traverse(t, collect);
  morvane::bvh::IsectRangeQuery<T> trim;
  trim.mindist = T(0.5);
  trim.mindist2 = T(0.25);
  trim.lb = 0;
  trim.ub = 5;
  trim.mid = 3;
  trim.nasym = 6;
  trim.lb_max = 5;
  t.isect_range_traverse(t, trim);
  return pairs.size() == 6 && trim.lb == -1 && trim.ub == -1;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
