/*
 * Keeps pins of memories in a side table, memory_pins, which the pin paths create only when they
 * first need it. Pinning takes the memory's tier and salience as the floor a sweep keeps it at; a
 * forgotten memory is first revived and gets a new decay origin. Unpinning drops the floor and
 * stores the instant its age now counts from. Readers call table_exists first, so a missing table
 * means nothing is pinned. PinBook loads the whole table at once, so a sweep can rescore each
 * memory and fetch its pin row text from memory.
 */
#include "pins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "statement.hpp"

namespace quenlith_sqlite::pins {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_types::MemoryTier;
using quenlith_types::UtcDateTime;

namespace {

// `pinned` is 1 while pinned. While pinned, `floor_tier` and
// `held_salience` are what a sweep never goes below. `decay_from`, when set,
// is the instant the memory's age is counted from instead of its event's
// timestamp (a memory brought back by a pin, or let go by an unpin).
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS memory_pins (\n"
    "    event_id TEXT PRIMARY KEY REFERENCES events(id),\n"
    "    pinned INTEGER NOT NULL DEFAULT 0,\n"
    "    floor_tier TEXT,\n"
    "    held_salience REAL,\n"
    "    decay_from TEXT\n"
    ")";
// Rows with type 'table' sort last, so a view, index or trigger on memory_pins is returned before
// the table, even when the table also exists.
constexpr std::string_view kTableKind =
    "SELECT type FROM sqlite_master WHERE name = 'memory_pins'"
    " OR (type = 'trigger' AND tbl_name = 'memory_pins') ORDER BY type = 'table' LIMIT 1";
constexpr std::string_view kIsPinned = "SELECT pinned FROM memory_pins WHERE event_id = ?1";
constexpr std::string_view kReadMemory =
    "SELECT e.timestamp, e.kind, e.importance, m.salience, m.tier, m.occurrence_count, p.decay_from, p.pinned\n"
    "  FROM events e JOIN memory_state m ON m.event_id = e.id\n"
    "  LEFT JOIN memory_pins p ON p.event_id = e.id\n"
    " WHERE e.id = ?1";
constexpr std::string_view kHasMemory = "SELECT 1 FROM memory_state WHERE event_id = ?1";
constexpr std::string_view kWriteMemory = "UPDATE memory_state SET salience = ?1, tier = ?2 WHERE event_id = ?3";
// On conflict, COALESCE keeps the stored decay_from when none is given, so an earlier decay origin
// is never erased with NULL.
constexpr std::string_view kPin =
    "INSERT INTO memory_pins (event_id, pinned, floor_tier, held_salience, decay_from) VALUES (?1, 1, ?2, ?3, ?4)\n"
    "  ON CONFLICT (event_id) DO UPDATE SET pinned = 1, floor_tier = excluded.floor_tier,\n"
    "     held_salience = excluded.held_salience, decay_from = COALESCE(excluded.decay_from, decay_from)";
// Leaves decay_from alone on conflict and inserts it as NULL, so a memory pinned without revival
// keeps whatever origin an earlier unpin recorded.
constexpr std::string_view kPinKeepOrigin =
    "INSERT INTO memory_pins (event_id, pinned, floor_tier, held_salience) VALUES (?1, 1, ?2, ?3)\n"
    "  ON CONFLICT (event_id) DO UPDATE SET pinned = 1, floor_tier = excluded.floor_tier,\n"
    "     held_salience = excluded.held_salience";
constexpr std::string_view kPinAsIs =
    "INSERT INTO memory_pins (event_id, pinned, floor_tier, held_salience) VALUES (?1, 1, ?2, ?3)\n"
    "  ON CONFLICT (event_id) DO UPDATE SET pinned = 1, floor_tier = excluded.floor_tier,\n"
    "     held_salience = excluded.held_salience";
// Clearing the floor and the held salience lets sweeps lower the memory again, and ?2 restarts its
// age from the given instant.
constexpr std::string_view kUnpin =
    "UPDATE memory_pins SET pinned = 0, floor_tier = NULL, held_salience = NULL, decay_from = ?2 WHERE event_id = ?1";
// Column 5 is the pin row's own text, which row_text hands back per stored id.
const std::string kReadBook = "SELECT p.event_id, p.pinned, p.floor_tier, p.held_salience, p.decay_from, " +
                              std::string(kPinRowText) + " FROM memory_pins p";

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// Prepares, binds the values in order as ?1, ?2, … and runs a statement that returns no rows; the
// first failure is returned as is.
template <class... Values>
Result<void> run(sqlite3* db, std::string_view sql, const Values&... values) {
    auto statement = Statement::prepare(db, sql, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(values...); !bound) return bound;
    return statement->run();
}

Result<void> create_table(sqlite3* db) {
    auto statement = Statement::prepare(db, kCreateTable, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    return statement->run();
}

// A NULL or unparseable tier reads as no tier, not as an error, because pin rows may hold
// anything.
std::optional<MemoryTier> stored_tier(sqlite3_stmt* stmt, int index) {
    auto text = column::text(stmt, index);
    if (!text) return std::nullopt;
    auto tier = quenlith_types::parse_memory_tier(text.value());
    if (!tier) return std::nullopt;
    return tier.value();
}

// Only a TEXT value is parsed, so a number or NULL in the column counts as no instant.
std::optional<UtcDateTime> stored_instant(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) != SQLITE_TEXT) return std::nullopt;
    auto text = column::text(stmt, index);
    if (!text) return std::nullopt;
    auto instant = quenlith_types::parse_rfc3339(text.value(), quenlith_types::YearForm::FourDigitsOrSigned);
    if (!instant) return std::nullopt;
    return instant.value();
}

// What pinning and unpinning need of one memory.
struct Current {
    quenlith_types::Event event;  // timestamp, kind and importance only
    double salience = 0.0;
    MemoryTier tier = MemoryTier::Hot;
    std::uint32_t occurrence_count = 1;
    std::optional<UtcDateTime> decay_from;
    bool pinned = false;
};

// Empty optional when no memory_state row joins the id. Any unreadable or unparseable required
// column fails as storage, naming the id. The two pin columns come from a LEFT JOIN and are NULL
// for a memory with no pin row.
Result<std::optional<Current>> read_current(sqlite3* db, std::string_view id) {
    auto statement = Statement::prepare(db, kReadMemory, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(id); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::optional<Current>();
    sqlite3_stmt* stmt = statement->get();
    Current current;
    auto timestamp = column::text(stmt, 0);
    auto kind = column::text(stmt, 1);
    auto importance = column::text(stmt, 2);
    auto salience = column::real(stmt, 3);
    auto tier = stored_tier(stmt, 4);
    auto count = column::unsigned_int(stmt, 5, std::numeric_limits<std::uint32_t>::max());
    // These columns must be present; the pin columns below may be missing.
    if (!timestamp || !kind || !importance || !salience || !tier || !count) {
        return fail(storage("the memory of " + std::string(id) + " cannot be read"));
    }
    auto instant = quenlith_types::parse_rfc3339(timestamp.value(), quenlith_types::YearForm::FourDigitsOrSigned);
    auto parsed_kind = quenlith_types::parse_event_kind(kind.value());
    auto parsed_importance = quenlith_types::parse_importance(importance.value());
    if (!instant || !parsed_kind || !parsed_importance) {
        return fail(storage("the memory of " + std::string(id) + " cannot be read"));
    }
    current.event.timestamp = instant.value();
    current.event.kind = parsed_kind.value();
    current.event.importance = parsed_importance.value();
    current.salience = salience.value();
    current.tier = *tier;
    current.occurrence_count = static_cast<std::uint32_t>(count.value());
    current.decay_from = stored_instant(stmt, 6);
    current.pinned = column::flag(stmt, 7);
    return std::optional<Current>(std::move(current));
}

}  // namespace

// Ok(false) when nothing on memory_pins exists, Ok(true) only for a plain table, and a storage
// failure for any other object.
Result<bool> table_exists(sqlite3* db) {
    auto statement = Statement::prepare(db, kTableKind, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return false;
    auto type = column::text(statement->get(), 0);
    if (type && type.value() == "table") return true;
    // A view or a trigger would run code the store did not write.
    return fail(storage("unexpected " + (type ? type.value() : std::string("object")) + " on memory_pins"));
}

Result<bool> is_pinned(sqlite3* db, std::string_view id) {
    auto exists = table_exists(db);
    // Returns both a failure and a missing table as they are; with no table, nothing is pinned.
    if (!exists || !exists.value()) return exists;
    auto statement = Statement::prepare(db, kIsPinned, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(id); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    // No pin row counts as not pinned.
    return row.value() && column::flag(statement->get(), 0);
}

// Ok(false) when the id has no memory. Ok(true) both when it becomes pinned and when it already
// was; in that case nothing is written. The table is created inside the transaction, so it commits
// with the pin.
Result<bool> pin(sqlite3* db, std::string_view id, const quenlith_core::salience::HeuristicScorer& scorer,
                 const quenlith_core::policy::RuntimePolicy& policy) {
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    if (auto created = create_table(db); !created) return fail(std::move(created).error());
    auto current = read_current(db, id);
    if (!current) return fail(std::move(current).error());
    if (!current.value()) return false;
    Current& memory = **current;
    if (memory.pinned) return true;

    // Stays empty unless the memory is revived, which picks kPinKeepOrigin below.
    std::optional<std::string> decay_from;
    // A forgotten memory is revived first, so its floor is the revived tier and salience, not
    // Forgotten.
    if (memory.tier == MemoryTier::Forgotten) {
        const auto revived = quenlith_core::pins::revive(memory.event, memory.occurrence_count, scorer, policy);
        memory.salience = revived.salience;
        memory.tier = revived.tier;
        if (auto written = run(db, kWriteMemory, memory.salience, quenlith_types::to_text(memory.tier), id);
            !written) {
            return fail(std::move(written).error());
        }
        decay_from = quenlith_types::format_rfc3339(revived.decay_from);
    }
    // The floor and the held salience are the memory's values at this moment, after any revival.
    const std::string floor(quenlith_types::to_text(memory.tier));
    auto pinned = decay_from ? run(db, kPin, id, floor, memory.salience, *decay_from)
                             : run(db, kPinKeepOrigin, id, floor, memory.salience);
    if (!pinned) return fail(std::move(pinned).error());
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return true;
}

// Ok(false) when the id has no memory and Ok(true) otherwise, whether or not anything was
// released.
Result<bool> unpin(sqlite3* db, std::string_view id, const quenlith_core::salience::HeuristicScorer& scorer) {
    auto exists = table_exists(db);
    if (!exists) return fail(std::move(exists).error());
    // Checked before any transaction, so with no table this path writes nothing and creates no
    // table.
    if (!exists.value()) {
        // No pin table: nothing is pinned; only whether the memory exists matters.
        auto plain = Statement::prepare(db, kHasMemory, RuntimeError::Kind::Storage);
        if (!plain) return fail(std::move(plain).error());
        if (auto bound = plain->bind_all(id); !bound) return fail(std::move(bound).error());
        auto row = plain->step();
        if (!row) return fail(std::move(row).error());
        return row.value();
    }
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto current = read_current(db, id);
    if (!current) return fail(std::move(current).error());
    if (!current.value()) return false;
    const Current& memory = **current;
    // Already unpinned, or never pinned: nothing to write.
    if (!memory.pinned) return true;

    // The new origin is derived from the salience held while pinned and any earlier decay origin,
    // so the age continues from there.
    const UtcDateTime origin = quenlith_core::pins::decay_origin_when_unpinned(
        memory.event, memory.occurrence_count, memory.salience, memory.decay_from, scorer);
    if (auto released = run(db, kUnpin, id, quenlith_types::format_rfc3339(origin)); !released) {
        return fail(std::move(released).error());
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return true;
}

// Upserts a pin with the given floor as it is, with no revival and no transaction of its own, so
// it joins whatever transaction the caller holds. On conflict it leaves decay_from as it was.
Result<void> pin_as_is(sqlite3* db, std::string_view id, MemoryTier tier, double salience) {
    if (auto created = create_table(db); !created) return created;
    return run(db, kPinAsIs, id, quenlith_types::to_text(tier), salience);
}

// With no table the book is empty, and a sweep then rescores every memory as unpinned.
Result<PinBook> PinBook::load(sqlite3* db) {
    PinBook book;
    auto exists = table_exists(db);
    if (!exists) return fail(std::move(exists).error());
    if (!exists.value()) return book;
    auto statement = Statement::prepare(db, kReadBook, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = statement->get();
        auto id = column::text(stmt, 0);
        // emplace keeps the first row for an id that appears more than once.
        if (!id) continue;  // a row another program wrote badly names no memory
        Entry entry;
        auto row_text = column::text(stmt, 5);
        if (row_text) entry.row_text = std::move(row_text).value();
        quenlith_core::pins::PinState state;
        state.pinned = column::flag(stmt, 1);
        state.floor = stored_tier(stmt, 2);
        // A NULL held salience stays unset; column::real is only asked for non-NULL values.
        if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
            if (auto held = column::real(stmt, 3)) state.held_salience = held.value();
        }
        state.decay_from = stored_instant(stmt, 4);
        // A row neither pinned nor carrying a decay origin has no effect on scoring, so its entry
        // keeps only the row text.
        if (state.pinned || state.decay_from) entry.state = state;
        book.entries_.emplace(std::move(id).value(), std::move(entry));
    }
    return book;
}

const PinBook::Entry* PinBook::find(std::string_view stored_id) const {
    // An empty book answers without a map lookup.
    if (entries_.empty()) return nullptr;
    const auto found = entries_.find(stored_id);
    return found == entries_.end() ? nullptr : &found->second;
}

Rescored PinBook::rescore(std::string_view stored_id, const quenlith_types::Event& event,
                          std::uint32_t occurrence_count, const quenlith_core::salience::HeuristicScorer& scorer,
                          const quenlith_core::policy::RuntimePolicy& policy) const {
    const Entry* entry = find(stored_id);
    // Passing null tells the core scorer to treat the memory as never pinned, the same as an entry
    // with no state.
    const quenlith_core::pins::PinState* pin = entry != nullptr && entry->state ? &*entry->state : nullptr;
    return quenlith_core::pins::rescore(event, occurrence_count, pin, scorer, policy);
}

const std::string& PinBook::row_text(std::string_view stored_id) const {
    // A function-local static, so the reference returned for an unknown id stays valid after the
    // call.
    static const std::string kNoRow;
    const Entry* entry = find(stored_id);
    return entry != nullptr ? entry->row_text : kNoRow;
}

}  // namespace quenlith_sqlite::pins
