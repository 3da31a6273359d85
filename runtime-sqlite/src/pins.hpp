#pragma once
// Pinning in a store file (what a pin means: pin_rules.hpp).
//
// The state lives in its own table, `memory_pins`, created by the first pin:
// a file nobody pinned in is unchanged, and earlier versions, which do not
// know the table, read and sweep the file as before.
//
// Every function here runs on a connection whose store lock the caller holds.

#include <functional>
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

// The text the sweep's write-back compares a memory's pin row `p` with: the
// same expression over the same row gives the same text, and every pin or
// unpin changes the row. A memory without a row compares as the empty text.
inline constexpr std::string_view kPinRowText =
    "quote(p.pinned) || ' ' || quote(p.floor_tier) || ' ' || quote(p.held_salience) || ' ' || quote(p.decay_from)";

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
    // its decay runs from, never below what a pin holds. `stored_id` is the
    // memory's id as stored; `event` needs only the fields the formula reads.
    [[nodiscard]] Rescored rescore(std::string_view stored_id, const quenlith_types::Event& event,
                                   std::uint32_t occurrence_count,
                                   const quenlith_core::salience::HeuristicScorer& scorer,
                                   const quenlith_core::policy::RuntimePolicy& policy) const;
    // The memory's pin row as kPinRowText read it (empty for none); valid
    // as long as the book.
    [[nodiscard]] const std::string& row_text(std::string_view stored_id) const;

private:
    struct Entry {
        std::optional<quenlith_core::pins::PinState> state;  // none when it holds nothing back
        std::string row_text;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    [[nodiscard]] const Entry* find(std::string_view stored_id) const;

    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;  // by event id text
};

}  // namespace quenlith_sqlite::pins
