// Compiles the entry points of queries_min_dist_isect.hpp and
// queries_count.hpp, once for the whole module (module.cpp registers them).
#include "bvh/queries_min_dist_isect.hpp"
#include "bvh/queries_count.hpp"

namespace morvane::bind {

template struct MinDistIsect<float>;
template struct MinDistIsect<double>;
template struct CountPairs<float>;
template struct CountPairs<double>;

}  // namespace morvane::bind
