/*
 * Runs read-only lookups over the store: the saliences and scoring inputs of live memories, the
 * distinct event sources, and the count of events with a given source and content. Each lookup is
 * a single prepared statement. The `PostgresStore` methods at the end wrap each one in
 * `Connection::with`, which steps out of the caller's lock, takes the connection's mutex and
 * reconnects a broken session before the lookup runs. A row with a NULL or unparseable field is
 * skipped rather than failing the read, so a result can be shorter than the rows returned.
 */
#include "glance.hpp"

#include <algorithm>
#include <limits>

#include "codec.hpp"
#include "postgres_store.hpp"

namespace quenlith_postgres::glance {

using quenlith_core::error::fail;
using quenlith_core::store::ScoringInputs;
using quenlith_core::store::StoredSalience;

namespace {

// The three live tiers are named one by one, while kLiveScoring keeps every tier except
// 'forgotten'; a tier text that parse_memory_tier rejects is skipped below either way.
constexpr std::string_view kLiveSaliences =
    "SELECT salience, tier FROM memory_state WHERE tier IN ('hot', 'warm', 'cold')";
constexpr std::string_view kLiveScoring =
    "SELECT e.\"timestamp\", e.kind, e.importance, m.occurrence_count\n"
    "  FROM memory_state m JOIN events e ON e.id = m.event_id WHERE m.tier <> 'forgotten'";
// Byte order, as SQLite sorts them, whatever the database's collation.
constexpr std::string_view kSources =
    "SELECT DISTINCT source COLLATE \"C\" AS s FROM events ORDER BY s LIMIT $1";
// The md5 terms let the repeats index find the candidates; the plain ones decide.
constexpr std::string_view kCountCopies =
    "SELECT count(*) FROM events\n"
    " WHERE md5(source) = md5($1) AND md5(content) = md5($2) AND source = $1 AND content = $2";

}  // namespace

Result<std::vector<StoredSalience>> live_saliences(Connection& conn) {
    auto rows = conn.run(kLiveSaliences);
    if (!rows) return fail(std::move(rows).error());
    std::vector<StoredSalience> found;
    // The row count is an upper bound, since rows may be skipped.
    found.reserve(static_cast<std::size_t>(rows->size()));
    for (int row = 0; row < rows->size(); ++row) {
        // Nulls are tested first, because libpq returns a NULL field as empty text, which would
        // otherwise reach the parsers.
        if (rows->null(row, 0) || rows->null(row, 1)) continue;
        auto salience = codec::parse_double(rows->text(row, 0));
        auto tier = quenlith_types::parse_memory_tier(rows->text(row, 1));
        if (!salience || !tier) continue;
        found.push_back(StoredSalience{salience.value(), tier.value()});
    }
    return found;
}

Result<std::vector<ScoringInputs>> live_scoring_inputs(Connection& conn) {
    auto rows = conn.run(kLiveScoring);
    if (!rows) return fail(std::move(rows).error());
    std::vector<ScoringInputs> found;
    found.reserve(static_cast<std::size_t>(rows->size()));
    for (int row = 0; row < rows->size(); ++row) {
        bool missing = false;
        // One NULL among the four columns skips the row before any parsing.
        for (int column = 0; column < 4; ++column) missing = missing || rows->null(row, column);
        if (missing) continue;
        auto timestamp = quenlith_types::parse_rfc3339(rows->text(row, 0), quenlith_types::YearForm::FourDigitsOrSigned);
        auto kind = quenlith_types::parse_event_kind(rows->text(row, 1));
        auto importance = quenlith_types::parse_importance(rows->text(row, 2));
        auto count = codec::parse_integer<std::uint32_t>(rows->text(row, 3));
        if (!timestamp || !kind || !importance || !count) continue;
        found.push_back(ScoringInputs{timestamp.value(), kind.value(), importance.value(), *count});
    }
    return found;
}

Result<std::vector<std::string>> sources(Connection& conn, std::uint64_t limit) {
    // Clamped as in the other paged reads, so a limit above the int64 maximum cannot turn negative
    // in the cast.
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    auto rows = conn.run(kSources, Params().integer(capped));
    if (!rows) return fail(std::move(rows).error());
    std::vector<std::string> found;
    found.reserve(static_cast<std::size_t>(rows->size()));
    // Each text view points into the result, which is freed when `rows` goes out of scope, so it
    // is copied into an owned string here.
    for (int row = 0; row < rows->size(); ++row) found.emplace_back(rows->text(row, 0));
    return found;
}

Result<std::uint64_t> count_copies(Connection& conn, std::string_view source, std::string_view content) {
    auto rows = conn.run(kCountCopies, Params().text(source).text(content));
    if (!rows) return fail(std::move(rows).error());
    // count(*) with no GROUP BY yields one row; the empty check returns 0 instead of reading row 0
    // of an empty result.
    if (rows->size() == 0) return std::uint64_t{0};
    auto count = codec::parse_integer<std::uint64_t>(rows->text(0, 0));
    // There is only one value here, so an unreadable count fails the call instead of being skipped
    // like a bad row.
    if (!count) return fail(quenlith_core::error::RuntimeError::storage("unreadable count of copies"));
    return *count;
}

}  // namespace quenlith_postgres::glance

namespace quenlith_postgres {

Result<std::vector<quenlith_core::store::StoredSalience>> PostgresStore::live_saliences() const {
    // Each wrapper runs its lookup through `with`, so no round trip happens while the caller's
    // lock is held.
    return conn_->with([](Connection& conn) { return glance::live_saliences(conn); });
}

Result<std::vector<quenlith_core::store::ScoringInputs>> PostgresStore::live_scoring_inputs() const {
    return conn_->with([](Connection& conn) { return glance::live_scoring_inputs(conn); });
}

Result<std::vector<std::string>> PostgresStore::sources(std::uint64_t limit) const {
    // Capturing `limit` by reference works because `with` calls the lambda before it returns.
    return conn_->with([&](Connection& conn) { return glance::sources(conn, limit); });
}

Result<std::uint64_t> PostgresStore::count_copies(std::string_view source, std::string_view content) const {
    // The `source` and `content` views need to stay valid only until `with` returns, because the
    // lambda runs within that call.
    return conn_->with([&](Connection& conn) { return glance::count_copies(conn, source, content); });
}

}  // namespace quenlith_postgres
