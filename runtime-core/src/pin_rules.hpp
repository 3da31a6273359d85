#pragma once
// What pinning means for a memory's salience, the same for every store.
//
// A pinned memory is never demoted or forgotten by a sweep: it keeps at least
// the tier and the salience it had when pinned. Pinning a forgotten memory
// first scores it as if it were recorded now, and it decays from then on.
// Unpinning lets a memory decay again from the salience it holds at that
// moment. Stores keep a pin as a `PinState` and apply these rules.

#include <cstdint>
#include <optional>

#include "policy.hpp"
#include "quenlith_types.hpp"
#include "salience.hpp"

namespace quenlith_core::pins {

struct PinState {
    bool pinned = false;
    std::optional<quenlith_types::MemoryTier> floor;  // the tier a sweep never goes below
    std::optional<double> held_salience;              // the salience a sweep never goes below
    // The instant the memory's decay runs from, when not its event's timestamp.
    std::optional<quenlith_types::UtcDateTime> decay_from;
};

struct Scored {
    double salience;
    quenlith_types::MemoryTier tier;
};

// What a sweep gives one memory: the formula's salience from the instant its
// decay runs from, never below what a pin holds. `pin` is null for a memory
// that was never pinned.
[[nodiscard]] Scored rescore(const quenlith_types::Event& event, std::uint32_t occurrence_count, const PinState* pin,
                             const salience::HeuristicScorer& scorer, const policy::RuntimePolicy& policy);

// A forgotten memory being pinned: scored at age zero now, and decaying from
// `decay_from` (now) once unpinned.
struct Revived {
    double salience;
    quenlith_types::MemoryTier tier;
    quenlith_types::UtcDateTime decay_from;
};
[[nodiscard]] Revived revive(const quenlith_types::Event& event, std::uint32_t occurrence_count,
                             const salience::HeuristicScorer& scorer, const policy::RuntimePolicy& policy);

// The instant an unpinned memory's decay runs from: the one from which the
// formula gives the salience it holds (`held`) now.
[[nodiscard]] quenlith_types::UtcDateTime decay_origin_when_unpinned(
    const quenlith_types::Event& event, std::uint32_t occurrence_count, double held,
    const std::optional<quenlith_types::UtcDateTime>& decay_from, const salience::HeuristicScorer& scorer);

}  // namespace quenlith_core::pins
