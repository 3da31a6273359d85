/*
 * Gives events without a vector their vectors, batch by batch: fill asks the store for up to a
 * batch of such events past a cursor, embeds their texts in one embedder call, stores the vectors
 * in one store_vectors call and moves the cursor to the batch's last event. Backlog::catch_up runs
 * one fill capped at kBeforeSearch, starting where the previous one ended, and counts the backlog
 * as settled when that fill comes back short.
 */
#include "vector_backlog.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace quenlith_core::vector_backlog {

error::Result<Filled> fill(const store::Store& store, std::string_view model, std::uint64_t batch,
                           std::optional<std::uint64_t> limit, std::optional<quenlith_types::Uuid> after,
                           const EmbedBatch& embed) {
    Filled filled;
    // Each pass asks for at least one event, even when the caller passes 0.
    batch = std::max<std::uint64_t>(batch, 1);
    while (!limit || filled.embedded < *limit) {
        // With limit 70 and batch 32 the passes ask for 32, 32 and then 6 events.
        const std::uint64_t wanted = limit ? std::min(batch, *limit - filled.embedded) : batch;
        auto missing = store.missing_vectors(wanted, after);
        if (!missing) return quenlith_types::fail(std::move(missing).error());
        // No event without a vector remains past `after`, so the work is done.
        if (missing->empty()) break;
        std::vector<std::string_view> texts;
        texts.reserve(missing->size());
        for (const store::UnembeddedEvent& event : missing.value()) texts.push_back(event.text);
        std::optional<std::vector<std::vector<float>>> vectors = embed(texts);
        // An embedder failure is not an error: batches already stored stay, and the caller learns
        // how far it got through stopped.
        if (!vectors) {
            filled.stopped = true;
            return filled;
        }
        // A wrong count is refused before anything of this batch is stored, since vectors are
        // paired with events by position below.
        if (vectors->size() != texts.size()) {
            return error::fail(error::RuntimeError::storage(std::to_string(vectors->size()) + " vectors for " +
                                                            std::to_string(texts.size()) + " texts"));
        }
        std::vector<store::EventVector> given;
        given.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            given.push_back({missing.value()[i].id, std::move((*vectors)[i])});
        }
        auto stored = store.store_vectors(model, given);
        if (!stored) return quenlith_types::fail(std::move(stored).error());
        filled.embedded += missing->size();
        // The next query resumes past the last event of this batch instead of reading the same
        // events again.
        after = missing->back().id;
        filled.last = after;
        // A short batch means the store had no more, which saves one query that would come back
        // empty.
        if (missing->size() < wanted) break;
    }
    return filled;
}

error::Result<Filled> Backlog::catch_up(const store::Store& store, std::string_view model, const EmbedBatch& embed) {
    // Taken before the fill, so settled_ is set to the deferral count this catch-up began with.
    const std::uint64_t seen = deferred_;
    // Batch and limit are both kBeforeSearch, so one catch-up makes at most one embedder call.
    auto filled = fill(store, model, kBeforeSearch, kBeforeSearch, after_, embed);
    // After an error or an embedder failure, after_ and settled_ stay as they were, so the next
    // search retries the same events.
    if (!filled || filled->stopped) return filled;
    if (filled->last) after_ = filled->last;
    // Fewer than 32 means the backlog is drained. With 40 events waiting, the first catch-up
    // embeds 32 and stays pending, and the second embeds 8 and settles. With exactly 32 waiting, a
    // second catch-up is needed, which finds none and settles.
    if (filled->embedded < kBeforeSearch) settled_ = seen;
    return filled;
}

}  // namespace quenlith_core::vector_backlog
