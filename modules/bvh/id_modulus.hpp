// The modulus of object-id remainders taken by the id-window queries (pair
// collection with windows, id-range trimming).
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "bvh/binding_types.hpp"

#include "morvane/bvh/range_traversals.hpp"

namespace morvane::bind {

/// A modulus of id remainders as the traversals take it: negative values mean
/// 1 + the largest id of `tree`; 0 is refused, as is a default that leaves int32.
template <class T>
std::int32_t resolve_modulus(const BVH<T>& tree, int nasym, const char* name) {
  if (nasym > 0) return nasym;
  if (nasym == 0) throw std::runtime_error(std::string(name) + " must not be 0: it is a modulus of object ids");
  const std::int64_t m = std::int64_t(bvh::largest_id(tree)) + 1;
  if (m > std::numeric_limits<std::int32_t>::max())
    throw std::runtime_error(std::string(name) +
                             " defaults to 1 + the largest object id, which does not fit int32; give it explicitly");
  return static_cast<std::int32_t>(m);
}

}  // namespace morvane::bind
