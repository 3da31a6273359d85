/*
 * Runs forgetting on top of the Store primitives. delete_many and redact change events first and
 * call scrub only when something changed. purge reads matching ids in slices from
 * purge_candidates, erases each slice, uses the slice's time to size the next one through
 * next_slice, sleeps between slices, and scrubs once at the end. Any store error is returned at
 * once; slices erased before it are not undone.
 */
#include "forget.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "pacing.hpp"

namespace quenlith_core::forget {

using error::fail;

namespace {

// The ids in the order given, each once.
std::vector<quenlith_types::Uuid> distinct(std::span<const quenlith_types::Uuid> ids) {
    // Keeps the first occurrence of each id by linear search, so the cost is quadratic in the
    // count, e.g. [a, b, a] gives [a, b].
    std::vector<quenlith_types::Uuid> unique;
    unique.reserve(ids.size());
    for (const quenlith_types::Uuid& id : ids) {
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    return unique;
}

}  // namespace

Result<Deletion> delete_many(const store::Store& store, std::span<const quenlith_types::Uuid> ids) {
    std::vector<quenlith_types::Uuid> unique = distinct(ids);
    // erase reports which of the given ids it actually deleted.
    auto erased = store.erase(unique);
    if (!erased) return fail(std::move(erased).error());
    Deletion deletion;
    deletion.deleted = std::move(erased).value();
    // Each requested id that erase did not report goes to absent, in the order it was given.
    for (const quenlith_types::Uuid& id : unique) {
        if (std::find(deletion.deleted.begin(), deletion.deleted.end(), id) == deletion.deleted.end()) {
            deletion.absent.push_back(id);
        }
    }
    // Scrub runs only when at least one event went.
    if (!deletion.deleted.empty()) {
        if (auto scrubbed = store.scrub(); !scrubbed) return fail(std::move(scrubbed).error());
    }
    return deletion;
}

Result<bool> redact(const store::Store& store, const quenlith_types::Uuid& id, std::string_view replacement) {
    auto replaced = store.redact(id, replacement);
    if (!replaced) return replaced;
    // No event has the id: nothing changed, so scrub is skipped.
    if (!replaced.value()) return false;
    if (auto scrubbed = store.scrub(); !scrubbed) return fail(std::move(scrubbed).error());
    return true;
}

bool has_condition(const store::PurgeFilter& filter) noexcept {
    return filter.forgotten_before || filter.before || filter.source || filter.kind;
}

// Scales the slice so its next run takes about kSliceWork: if 100 memories took half that, the
// next slice is 200; if they took a quarter, 400 is capped at twice the size, 200. The result is
// then clamped to 100..5000, and a time of at least 1 ns keeps the division defined.
std::uint64_t next_slice(std::uint64_t size, std::chrono::nanoseconds took) noexcept {
    const auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(pacing::kSliceWork).count();
    const auto spent = std::max<std::int64_t>(took.count(), 1);
    const double scaled = static_cast<double>(size) * static_cast<double>(target) / static_cast<double>(spent);
    const double bounded = std::min(scaled, 2.0 * static_cast<double>(size));
    return std::clamp(static_cast<std::uint64_t>(bounded), kMinSlice, kMaxSlice);
}

Result<std::uint64_t> purge(const store::Store& store, const store::PurgeFilter& filter, bool dry_run) {
    // A dry run writes nothing, so its slices need no pacing.
    std::uint64_t slice = dry_run ? kMaxSlice : kFirstSlice;
    std::uint64_t total = 0;
    std::optional<std::int64_t> after;
    while (true) {
        const auto started = std::chrono::steady_clock::now();
        auto found = store.purge_candidates(filter, after, slice);
        if (!found) return fail(std::move(found).error());
        if (found->ids.empty()) break;
        // The next query starts after the last key seen, so rows already handled are not scanned
        // again.
        after = found->last_key;
        // A slice shorter than asked means no more matches, so the loop ends without another
        // query.
        const bool last = found->ids.size() < slice;
        if (dry_run) {
            // A dry run counts what would be deleted, as purge_candidates listed it.
            total += found->ids.size();
        } else {
            // Each slice is its own transaction. One another client deleted
            // meanwhile is not counted.
            auto erased = store.erase(found->ids);
            if (!erased) return fail(std::move(erased).error());
            total += erased->size();
            slice = next_slice(slice, std::chrono::steady_clock::now() - started);
            // The pause comes only between slices, never after the last.
            if (!last) std::this_thread::sleep_for(pacing::kBetweenSlices);
        }
        if (last) break;
    }
    // Scrub runs once for the whole purge, and only when it erased something.
    if (!dry_run && total > 0) {
        if (auto scrubbed = store.scrub(); !scrubbed) return fail(std::move(scrubbed).error());
    }
    return total;
}

}  // namespace quenlith_core::forget
