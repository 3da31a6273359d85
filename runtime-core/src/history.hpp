#pragma once
// The sweep history a restore adds to: which of the snapshots it is given
// the store already holds. A migration into a store that has the source's
// history (or part of it) must not write that history twice.

#include <cstddef>
#include <span>
#include <vector>

#include "store.hpp"

namespace quenlith_core::history {

// The indexes of `given` to append, in order: those `present` does not hold
// yet. Snapshots are alike when timestamp and counts are all equal, and
// each one present accounts for one alike in `given`: two sweeps that wrote
// the same counts at the same instant are two snapshots, and a store that
// holds one of them gets the other.
[[nodiscard]] std::vector<std::size_t> snapshots_to_append(std::span<const store::Snapshot> present,
                                                           std::span<const store::Snapshot> given);

}  // namespace quenlith_core::history
