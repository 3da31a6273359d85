#pragma once
// The live memories of a store at a glance, as an overview charts them: the
// saliences they hold, or those a sweep now under another policy would give
// them, grouped by tier. A large store has a million of them, so nothing but
// numbers is read, in one pass, and each group comes sorted: a histogram's
// bin counts are then a binary search per edge.

#include <array>
#include <vector>

#include "error.hpp"
#include "policy.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_core::overview {

// Saliences by tier (indexed by MemoryTier), each group ascending; a NaN,
// which no order holds, is left out.
struct TierSaliences {
    std::array<std::vector<double>, 4> by_tier;
};

// Every live memory's stored salience, in the group of the tier it is in.
[[nodiscard]] error::Result<TierSaliences> stored_saliences(const store::Store& store);

// Every live memory scored at `now` under `policy`, as a sweep would score
// it, in the group of the tier the new salience earns (forgotten below the
// cold threshold).
[[nodiscard]] error::Result<TierSaliences> rescored_saliences(const store::Store& store,
                                                              const policy::RuntimePolicy& policy,
                                                              const quenlith_types::UtcDateTime& now);

}  // namespace quenlith_core::overview
