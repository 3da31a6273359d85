/*
 * Applies the pin rules around the scorer. rescore scores a memory from its decay origin and lifts
 * the result to a pin's held salience and tier floor. revive scores a forgotten memory as new at
 * the clock's now. decay_origin_when_unpinned works back to the instant from which the formula
 * gives the held salience.
 */
#include "pin_rules.hpp"

#include <algorithm>
#include <cmath>

namespace quenlith_core::pins {

using quenlith_types::Event;
using quenlith_types::MemoryTier;
using quenlith_types::UtcDateTime;

namespace {

// A memory held far above or below what the formula gives now would put its
// origin outside any instant the timestamp form can hold.
constexpr double kMaxShiftHours = 24.0 * 365.0 * 1000.0;

UtcDateTime shifted(UtcDateTime instant, double hours) {
    // The clamp keeps the added seconds near 3.2e10 at most, well inside 64 bits.
    const double clamped = std::clamp(hours, -kMaxShiftHours, kMaxShiftHours);
    instant.seconds += static_cast<std::int64_t>(std::llround(clamped * 3600.0));
    return instant;
}

// Tiers are ranked strongest first, in declaration order.
bool ranks_below(MemoryTier tier, MemoryTier floor) { return static_cast<int>(tier) > static_cast<int>(floor); }

}  // namespace

Scored rescore(const Event& event, std::uint32_t occurrence_count, const PinState* pin,
               const salience::HeuristicScorer& scorer, const policy::RuntimePolicy& policy) {
    double salience = 0.0;
    if (pin != nullptr && pin->decay_from) {
        // Scoring a copy with its timestamp replaced makes the scorer measure age from the decay
        // origin.
        Event redated = event;
        redated.timestamp = *pin->decay_from;
        salience = scorer.score(redated, occurrence_count);
    } else {
        salience = scorer.score(event, occurrence_count);
    }
    if (pin == nullptr || !pin->pinned) return {salience, policy.tier_for(salience)};
    // The negated >= also replaces a NaN score with the held one.
    if (pin->held_salience && !(salience >= *pin->held_salience)) salience = *pin->held_salience;
    MemoryTier tier = policy.tier_for(salience);
    // A Cold score under a Warm floor is placed in Warm, with its salience unchanged.
    if (pin->floor && ranks_below(tier, *pin->floor)) tier = *pin->floor;
    return {salience, tier};
}

Revived revive(const Event& event, std::uint32_t occurrence_count, const salience::HeuristicScorer& scorer,
               const policy::RuntimePolicy& policy) {
    const UtcDateTime now = scorer.clock->now();
    Event fresh = event;
    fresh.timestamp = now;
    const double salience = scorer.score_at(fresh, occurrence_count, now);
    return {salience, policy.tier_for(salience), now};
}

UtcDateTime decay_origin_when_unpinned(const Event& event, std::uint32_t occurrence_count, double held,
                                       const std::optional<UtcDateTime>& decay_from,
                                       const salience::HeuristicScorer& scorer) {
    const UtcDateTime now = scorer.clock->now();
    Event fresh = event;
    fresh.timestamp = now;
    const double at_zero_age = scorer.score_at(fresh, occurrence_count, now);
    if (held > 0.0 && at_zero_age > 0.0 && std::isfinite(held) && std::isfinite(at_zero_age)) {
        // A held 0.5 against a fresh 1.0 gives log2 = -1, so the origin is one half-life (168
        // hours under balanced) before now.
        return shifted(now, scorer.policy.half_life_hours * std::log2(held / at_zero_age));
    }
    return decay_from.value_or(event.timestamp);
}

}  // namespace quenlith_core::pins
