/*
 * Rescores a store and can first revive forgotten memories that its policy now keeps.
 * `revive_forgotten` pages through the forgotten memories by key, scores each, and writes the kept
 * ones back one batch at a time. `rescore` runs that before the sweep, so revived memories are
 * live by the time the sweep rescores.
 */
#include "rescore.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "clock.hpp"
#include "salience.hpp"

namespace quenlith_core::rescore {

namespace {

using error::Result;
using quenlith_types::MemoryTier;

// Revives the forgotten memories that the store's policy keeps; returns how many.
Result<std::uint64_t> revive_forgotten(const store::Store& store) {
    // The clock is fixed at the store's time when the pass starts, so every batch is scored
    // against one instant however long the pass takes.
    const salience::HeuristicScorer scorer(std::make_shared<clock::FixedClock>(store.now()), store.policy());
    std::uint64_t revived = 0;
    std::optional<std::int64_t> after;
    for (;;) {
        auto batch = store.forgotten_memories(after, kReviveBatch);
        if (!batch) return quenlith_types::fail(std::move(batch).error());
        if (batch->empty()) return revived;
        std::vector<store::Revival> revivals;
        for (const store::ForgottenMemory& memory : batch.value()) {
            const double salience = scorer.score(memory.event, memory.occurrence_count);
            const MemoryTier tier = store.policy().tier_for(salience);
            if (tier != MemoryTier::Forgotten) revivals.push_back(store::Revival{memory.event.id, salience, tier});
        }
        // The cursor moves past the whole batch, kept or not, so a memory that stays forgotten is
        // not read again.
        after = batch->back().key;
        if (!revivals.empty()) {
            auto written = store.revive(revivals);
            if (!written) return quenlith_types::fail(std::move(written).error());
            revived += written.value();
        }
        // A batch shorter than kReviveBatch is the last one, which spares a read that would return
        // nothing.
        if (batch->size() < kReviveBatch) return revived;
    }
}

}  // namespace

Result<RescoreResult> rescore(const store::Store& store, bool include_forgotten) {
    RescoreResult result;
    if (include_forgotten) {
        auto revived = revive_forgotten(store);
        if (!revived) return quenlith_types::fail(std::move(revived).error());
        result.revived = revived.value();
    }
    auto swept = store.sweep();
    if (!swept) return quenlith_types::fail(std::move(swept).error());
    result.sweep = swept.value();
    return result;
}

}  // namespace quenlith_core::rescore
