// Compiles the entry points of queries_range.hpp and queries_collect.hpp,
// once for the whole module (module.cpp registers them).
#include "bvh/queries_range.hpp"
#include "bvh/queries_collect.hpp"

namespace morvane::bind {

MORVANE_RANGE_ENTRIES(MORVANE_DEFINE_ENTRY)
MORVANE_COLLECT_ENTRIES(MORVANE_DEFINE_ENTRY)

}  // namespace morvane::bind
