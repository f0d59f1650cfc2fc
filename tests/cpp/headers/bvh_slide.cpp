// Links with its header and build.hpp: slide into contact.
#include "morvane/bvh/slide.hpp"
// The test hierarchy is built from a list: the header itself does not reach
// the construction (traversals_without_build.cpp).
#include "morvane/bvh/build.hpp"

template <class T>
bool works() {
  using Tree = morvane::bvh::SphereBVH<T>;
  std::vector<Eigen::PtIdx<T>, Eigen::aligned_allocator<Eigen::PtIdx<T>>> list(3);
  for (int i = 0; i < 3; ++i) {
    list[i].pos = morvane::Vec3<T>(0, T(i), 0);
    list[i].idx = i;
  }
  const Tree t(list);
  morvane::bvh::SlideQuery<T> q;
  q.transform(0, 3) = T(10);  // the second copy 10 along x
  q.rad = T(1);
  const T s = t.slide_traverse(t, q);
  morvane::bvh::BestFirstScratch<T> scratch;
  return s == T(8) && morvane::bvh::slide_traverse(t, t, q, scratch) == s;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
