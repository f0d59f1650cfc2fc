// Links with its header and build.hpp: the best-first minimum distance, as a
// member and with caller-held heaps.
#include "morvane/bvh/best_first.hpp"
// The test hierarchy is built from a list: the header itself does not reach
// the construction (traversals_without_build.cpp).
#include "morvane/bvh/build.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(4);
  for (int i = 0; i < 4; ++i) {
    list[i].pos = morvane::Vec3<T>(T(i), 0, 0);
    list[i].idx = i;
  }
  const Tree t(list);
  morvane::bvh::MinDistQuery<T> q;
  q.transform(1, 3) = T(2);  // the second copy 2 above the first
  const T d = t.min_dist_search(t, q);
  morvane::bvh::BestFirstScratch<T> scratch;
  morvane::bvh::MinDistQuery<T> again;
  again.transform = q.transform;
  const T e = morvane::bvh::min_dist_search(t, t, again, scratch);
  return d == T(2) && q.best == T(2) && q.id1 == q.id2 && e == d && again.id1 == q.id1;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
