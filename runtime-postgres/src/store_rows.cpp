// PostgresStore: reading rows into the core's values (store_rows.hpp).

#include "store_rows.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <utility>

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_core::store::MemoryDetail;
using quenlith_core::store::Snapshot;
using quenlith_types::MemoryTier;
using quenlith_types::ScoredMemory;
using quenlith_types::UtcDateTime;

namespace {

// Picks the newest snapshots by their identity id, largest first, capped at the $1 limit;
// read_snapshots reverses them.
constexpr std::string_view kReadSnapshots =
    "SELECT \"timestamp\", hot, warm, cold, forgotten FROM snapshots ORDER BY id DESC LIMIT $1";

// Each override aimed at $1, joined to its source event for the timestamp and seq that
// overridden_by sorts on; the SQL leaves the order unspecified.
constexpr std::string_view kOverriddenBy =
    "SELECT o.source_id, e.\"timestamp\", e.seq FROM overrides o JOIN events e ON e.id = o.source_id\n"
    " WHERE o.target_id = $1";

}  // namespace

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// The whole text must be consumed and the value must not exceed max, so an empty text, "-1", "12a"
// or anything past the 64-bit range fails; for example "300" with max 255 gives "Integer 300 out
// of range".
quenlith_types::Expected<std::uint64_t, std::string> read_unsigned(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size() || value > max) {
        return fail("Integer " + std::string(text) + " out of range");
    }
    return value;
}

// A missing row and a NULL cell both fail as "query returned no rows". The cap is kMaxRows, the
// largest signed 64-bit value, so no count read here exceeds what a bigint column holds.
Result<std::uint64_t> count_at(const Rows& rows, int row, int column) {
    if (rows.size() <= row || rows.null(row, column)) return fail(storage("query returned no rows"));
    auto value = read_unsigned(rows.text(row, column), kMaxRows);
    if (!value) return fail(storage(std::move(value).error()));
    return value.value();
}

Result<ScoredMemory> read_memory(const Rows& rows, int row) {
    using namespace quenlith_types;
    // Every one of columns 0-11 is checked for NULL before any parsing, so a badly written row
    // fails naming its first NULL column. Column 11 is the EXISTS result, read below as a flag.
    for (int column = 0; column <= 11; ++column) {
        if (rows.null(row, column)) {
            return fail(storage("Invalid column type Null at index: " + std::to_string(column)));
        }
    }
    auto bad = [](std::string detail) { return fail(storage(std::move(detail))); };
    auto id = parse_uuid(rows.text(row, 0));
    if (!id) return bad(std::move(id).error());
    auto timestamp = parse_rfc3339(rows.text(row, 1), YearForm::FourDigitsOrSigned);
    if (!timestamp) return bad(std::move(timestamp).error());
    auto kind = read_enum<EventKind>(rows.text(row, 3), kEventKindTexts);
    if (!kind) return bad(std::move(kind).error());
    auto metadata = read_json_value(rows.text(row, 5));
    if (!metadata) return bad(std::move(metadata).error());
    auto importance = read_enum<Importance>(rows.text(row, 6), kImportanceTexts);
    if (!importance) return bad(std::move(importance).error());
    auto salience = codec::parse_double(rows.text(row, 7));
    if (!salience) return bad(std::move(salience).error());
    auto tier = read_enum<MemoryTier>(rows.text(row, 8), kMemoryTierTexts);
    if (!tier) return bad(std::move(tier).error());
    // Bounded by the 32-bit maximum so the narrowing cast into occurrence_count keeps the value
    // unchanged.
    auto occurrences = read_unsigned(rows.text(row, 9), std::numeric_limits<std::uint32_t>::max());
    if (!occurrences) return bad(std::move(occurrences).error());
    auto last_accessed = parse_rfc3339(rows.text(row, 10), YearForm::FourDigitsOrSigned);
    if (!last_accessed) return bad(std::move(last_accessed).error());

    ScoredMemory memory;
    memory.event.id = id.value();
    memory.event.timestamp = timestamp.value();
    // Source and content are decoded without a failure check, unlike the parsed columns above.
    memory.event.source = codec::decode_text(rows.text(row, 2));
    memory.event.kind = kind.value();
    memory.event.content = codec::decode_text(rows.text(row, 4));
    memory.event.metadata = std::move(metadata).value();
    memory.event.importance = importance.value();
    memory.salience = salience.value();
    memory.tier = tier.value();
    memory.occurrence_count = static_cast<std::uint32_t>(occurrences.value());
    memory.last_accessed = last_accessed.value();
    memory.is_overridden = rows.flag(row, 11);
    return memory;
}

// The result of from_chars is ignored, so an unreadable seq text yields 0 rather than an error.
std::int64_t seq_at(const Rows& rows, int row) {
    std::int64_t value = 0;
    const std::string_view text = rows.text(row, kSeqColumn);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Lexicographic on (seconds, nanos, seq) and strict, so equal triples are ordered neither way, as
// std::sort requires. For example, in the same second, nanos 5 comes before nanos 7 whatever the
// seqs are.
bool earlier(const UtcDateTime& a, std::int64_t a_seq, const UtcDateTime& b, std::int64_t b_seq) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.nanos != b.nanos) return a.nanos < b.nanos;
    return a_seq < b_seq;
}

Result<std::vector<quenlith_types::Uuid>> overridden_by(Connection& conn, const std::string& id) {
    auto rows = conn.run(kOverriddenBy, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    struct Correction {
        quenlith_types::Uuid id;
        UtcDateTime timestamp;
        std::int64_t seq;
    };
    std::vector<Correction> corrections;
    for (int row = 0; row < rows->size(); ++row) {
        auto source_id = quenlith_types::parse_uuid(rows->text(row, 0));
        auto timestamp = quenlith_types::parse_rfc3339(rows->text(row, 1), quenlith_types::YearForm::FourDigitsOrSigned);
        // A skipped row simply drops out of the list; the call still succeeds.
        if (!source_id || !timestamp) continue;  // a link another program wrote badly names nothing readable
        std::int64_t seq = 0;
        const std::string_view text = rows->text(row, 2);
        std::from_chars(text.data(), text.data() + text.size(), seq);
        corrections.push_back(Correction{source_id.value(), timestamp.value(), seq});
    }
    // The sort puts the result oldest first. Seq only breaks ties between corrections with
    // identical timestamps.
    std::sort(corrections.begin(), corrections.end(), [](const Correction& a, const Correction& b) {
        return earlier(a.timestamp, a.seq, b.timestamp, b.seq);
    });
    std::vector<quenlith_types::Uuid> ids;
    ids.reserve(corrections.size());
    for (const Correction& correction : corrections) ids.push_back(correction.id);
    return ids;
}

// Expects the kMemoryColumns layout. The overriding ids are queried only when column 11 says the
// memory is overridden, which saves a round trip otherwise. The pin flag comes from column 13.
Result<MemoryDetail> read_detail_row(Connection& conn, const Rows& rows, int row) {
    auto memory = read_memory(rows, row);
    if (!memory) return fail(std::move(memory).error());
    MemoryDetail detail{std::move(memory).value(), {}, rows.flag(row, kPinnedColumn)};
    if (detail.memory.is_overridden) {
        auto by = overridden_by(conn, detail.memory.event.id.to_hyphenated());
        if (!by) return fail(std::move(by).error());
        detail.overridden_by = std::move(by).value();
    }
    return detail;
}

Result<std::optional<Linked>> read_linked(Connection& conn, const std::string& id) {
    auto rows = conn.run(kById, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    // An unknown id is an empty optional, not an error.
    if (rows->size() == 0) return std::optional<Linked>();
    auto detail = read_detail_row(conn, *rows, 0);
    if (!detail) return fail(std::move(detail).error());
    // The row's seq (column 12) travels with the detail so callers can order it against other
    // events.
    return std::optional<Linked>(Linked{std::move(detail).value(), seq_at(*rows, 0)});
}

// Breadth-first walk. The seen set is both the output and the visited set: only ids newly inserted
// into it are queued, so cycles end and each new id is queried once. Ids already in seen on entry
// are neither queued nor added again.
Result<void> follow(Connection& conn, std::string_view sql, const std::string& start, std::set<std::string>& seen) {
    std::deque<std::string> pending{start};
    while (!pending.empty()) {
        const std::string id = std::move(pending.front());
        pending.pop_front();
        auto rows = conn.run(sql, Params().text(id));
        if (!rows) return fail(std::move(rows).error());
        for (int row = 0; row < rows->size(); ++row) {
            std::string found(rows->text(row, 0));
            if (seen.insert(found).second) pending.push_back(std::move(found));
        }
    }
    return {};
}

// Both stored_tier and stored_instant map NULL and unparsable text alike to nothing, never to an
// error.
std::optional<MemoryTier> stored_tier(const Rows& rows, int row, int column) {
    if (rows.null(row, column)) return std::nullopt;
    auto tier = quenlith_types::parse_memory_tier(rows.text(row, column));
    if (!tier) return std::nullopt;
    return tier.value();
}

std::optional<UtcDateTime> stored_instant(const Rows& rows, int row, int column) {
    if (rows.null(row, column)) return std::nullopt;
    auto instant = quenlith_types::parse_rfc3339(rows.text(row, column), quenlith_types::YearForm::FourDigitsOrSigned);
    if (!instant) return std::nullopt;
    return instant.value();
}

Result<std::vector<Snapshot>> read_snapshots(Connection& conn, std::uint64_t limit) {
    auto rows = conn.run(kReadSnapshots, Params().integer(static_cast<std::int64_t>(limit)));
    if (!rows) return fail(std::move(rows).error());
    std::vector<Snapshot> snapshots;
    // Walks from the last row to the first to undo the query's descending order: rows with ids 9,
    // 8, 7 come out as 7, 8, 9.
    for (int row = rows->size() - 1; row >= 0; --row) {
        Snapshot snapshot;
        snapshot.timestamp = std::string(rows->text(row, 0));
        // The pointer order matches select columns 1-4; any failing count aborts the whole read.
        std::uint64_t* counts[] = {&snapshot.hot, &snapshot.warm, &snapshot.cold, &snapshot.forgotten};
        for (int i = 0; i < 4; ++i) {
            auto value = count_at(*rows, row, i + 1);
            if (!value) return fail(std::move(value).error());
            *counts[i] = value.value();
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

}  // namespace quenlith_postgres
