/*
 * Reads whole-store summaries straight from SQLite: the salience and tier of every live memory,
 * the scoring fields of every memory not forgotten, the distinct event sources up to a limit, and
 * the number of events sharing one source and content. Each function prepares its own statement
 * and steps it to the end. A failed prepare, bind or step is returned as the error result. In the
 * list reads, a row whose columns cannot be read or parsed is skipped rather than failing the
 * whole read. The functions share no state.
 */
#include "glance.hpp"

#include <algorithm>
#include <limits>

#include "statement.hpp"

namespace quenlith_sqlite::glance {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_core::store::ScoringInputs;
using quenlith_core::store::StoredSalience;

namespace {

// The tier index holds the salience too: the live rows are read from it alone.
constexpr std::string_view kLiveSaliences =
    "SELECT salience, tier FROM memory_state INDEXED BY idx_memory_tier WHERE tier IN ('hot', 'warm', 'cold')";
// One row for each memory that is not forgotten, with the event fields that scoring needs joined
// from its event.
constexpr std::string_view kLiveScoring =
    "SELECT e.timestamp, e.kind, e.importance, m.occurrence_count\n"
    "  FROM memory_state m JOIN events e ON e.id = m.event_id WHERE m.tier != 'forgotten'";
// The source index gives the sources in order, each once, and stops at the limit.
constexpr std::string_view kSources = "SELECT DISTINCT source FROM events ORDER BY source LIMIT ?1";
// Answered from the (source, content) index made in lib.cpp, without reading the table.
constexpr std::string_view kCountCopies = "SELECT COUNT(*) FROM events WHERE source = ?1 AND content = ?2";

[[nodiscard]] Result<Statement> prepared(sqlite3* db, std::string_view sql) {
    return Statement::prepare(db, sql, RuntimeError::Kind::Storage);
}

// SQLite binds signed 64-bit values. A limit of UINT64_MAX, for example, is bound as INT64_MAX
// instead of turning into a negative number.
[[nodiscard]] std::int64_t capped(std::uint64_t limit) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<std::vector<StoredSalience>> live_saliences(sqlite3* db) {
    auto statement = prepared(db, kLiveSaliences);
    if (!statement) return fail(std::move(statement).error());
    std::vector<StoredSalience> rows;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        // A step that yields no row means the statement is done, so the collected rows are
        // returned.
        if (!row.value()) return rows;
        auto salience = column::real(statement->get(), 0);
        auto tier_text = column::text_view(statement->get(), 1);
        // A null or unreadable salience or tier drops the row; the other rows are still read.
        if (!salience || !tier_text) continue;
        // Tier text that names no known tier also drops the row.
        auto tier = quenlith_types::parse_memory_tier(tier_text.value());
        if (!tier) continue;
        rows.push_back(StoredSalience{salience.value(), tier.value()});
    }
}

Result<std::vector<ScoringInputs>> live_scoring_inputs(sqlite3* db) {
    auto statement = prepared(db, kLiveScoring);
    if (!statement) return fail(std::move(statement).error());
    std::vector<ScoringInputs> rows;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return rows;
        sqlite3_stmt* stmt = statement->get();
        auto timestamp = column::text_view(stmt, 0);
        auto kind = column::text_view(stmt, 1);
        auto importance = column::text_view(stmt, 2);
        // Counts above the uint32 range fail here and the row is skipped, so the cast when
        // building ScoringInputs cannot truncate.
        auto count = column::unsigned_int(stmt, 3, std::numeric_limits<std::uint32_t>::max());
        if (!timestamp || !kind || !importance || !count) continue;
        // Timestamps are accepted with four-digit years or in the signed year form.
        auto parsed_time = quenlith_types::parse_rfc3339(timestamp.value(), quenlith_types::YearForm::FourDigitsOrSigned);
        auto parsed_kind = quenlith_types::parse_event_kind(kind.value());
        auto parsed_importance = quenlith_types::parse_importance(importance.value());
        if (!parsed_time || !parsed_kind || !parsed_importance) continue;
        rows.push_back(ScoringInputs{parsed_time.value(), parsed_kind.value(), parsed_importance.value(),
                                     static_cast<std::uint32_t>(count.value())});
    }
}

Result<std::vector<std::string>> sources(sqlite3* db, std::uint64_t limit) {
    auto statement = prepared(db, kSources);
    if (!statement) return fail(std::move(statement).error());
    // bind_all binds its arguments in order from ?1.
    if (auto bound = statement->bind_all(capped(limit)); !bound) return fail(std::move(bound).error());
    std::vector<std::string> found;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return found;
        auto source = column::text(statement->get(), 0);
        // A source that cannot be read as text is left out of the list.
        if (source) found.push_back(std::move(source).value());
    }
}

Result<std::uint64_t> count_copies(sqlite3* db, std::string_view source, std::string_view content) {
    auto statement = prepared(db, kCountCopies);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(source, content); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    // COUNT(*) always yields one row; the zero only covers a step that returns none.
    if (!row.value()) return std::uint64_t{0};
    auto count = column::unsigned_int(statement->get(), 0, std::numeric_limits<std::uint64_t>::max());
    // There is only one row here, so an unreadable count fails the call instead of being skipped.
    if (!count) return fail(RuntimeError::storage(std::move(count).error()));
    return count.value();
}

}  // namespace quenlith_sqlite::glance
