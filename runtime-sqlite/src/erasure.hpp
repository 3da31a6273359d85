#pragma once
// Forgetting on request in a SQLite file: deleting events with all that is
// stored for them, replacing a content, choosing what a purge removes, and
// scrubbing what SQLite itself keeps of removed text.
//
// What SQLite keeps, and how each is removed:
// - the freed space of rows and index entries: `secure_delete` zeroes it
//   (set on the connection before every such change);
// - the word index: it holds no copy of the texts but its entries for a
//   row, and FTS5 deletes an entry by writing a tombstone beside it, so the
//   row's words stay in older segments until a merge that includes them.
//   a scrub merges every segment the index had into one, a few pages per
//   step (see erasure.cpp for why in this way), which drops tombstones and
//   the entries they cancel;
// - the write-ahead log: frames written before a change hold the old pages
//   until the log is written over. After the last scrub step the store
//   truncates it, waiting only briefly for the readers of the moment (other
//   writers wait for a truncating checkpoint): a reader that stays keeps the
//   old frames until the next truncating checkpoint.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_sqlite::erasure {

using quenlith_core::error::Result;

// Deletes the events of `ids` and everything stored for them, in one
// transaction; returns the ids that were present, in order.
[[nodiscard]] Result<std::vector<quenlith_types::Uuid>> erase(sqlite3* db, std::span<const quenlith_types::Uuid> ids);

// Replaces the content of `id`, re-indexing it and dropping its vector, in
// one transaction. False when no event has the id.
[[nodiscard]] Result<bool> redact(sqlite3* db, const quenlith_types::Uuid& id, std::string_view replacement);

// Keys are event rowids: a slice reads the events table forward from the
// last key, so a whole purge reads it once.
[[nodiscard]] Result<quenlith_core::store::PurgeSlice> purge_candidates(sqlite3* db,
                                                                        const quenlith_core::store::PurgeFilter& filter,
                                                                        std::optional<std::int64_t> after,
                                                                        std::uint64_t limit);

// What a scrub of the word index has left to merge away.
struct ScrubPlan {
    // The segments the index had when the scrub began, not yet seen gone.
    std::vector<std::int64_t> segments;
    // The pages of merging left before the rest is merged at once.
    std::int64_t pages_left = 0;
};

// Starts a scrub in one transaction: nothing to merge (no plan) when the
// index is one segment or absent.
[[nodiscard]] Result<std::optional<ScrubPlan>> begin_scrub(sqlite3* db);

// Merges for about `budget` in one transaction; true once every segment of
// the plan is merged away (the caller then truncates the write-ahead log).
[[nodiscard]] Result<bool> scrub_step(sqlite3* db, ScrubPlan& plan, std::chrono::milliseconds budget);

}  // namespace quenlith_sqlite::erasure
