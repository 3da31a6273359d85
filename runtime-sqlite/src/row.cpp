/*
 * Reads the twelve columns of a query or sweep row and parses their stored texts into typed
 * values. read_row_view borrows each text from the statement, and read_raw_row copies them into
 * owned strings. parse_row then parses the id, timestamp, kind, metadata, importance, tier and
 * last access in that fixed order, stopping at the first failure, which becomes a Storage error
 * carrying the parser's detail. into_sweep_row keeps only what rescoring needs and checks the
 * metadata without keeping it, while into_scored_memory parses the metadata into the memory and
 * moves the source and content into it.
 */
#include "row.hpp"

#include <limits>

#include "json_text.hpp"
#include "statement.hpp"

namespace quenlith_sqlite {

using quenlith_core::error::fail;
using quenlith_core::error::Result;
using quenlith_core::error::RuntimeError;
using quenlith_types::Expected;

namespace {

// Assigns a successful read to `out`, or returns its detail text.
template <class T>
bool take(Expected<T, std::string>&& read, T& out, std::string& error) {
    // A failed read leaves out untouched and hands its detail to error; chained with &&, the first
    // failed column stops the chain, so error names only that column.
    if (!read) {
        error = std::move(read).error();
        return false;
    }
    out = std::move(read).value();
    return true;
}

// Stored as written, a text is one of the forms exactly; anything else is
// read by the general rule (escapes decoded), which also words the error.
template <class Enum, std::size_t N>
Expected<Enum, std::string> read_enum(std::string_view stored, const std::array<std::string_view, N>& forms) {
    // Index i of forms is cast to the enumerator with value i, so forms must list the enumerators
    // in declaration order.
    for (std::size_t i = 0; i < N; ++i) {
        if (forms[i] == stored) return static_cast<Enum>(i);
    }
    // Only texts not found verbatim reach the general reader, which decodes escapes before
    // matching.
    auto index = quenlith_types::read_json_variant(stored, forms);
    if (!index) return fail(std::move(index).error());
    return static_cast<Enum>(index.value());
}

Result<void> storage(std::string detail) { return fail(RuntimeError::storage(std::move(detail))); }

// Every stored text of a row parsed in one order, so that the first that
// fails is the one reported. The metadata is parsed into `metadata` when
// given, and only checked otherwise.
struct ParsedRow {
    quenlith_types::Uuid id;
    quenlith_types::UtcDateTime timestamp;
    quenlith_types::EventKind kind{};
    quenlith_types::Importance importance{};
    quenlith_types::MemoryTier tier{};
    quenlith_types::UtcDateTime last_accessed;
};

// Like take, but wraps the detail as a Storage error in failure.
template <class T>
bool parsed(Expected<T, std::string>&& read, T& out, Result<void>& failure) {
    if (!read) {
        failure = storage(std::move(read).error());
        return false;
    }
    out = std::move(read).value();
    return true;
}

Result<ParsedRow> parse_row(const RowView& row, nlohmann::json* metadata) {
    using namespace quenlith_types;
    ParsedRow out;
    Result<void> failure;
    // With a target, the metadata is parsed into it; without one, the text is only checked, and
    // nothing is built to keep.
    auto check_metadata = [&] {
        if (metadata != nullptr) return parsed(read_json_value(row.metadata), *metadata, failure);
        auto checked = check_json_value(row.metadata);
        if (!checked) failure = storage(std::move(checked).error());
        return static_cast<bool>(checked);
    };
    // The order fixes which error is reported: a row with both a bad kind and bad metadata reports
    // the kind.
    const bool ok = parsed(parse_uuid(row.id), out.id, failure) &&
                    parsed(parse_rfc3339(row.timestamp, YearForm::FourDigitsOrSigned), out.timestamp, failure) &&
                    parsed(read_enum<EventKind>(row.kind, kEventKindTexts), out.kind, failure) && check_metadata() &&
                    parsed(read_enum<Importance>(row.importance, kImportanceTexts), out.importance, failure) &&
                    parsed(read_enum<MemoryTier>(row.tier, kMemoryTierTexts), out.tier, failure) &&
                    parsed(parse_rfc3339(row.last_accessed, YearForm::FourDigitsOrSigned), out.last_accessed,
                           failure);
    // failure was set by whichever parse stopped the chain.
    if (!ok) return fail(std::move(failure).error());
    return out;
}

}  // namespace

Expected<RowView, std::string> read_row_view(sqlite3_stmt* stmt) {
    RowView row;
    std::string error;
    // Read wide and narrowed later; the column rule rejects counts above the uint32 maximum, so
    // the cast cannot truncate.
    std::uint64_t occurrences = 0;
    // Columns 0 to 10 in SELECT order; source and content are only borrowed here and are never
    // parsed.
    const bool ok =
        take(column::text_view(stmt, 0), row.id, error) && take(column::text_view(stmt, 1), row.timestamp, error) &&
        take(column::text_view(stmt, 2), row.source, error) && take(column::text_view(stmt, 3), row.kind, error) &&
        take(column::text_view(stmt, 4), row.content, error) &&
        take(column::text_view(stmt, 5), row.metadata, error) &&
        take(column::text_view(stmt, 6), row.importance, error) && take(column::real(stmt, 7), row.salience, error) &&
        take(column::text_view(stmt, 8), row.tier, error) &&
        take(column::unsigned_int(stmt, 9, std::numeric_limits<std::uint32_t>::max()), occurrences, error) &&
        take(column::text_view(stmt, 10), row.last_accessed, error);
    if (!ok) return fail(std::move(error));
    row.occurrence_count = static_cast<std::uint32_t>(occurrences);
    // Column 11 is read as a flag with no failure path; the sweep's select writes a constant 0
    // there.
    row.is_overridden = column::flag(stmt, 11);
    return row;
}

Expected<RawRow, std::string> read_raw_row(sqlite3_stmt* stmt) {
    auto view = read_row_view(stmt);
    if (!view) return fail(std::move(view).error());
    const RowView& v = view.value();
    // Each borrowed text is copied, because the views become invalid once the statement steps
    // again.
    return RawRow{std::string(v.id),         std::string(v.timestamp), std::string(v.source),
                  std::string(v.kind),       std::string(v.content),   std::string(v.metadata),
                  std::string(v.importance), v.salience,               std::string(v.tier),
                  v.occurrence_count,        std::string(v.last_accessed), v.is_overridden};
}

Result<SweepRow> into_sweep_row(const RowView& row) {
    // The null target means the metadata is checked but not kept.
    auto fields = parse_row(row, nullptr);
    if (!fields) return fail(std::move(fields).error());
    SweepRow sweep_row;
    sweep_row.event.id = fields->id;
    sweep_row.event.timestamp = fields->timestamp;
    sweep_row.event.kind = fields->kind;
    sweep_row.event.importance = fields->importance;
    // Salience and occurrence count are taken from the columns as read, not from parse_row.
    sweep_row.salience = row.salience;
    sweep_row.tier = fields->tier;
    sweep_row.occurrence_count = row.occurrence_count;
    return sweep_row;
}

Result<quenlith_types::ScoredMemory> RawRow::into_scored_memory() && {
    using namespace quenlith_types;
    // A view over this object's own strings, so parse_row reads them in place without copying.
    const RowView view{id,         timestamp, source, kind,          content,          metadata,
                       importance, salience,  tier,   occurrence_count, last_accessed, is_overridden};
    ScoredMemory memory;
    // The metadata is parsed straight into the memory's event.
    auto fields = parse_row(view, &memory.event.metadata);
    if (!fields) return fail(std::move(fields).error());
    memory.event.id = fields->id;
    memory.event.timestamp = fields->timestamp;
    // Source and content are moved only after every parse has succeeded, so a failed parse returns
    // without taking anything from this row.
    memory.event.source = std::move(source);
    memory.event.kind = fields->kind;
    memory.event.content = std::move(content);
    memory.event.importance = fields->importance;
    memory.salience = salience;
    memory.tier = fields->tier;
    memory.occurrence_count = occurrence_count;
    memory.last_accessed = fields->last_accessed;
    memory.is_overridden = is_overridden;
    return memory;
}

}  // namespace quenlith_sqlite
