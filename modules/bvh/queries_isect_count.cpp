// Compiles the entry points of queries_min_dist_isect.hpp and
// queries_count.hpp, once for the whole module (module.cpp registers them).
#include "bvh/queries_min_dist_isect.hpp"
#include "bvh/queries_count.hpp"

namespace morvane::bind {

MORVANE_MIN_DIST_ISECT_ENTRIES(MORVANE_DEFINE_ENTRY)
MORVANE_COUNT_ENTRIES(MORVANE_DEFINE_ENTRY)

}  // namespace morvane::bind
