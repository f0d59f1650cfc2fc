// The whole sphere-hierarchy core: data model, construction and traversals.
#pragma once

#include "morvane/bvh/sphere_bvh.hpp"
#include "morvane/bvh/welzl.hpp"
#include "morvane/bvh/build.hpp"
#include "morvane/bvh/mapped_children.hpp"
#include "morvane/bvh/visit_pairs.hpp"
#include "morvane/bvh/range_traversals.hpp"
#include "morvane/bvh/packed_heap.hpp"
#include "morvane/bvh/best_first.hpp"
#include "morvane/bvh/slide.hpp"
#include "morvane/bvh/nearest_object.hpp"
