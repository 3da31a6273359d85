/*
 * Builds the text of the memory query by appending filter clauses to a fixed join of events and
 * memory state that leaves out forgotten memories, then an order by salience and a limit. Filter
 * values are written into the text itself: texts are first checked for NUL characters and then
 * quoted by append_quoted, and the minimum salience is written by format_plain_decimal so that the
 * number never uses an exponent.
 */
#include "query_sql.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quenlith_sqlite {

using quenlith_core::error::fail;
using quenlith_core::error::Result;
using quenlith_core::error::RuntimeError;

namespace {

// Twelve columns in the order RowView and RawRow read them; the last is 1 when any override
// targets the event, else 0.
constexpr std::string_view kQueryBase =
    "SELECT e.id, e.timestamp, e.source, e.kind, e.content, e.metadata, e.importance,\n"
    "                    m.salience, m.tier, m.occurrence_count, m.last_accessed,\n"
    "                    CASE WHEN EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id) THEN 1 ELSE 0 END "
    "AS is_overridden\n"
    "             FROM events e\n"
    "             JOIN memory_state m ON e.id = m.event_id\n"
    "             WHERE m.tier != 'forgotten'";

// Appends `value` as the body of a single-quoted SQL literal.
void append_quoted(std::string& sql, std::string_view value) {
    for (char c : value) {
        // Each quote is written twice, so O'Neil becomes O''Neil and the literal cannot end early;
        // the caller writes the surrounding quotes.
        if (c == '\'') sql.push_back('\'');
        sql.push_back(c);
    }
}

// Fails with an InvalidArgument query error that names the offset of the first NUL, for example 3
// for the text "abc" followed by a NUL.
Result<void> check_no_nul(std::string_view value) {
    const auto position = value.find('\0');
    if (position == std::string_view::npos) return {};
    return fail(RuntimeError::query("nul byte found in provided data at position: " + std::to_string(position),
                                    quenlith_core::error::Cause::InvalidArgument));
}

}  // namespace

std::string format_plain_decimal(double value) {
    // These words stand in the SQL as bare names, so a query built with a minimum that is not
    // finite fails to prepare instead of filtering.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation without a precision is the shortest text that reads back
    // as the same double; the largest doubles need a little over 300 digits.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ec == std::errc{} ? result.ptr : buffer);
}

Result<std::string> build_query_sql(const quenlith_types::MemoryQuery& query, SourcePlan source_plan) {
    std::string sql;
    sql.reserve(kQueryBase.size() + 128);
    sql.append(kQueryBase);
    if (query.source) {
        // A NUL in the source fails the build before any later filter is looked at.
        auto ok = check_no_nul(*query.source);
        if (!ok) return fail(std::move(ok).error());
        // A unary plus keeps SQLite from using the source index for the term.
        sql.append(source_plan == SourcePlan::SalienceOrder ? " AND +e.source = '" : " AND e.source = '");
        append_quoted(sql, *query.source);
        sql.push_back('\'');
    }
    if (query.kind) {
        // Kind and tier come from their fixed texts and are not quoted.
        sql.append(" AND e.kind = '").append(quenlith_types::to_text(*query.kind)).push_back('\'');
    }
    if (query.min_salience) {
        sql.append(" AND m.salience >= ").append(format_plain_decimal(*query.min_salience));
    }
    if (query.tier) {
        sql.append(" AND m.tier = '").append(quenlith_types::to_text(*query.tier)).push_back('\'');
    }
    if (query.text) {
        auto ok = check_no_nul(*query.text);
        if (!ok) return fail(std::move(ok).error());
        sql.append(" AND e.content LIKE '%");
        append_quoted(sql, *query.text);
        sql.append("%'");
    }
    // With no limit the default applies; the limit itself is not checked here.
    sql.append(" ORDER BY m.salience DESC LIMIT ").append(std::to_string(query.limit.value_or(kDefaultQueryLimit)));
    return sql;
}

}  // namespace quenlith_sqlite
