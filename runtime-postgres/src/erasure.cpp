#include "erasure.hpp"

#include "meaning_store.hpp"
#include "word_postings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace quenlith_postgres::erasure {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_core::store::PurgeFilter;
using quenlith_core::store::PurgeSlice;

namespace {

// The memory's row is locked first, as pinning and the sweep lock it, so
// that a pin of the same memory waits for the deletion instead of meeting
// it in a deadlock.
constexpr std::string_view kLockMemory = "SELECT 1 FROM memory_state WHERE event_id = $1 FOR UPDATE";
constexpr std::string_view kDeletePin = "DELETE FROM memory_pins WHERE event_id = $1";
constexpr std::string_view kDeleteLinks = "DELETE FROM overrides WHERE source_id = $1 OR target_id = $1";
constexpr std::string_view kDeleteMemory = "DELETE FROM memory_state WHERE event_id = $1";
constexpr std::string_view kDeleteEvent = "DELETE FROM events WHERE id = $1";
// The search vector is generated from the content, so it follows.
constexpr std::string_view kReplaceContent = "UPDATE events SET content = $2 WHERE id = $1";

Result<std::uint64_t> run_changed(Connection& conn, std::string_view sql, const std::string& id) {
    auto rows = conn.run(sql, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    return rows->changed();
}

}  // namespace

Result<std::vector<quenlith_types::Uuid>> erase(Connection& conn, std::span<const quenlith_types::Uuid> ids) {
    auto transaction = Transaction::begin(conn);
    if (!transaction) return fail(std::move(transaction).error());
    std::vector<quenlith_types::Uuid> erased;
    // Vectors first (they name the event), moving the generation so that
    // every client's copy in memory lets go of them.
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const quenlith_types::Uuid& id : ids) texts.push_back(id.to_hyphenated());
    if (auto forgotten = meaning::forget(conn, texts); !forgotten) return fail(std::move(forgotten).error());
    // Their words leave the word index with them.
    if (auto forgotten = postings::forget(conn, texts, false); !forgotten) return fail(std::move(forgotten).error());
    for (const quenlith_types::Uuid& id : ids) {
        const std::string text = id.to_hyphenated();
        for (std::string_view sql : {kLockMemory, kDeletePin, kDeleteLinks, kDeleteMemory}) {
            if (auto done = run_changed(conn, sql, text); !done) return fail(std::move(done).error());
        }
        auto deleted = run_changed(conn, kDeleteEvent, text);
        if (!deleted) return fail(std::move(deleted).error());
        if (deleted.value() > 0) erased.push_back(id);
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return erased;
}

// The vector, made from the old text, goes in the same transaction.
Result<bool> redact(Connection& conn, const quenlith_types::Uuid& id, std::string_view replacement) {
    auto transaction = Transaction::begin(conn);
    if (!transaction) return fail(std::move(transaction).error());
    const std::string text = id.to_hyphenated();
    if (auto forgotten = meaning::forget(conn, std::span<const std::string>(&text, 1)); !forgotten) {
        return fail(std::move(forgotten).error());
    }
    // The old text's words leave the word index; the new one is indexed
    // by the next catch-up.
    if (auto forgotten = postings::forget(conn, std::span<const std::string>(&text, 1), true); !forgotten) {
        return fail(std::move(forgotten).error());
    }
    auto rows = conn.run(kReplaceContent, Params().text(text).text(replacement));
    if (!rows) return fail(std::move(rows).error());
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return rows->changed() > 0;
}

Result<PurgeSlice> purge_candidates(Connection& conn, const PurgeFilter& filter, std::optional<std::int64_t> after,
                                    std::uint64_t limit) {
    std::string sql = "SELECT e.seq, e.id FROM events e JOIN memory_state m ON m.event_id = e.id WHERE e.seq > $1";
    Params params;
    params.integer(after.value_or(std::numeric_limits<std::int64_t>::min()));
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "$" + std::string.
    auto next = [&params] {
        std::string placeholder(1, '$');
        placeholder.append(std::to_string(params.size() + 1));
        return placeholder;
    };
    if (filter.forgotten_before) {
        sql += " AND m.tier = 'forgotten' AND e.\"timestamp\" < " + next();
        params.text(*filter.forgotten_before);
    }
    if (filter.before) {
        sql += " AND e.\"timestamp\" < " + next();
        params.text(*filter.before);
    }
    if (filter.source) {
        sql += " AND e.source = " + next();
        params.text(*filter.source);
    }
    if (filter.kind) {
        sql += " AND e.kind = " + next();
        params.text(quenlith_types::to_text(*filter.kind));
    }
    sql += " AND NOT EXISTS (SELECT 1 FROM memory_pins p WHERE p.event_id = e.id AND p.pinned)";
    sql += " ORDER BY e.seq LIMIT " + next();
    params.integer(static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    auto rows = conn.run_once(sql, params);
    if (!rows) return fail(std::move(rows).error());
    PurgeSlice slice;
    for (int row = 0; row < rows->size(); ++row) {
        std::int64_t key = 0;
        const std::string_view digits = rows->text(row, 0);
        std::from_chars(digits.data(), digits.data() + digits.size(), key);
        slice.last_key = key;
        auto id = quenlith_types::parse_uuid(rows->text(row, 1));
        if (!id) return fail(RuntimeError::storage("invalid event id in the store"));
        slice.ids.push_back(*id);
    }
    return slice;
}

}  // namespace quenlith_postgres::erasure
