// Links with its header alone: the whole core.
#include "morvane/bvh/bvh.hpp"

// Builds three points on the x axis and checks intersection, minimum distance, slide and
// nearest-object queries against hand-worked answers, for float and double.
template <class T>
bool works() {
  morvane::bvh::CoordMatrix<T> coords(3, 3);
  coords << 0, 0, 0, 1, 0, 0, 2, 0, 0;
  const auto t = morvane::bvh::build_sphere_bvh<T>(coords, morvane::bvh::KeepMask(), morvane::bvh::IdVector());
  morvane::bvh::IsectQuery<T> isect;
  isect.mindist = T(0.5);
  isect.mindist2 = T(0.25);
  t->isect_traverse(*t, isect);
  morvane::bvh::MinDistQuery<T> near;
  near.transform(2, 3) = T(3);
  morvane::bvh::SlideQuery<T> slide;
  // Moving along z toward a copy 3 away, balls of radius 0.5 touch at a distance of 1, so the
  // expected slide is 3 - 1 = 2.
  slide.transform(2, 3) = T(3);
  slide.dir = morvane::Vec3<T>(0, 0, 1);
  slide.rad = T(0.5);
  morvane::bvh::PointHeap<T> heap;
  // The point lies 4 above the object at x = 2, which is its nearest object and has id 2.
  const auto nearest = morvane::bvh::nearest_object(*t, morvane::Vec3<T>(T(2), T(0), T(4)), heap);
  return isect.hit && t->min_dist_search(*t, near) == T(3) && t->slide_traverse(*t, slide) == T(2) &&
         nearest.distance == T(4) && nearest.idx == 2;
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
