// Compiles the entry points of queries_slide.hpp and queries_point.hpp,
// once for the whole module (module.cpp registers them).
#include "bvh/queries_slide.hpp"
#include "bvh/queries_point.hpp"

namespace morvane::bind {

template struct Slide<float>;
template struct Slide<double>;
template struct PointQueries<float>;
template struct PointQueries<double>;

}  // namespace morvane::bind
