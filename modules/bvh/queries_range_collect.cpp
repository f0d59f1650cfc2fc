// Compiles the entry points of queries_range.hpp and queries_collect.hpp,
// once for the whole module (module.cpp registers them).
#include "bvh/queries_range.hpp"
#include "bvh/queries_collect.hpp"

namespace morvane::bind {

template struct RangeIsect<float>;  // naive_bvh_isect_range<float> is compiled but not registered
template struct RangeIsect<double>;
template struct CollectPairs<float>;
template struct CollectPairs<double>;
template struct CollectPoseStacks<float, float>;
template struct CollectPoseStacks<float, double>;
template struct CollectPoseStacks<double, float>;
template struct CollectPoseStacks<double, double>;

}  // namespace morvane::bind
