/*
 * Pages through forgotten memories and brings chosen ones back. `read` joins each `memory_state`
 * row whose tier is 'forgotten' with its event and returns rows ordered by the state row's rowid,
 * starting after a key. That rowid becomes each memory's key, so the caller passes the last key
 * back to get the next page. `revive` rewrites salience and tier for a list of ids in one
 * transaction and reports how many rows it changed.
 */
#include "forgotten.hpp"

#include <limits>
#include <string>

#include "statement.hpp"

namespace quenlith_sqlite::forgotten {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_core::store::ForgottenMemory;

namespace {

constexpr std::string_view kReadForgotten =
    "SELECT m.rowid, e.id, e.timestamp, e.kind, e.importance, m.occurrence_count\n"
    "  FROM memory_state m JOIN events e ON e.id = m.event_id\n"
    " WHERE m.tier = 'forgotten' AND m.rowid > ?1 ORDER BY m.rowid LIMIT ?2";
// The tier guard leaves alone a memory that is no longer forgotten. Such an id, like an absent one
// or a repeat of an id already revived to another tier, changes no row.
constexpr std::string_view kRevive =
    "UPDATE memory_state SET salience = ?2, tier = ?3 WHERE event_id = ?1 AND tier = 'forgotten'";

// The memory of the row, or nothing for one that cannot be read.
std::optional<ForgottenMemory> read_row(sqlite3_stmt* stmt) {
    auto id = column::text(stmt, 1);
    auto timestamp = column::text(stmt, 2);
    auto kind = column::text(stmt, 3);
    auto importance = column::text(stmt, 4);
    auto count = column::unsigned_int(stmt, 5, std::numeric_limits<std::uint32_t>::max());
    // A row with any unreadable or unparsable column is skipped rather than failing the page. A
    // page may therefore hold fewer than `limit` memories even when more remain.
    if (!id || !timestamp || !kind || !importance || !count) return std::nullopt;
    auto parsed_id = quenlith_types::parse_uuid(id.value());
    auto parsed_time = quenlith_types::parse_rfc3339(timestamp.value(), quenlith_types::YearForm::FourDigitsOrSigned);
    auto parsed_kind = quenlith_types::parse_event_kind(kind.value());
    auto parsed_importance = quenlith_types::parse_importance(importance.value());
    if (!parsed_id || !parsed_time || !parsed_kind || !parsed_importance) return std::nullopt;
    ForgottenMemory memory;
    memory.key = sqlite3_column_int64(stmt, 0);
    memory.event.id = parsed_id.value();
    memory.event.timestamp = parsed_time.value();
    memory.event.kind = parsed_kind.value();
    memory.event.importance = parsed_importance.value();
    memory.occurrence_count = static_cast<std::uint32_t>(count.value());
    return memory;
}

}  // namespace

Result<std::vector<ForgottenMemory>> read(sqlite3* db, std::optional<std::int64_t> after, std::uint64_t limit) {
    auto statement = Statement::prepare(db, kReadForgotten, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    // With no `after`, the lowest int64 makes the first page start at the smallest rowid. The
    // limit is capped because SQLite binds it as a signed 64-bit value, so a `limit` of 2^64-1
    // becomes 2^63-1.
    if (auto bound = statement->bind_all(after.value_or(std::numeric_limits<std::int64_t>::min()), capped); !bound) {
        return fail(std::move(bound).error());
    }
    std::vector<ForgottenMemory> memories;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return memories;
        if (auto memory = read_row(statement->get())) memories.push_back(std::move(*memory));
    }
}

Result<std::uint64_t> revive(sqlite3* db, std::span<const quenlith_core::store::Revival> revivals) {
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto statement = Statement::prepare(db, kRevive, RuntimeError::Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    std::uint64_t written = 0;
    for (const quenlith_core::store::Revival& revival : revivals) {
        statement->reset();
        if (auto bound = statement->bind_all(revival.id.to_hyphenated(), revival.salience,
                                             std::string(quenlith_types::to_text(revival.tier)));
            !bound) {
            return fail(std::move(bound).error());
        }
        if (auto ran = statement->run(); !ran) return fail(std::move(ran).error());
        // `sqlite3_changes` gives 1 when this id's forgotten row was updated and 0 otherwise, so
        // `written` counts only actual revivals.
        written += static_cast<std::uint64_t>(sqlite3_changes(db));
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return written;
}

}  // namespace quenlith_sqlite::forgotten
