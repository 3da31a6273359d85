/*
 * Reads every live memory's salience from a store in one pass, either as stored or as rescored
 * under a policy at a given instant. Each value goes into the TierSaliences group for its tier,
 * NaNs are dropped, and every group is sorted ascending before it is returned.
 */
#include "overview.hpp"

#include <algorithm>
#include <cmath>

#include "salience.hpp"

namespace quenlith_core::overview {

namespace {

void add(TierSaliences& groups, quenlith_types::MemoryTier tier, double salience) {
    // A NaN has no place in an ascending order and would break std::sort's ordering, so both
    // callers drop it here.
    if (std::isnan(salience)) return;
    groups.by_tier[static_cast<std::size_t>(tier)].push_back(salience);
}

TierSaliences sorted(TierSaliences groups) {
    for (std::vector<double>& group : groups.by_tier) std::sort(group.begin(), group.end());
    return groups;
}

}  // namespace

error::Result<TierSaliences> stored_saliences(const store::Store& store) {
    auto rows = store.live_saliences();
    if (!rows) return error::fail(std::move(rows).error());
    TierSaliences groups;
    for (const store::StoredSalience& row : rows.value()) add(groups, row.tier, row.salience);
    return sorted(std::move(groups));
}

error::Result<TierSaliences> rescored_saliences(const store::Store& store, const policy::RuntimePolicy& policy,
                                                const quenlith_types::UtcDateTime& now) {
    auto rows = store.live_scoring_inputs();
    if (!rows) return error::fail(std::move(rows).error());
    TierSaliences groups;
    for (const store::ScoringInputs& row : rows.value()) {
        const double salience =
            salience::salience_at(policy, row.kind, row.importance, row.occurrence_count, row.timestamp, now);
        // The group is the tier the new score earns under `policy`, not the tier the row is stored
        // in.
        add(groups, policy.tier_for(salience), salience);
    }
    return sorted(std::move(groups));
}

}  // namespace quenlith_core::overview
