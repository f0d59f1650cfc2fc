// Compiles the construction, pickling and array members of bvh_class.hpp, once
// for the whole module; module.cpp registers them.
#include "bvh/bvh_class.hpp"

namespace morvane::bind {

MORVANE_CLASS_ENTRIES(MORVANE_DEFINE_ENTRY)

}  // namespace morvane::bind
