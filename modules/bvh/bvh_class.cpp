// Compiles the two hierarchy classes' registration and their members, once for
// the whole module; module.cpp calls the registration.
#include "bvh/bvh_class.hpp"

namespace morvane::bind {

template void bind_sphere_bvh_class<float>(py::module_ m, const char* name);
template void bind_sphere_bvh_class<double>(py::module_ m, const char* name);

}  // namespace morvane::bind
