#pragma once
// Pinning: a pinned memory is never demoted or forgotten by a sweep. It
// keeps at least the tier and the salience it had when pinned; pinning a
// forgotten memory first scores it as if it were recorded now. Unpinning
// lets it decay again from the salience it holds at that moment.
//
// The state lives in its own table, `memory_pins`, created by the first pin:
// a file nobody pinned in is unchanged, and earlier versions, which do not
// know the table, read and sweep the file as before.
//
// Every function here runs on a connection whose store lock the caller holds.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "error.hpp"
#include "policy.hpp"
#include "quenlith_types.hpp"
#include "salience.hpp"

namespace quenlith_sqlite::pins {

using quenlith_core::error::Result;

// True when the file holds the pin table (and it is a plain table).
[[nodiscard]] Result<bool> table_exists(sqlite3* db);

// Whether the memory of `id` is pinned now.
[[nodiscard]] Result<bool> is_pinned(sqlite3* db, std::string_view id);

// Pins the memory of `id`, in one transaction. False when no memory has the
// id. Pinning a pinned memory changes nothing.
[[nodiscard]] Result<bool> pin(sqlite3* db, std::string_view id, const quenlith_core::salience::HeuristicScorer& scorer,
                               const quenlith_core::policy::RuntimePolicy& policy);
// Unpins the memory of `id`, in one transaction. False when no memory has
// the id. Unpinning a memory that is not pinned changes nothing.
[[nodiscard]] Result<bool> unpin(sqlite3* db, std::string_view id,
                                 const quenlith_core::salience::HeuristicScorer& scorer);

// Marks `id` pinned at its current tier and salience, inside the caller's
// transaction (restoring an export).
[[nodiscard]] Result<void> pin_as_is(sqlite3* db, std::string_view id, quenlith_types::MemoryTier tier,
                                     double salience);

// What a sweep gives one memory.
struct Rescored {
    double salience;
    quenlith_types::MemoryTier tier;
};

// The pin table as one sweep sees it, read once before the sweep's loop.
class PinBook {
public:
    [[nodiscard]] static Result<PinBook> load(sqlite3* db);

    // The memory's new salience and tier: the formula's, from the instant
    // its decay runs from, never below what a pin holds.
    [[nodiscard]] Rescored rescore(const quenlith_types::ScoredMemory& memory,
                                   const quenlith_core::salience::HeuristicScorer& scorer,
                                   const quenlith_core::policy::RuntimePolicy& policy) const;

private:
    struct Entry {
        bool pinned = false;
        std::optional<quenlith_types::MemoryTier> floor;
        std::optional<double> held_salience;
        std::optional<quenlith_types::UtcDateTime> decay_from;
    };
    std::unordered_map<std::string, Entry> entries_;  // by event id text
};

}  // namespace quenlith_sqlite::pins
