// Compiles the entry points of queries_slide.hpp and queries_point.hpp,
// once for the whole module (module.cpp registers them).
#include "bvh/queries_slide.hpp"
#include "bvh/queries_point.hpp"

namespace morvane::bind {

MORVANE_SLIDE_ENTRIES(MORVANE_DEFINE_ENTRY)
MORVANE_POINT_ENTRIES(MORVANE_DEFINE_ENTRY)

}  // namespace morvane::bind
