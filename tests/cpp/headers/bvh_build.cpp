// Links with its header alone: the construction from coordinates and its pieces.
#include "morvane/bvh/build.hpp"

// Builds a hierarchy over four points on the x axis, at 0 to 3, and checks its object and node
// counts, its root centre, and a selection by projection; main returns 0 only when float and
// double both pass.
template <class T>
bool works() {
  morvane::bvh::CoordMatrix<T> coords(4, 3);
  coords << 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0;
  morvane::bvh::check_sphere_bvh_args(coords.rows(), coords.cols(), 0, 0);
  const auto b = morvane::bvh::build_sphere_bvh<T>(coords, morvane::bvh::KeepMask(), morvane::bvh::IdVector());
  morvane::bvh::ObjVec<T> e = b->objs;
  const auto ext = morvane::bvh::most_separated_points<T>(e.data(), e.data() + e.size());
  // Orders the copy by projection on the axis between the two most separated points, up to the
  // middle; the test expects the point at x = 2 in slot 2.
  morvane::bvh::nth_element_by_projection<T>(e.data(), e.data() + 2, e.data() + 4,
                                             morvane::bvh::ProjectionLess<T>{ext.b - ext.a});
  return b->objs.size() == 4 && b->nodes.size() == 3 && b->nodes.back().center == morvane::Vec3<T>(T(1.5), 0, 0) &&
         e[2].pos[0] == T(2);
}

int main() { return works<float>() && works<double>() ? 0 : 1; }
