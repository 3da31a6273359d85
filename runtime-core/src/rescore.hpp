#pragma once
// Bringing memories back on purpose. A sweep rescores live memories only: a
// memory once forgotten stays so, whatever policy the store is opened with
// later. A rescore with the forgotten included first scores every forgotten
// memory under the store's policy as of the store's clock, gives those the
// policy keeps their live salience and tier, then sweeps (which rescores
// every live memory and appends a snapshot). Without them it is a sweep.

#include <cstdint>

#include "error.hpp"
#include "store.hpp"

namespace quenlith_core::rescore {

struct RescoreResult {
    store::SweepResult sweep;
    std::uint64_t revived = 0;  // forgotten memories the policy keeps, now live
};

// Forgotten memories are read and revived this many at a time, each batch
// one short transaction, so other clients' calls go on meanwhile.
inline constexpr std::uint64_t kReviveBatch = 2000;

[[nodiscard]] error::Result<RescoreResult> rescore(const store::Store& store, bool include_forgotten);

}  // namespace quenlith_core::rescore
