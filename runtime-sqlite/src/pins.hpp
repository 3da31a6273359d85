#pragma once
// Pinning in a store file (what a pin means: pin_rules.hpp).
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
#include "pin_rules.hpp"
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
using Rescored = quenlith_core::pins::Scored;

// The pin table as one sweep sees it, read once before the sweep's loop.
class PinBook {
public:
    [[nodiscard]] static Result<PinBook> load(sqlite3* db);

    // The memory's new salience and tier: the formula's, from the instant
    // its decay runs from, never below what a pin holds.
    // `event` needs only its id and the fields the formula reads.
    [[nodiscard]] Rescored rescore(const quenlith_types::Event& event, std::uint32_t occurrence_count,
                                   const quenlith_core::salience::HeuristicScorer& scorer,
                                   const quenlith_core::policy::RuntimePolicy& policy) const;

private:
    std::unordered_map<std::string, quenlith_core::pins::PinState> entries_;  // by event id text
};

}  // namespace quenlith_sqlite::pins
