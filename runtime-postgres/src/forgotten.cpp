/*
 * Reads forgotten memories a page at a time in `seq` order, and writes back the revivals a
 * rescoring chose, both through prepared statements inside the caller's `Connection::with`. `read`
 * joins each forgotten memory with its event and turns each row into a `ForgottenMemory` through
 * `read_row`, dropping rows that fail to parse. `revive` runs one guarded UPDATE per revival in a
 * single transaction and sums the rows changed.
 */
#include "forgotten.hpp"

#include <limits>
#include <string>

#include "codec.hpp"

namespace quenlith_postgres::forgotten {

using quenlith_core::error::fail;
using quenlith_core::store::ForgottenMemory;

namespace {

constexpr std::string_view kReadForgotten =
    "SELECT m.seq, e.id, e.\"timestamp\", e.kind, e.importance, m.occurrence_count\n"
    "  FROM memory_state m JOIN events e ON e.id = m.event_id\n"
    " WHERE m.tier = 'forgotten' AND m.seq > $1 ORDER BY m.seq LIMIT $2";
// The `tier = 'forgotten'` term makes a revival change nothing once its memory has left the
// forgotten tier or is gone, so it adds 0 to revive's count.
constexpr std::string_view kRevive =
    "UPDATE memory_state SET salience = $2, tier = $3 WHERE event_id = $1 AND tier = 'forgotten'";

// The memory of the row, or nothing for one that cannot be read.
std::optional<ForgottenMemory> read_row(const Rows& rows, int row) {
    // A NULL in any of the six columns makes the row unreadable; this is checked before parsing,
    // because libpq gives a NULL field as empty text.
    for (int column = 0; column < 6; ++column) {
        if (rows.null(row, column)) return std::nullopt;
    }
    auto key = codec::parse_integer<std::int64_t>(rows.text(row, 0));
    auto count = codec::parse_integer<std::uint32_t>(rows.text(row, 5));
    auto id = quenlith_types::parse_uuid(rows.text(row, 1));
    auto timestamp = quenlith_types::parse_rfc3339(rows.text(row, 2), quenlith_types::YearForm::FourDigitsOrSigned);
    auto kind = quenlith_types::parse_event_kind(rows.text(row, 3));
    auto importance = quenlith_types::parse_importance(rows.text(row, 4));
    // One failed parse among the six drops the whole row rather than failing the read.
    if (!key || !count || !id || !timestamp || !kind || !importance) return std::nullopt;
    ForgottenMemory memory;
    memory.key = *key;
    memory.event.id = id.value();
    memory.event.timestamp = timestamp.value();
    memory.event.kind = kind.value();
    memory.event.importance = importance.value();
    memory.occurrence_count = *count;
    return memory;
}

}  // namespace

Result<std::vector<ForgottenMemory>> read(Connection& conn, std::optional<std::int64_t> after, std::uint64_t limit) {
    // A limit above the int64 maximum is clamped so the cast stays in range; for example,
    // UINT64_MAX becomes 9223372036854775807.
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    // With no `after`, the lowest int64 lies below every `seq`, so the page starts at the first
    // forgotten memory. A page can hold fewer than `limit` memories even when more follow, because
    // dropped rows still count toward the LIMIT.
    auto rows = conn.run(kReadForgotten,
                         Params().integer(after.value_or(std::numeric_limits<std::int64_t>::min())).integer(capped));
    if (!rows) return fail(std::move(rows).error());
    std::vector<ForgottenMemory> memories;
    for (int row = 0; row < rows->size(); ++row) {
        if (auto memory = read_row(*rows, row)) memories.push_back(std::move(*memory));
    }
    return memories;
}

Result<std::uint64_t> revive(Connection& conn, std::span<const quenlith_core::store::Revival> revivals) {
    // Any early return destroys the transaction, which rolls back, so one failed UPDATE undoes
    // every earlier revival in the batch.
    auto transaction = Transaction::begin(conn);
    if (!transaction) return fail(std::move(transaction).error());
    std::uint64_t written = 0;
    for (const quenlith_core::store::Revival& revival : revivals) {
        auto rows = conn.run(kRevive, Params()
                                          .text(revival.id.to_hyphenated())
                                          .real(revival.salience)
                                          .text(quenlith_types::to_text(revival.tier)));
        if (!rows) return fail(std::move(rows).error());
        // Each revival adds the rows its UPDATE changed, which is 0 when the tier guard skipped
        // it.
        written += rows->changed();
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return written;
}

}  // namespace quenlith_postgres::forgotten
