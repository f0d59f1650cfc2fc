// The data model and every traversal stand without the construction: none of
// the headers below reaches build.hpp, select.hpp, welzl.hpp or welzl_scan.hpp.
// Each of those declares a function template in morvane::bvh under a name
// that is declared below as a variable, a declaration that does not compile
// beside the template.
#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/mapped_children.hpp"
#include "morvane/bvh/packed_heap.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/bvh/range_traversals.hpp"
#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/slide.hpp"
#include "morvane/bvh/nearest_object.hpp"

namespace morvane::bvh {
extern int build_sphere_bvh;          // build.hpp
extern int nth_element_by_key;        // select.hpp
extern int welzl_sphere;              // welzl.hpp
extern int welzl_sphere_of_subtrees;  // welzl_scan.hpp
}  // namespace morvane::bvh

int main() { return 0; }
