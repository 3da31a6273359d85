// PostgresStore: listings and pages, the whole store, lookups by id and lineage, pins.

#include "postgres_store.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include "limit_rule.hpp"
#include "pin_rules.hpp"
#include "store_filters.hpp"
#include "store_rows.hpp"

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_core::limits::check_limit;
using quenlith_core::store::PageCursor;
using quenlith_types::Event;
using quenlith_types::MemoryQuery;
using quenlith_types::MemoryTier;
using quenlith_types::ScoredMemory;
using quenlith_types::UtcDateTime;

namespace {

// Counts every row of events with no join to memory_state, so forgotten memories are included in
// the count.
constexpr std::string_view kCountEvents = "SELECT count(*) FROM events";

// Used by lineage through follow: kTargets gives the ids a memory overrides, and kSources gives
// the ids that override it.
constexpr std::string_view kTargets = "SELECT target_id FROM overrides WHERE source_id = $1";
constexpr std::string_view kSources = "SELECT source_id FROM overrides WHERE target_id = $1";

// A cursor without WITH HOLD lives only inside a transaction, so read_all declares it after
// beginning one. Ordering by id gives a stable order across the batched fetches.
constexpr const char* kEveryMemoryCursor = "DECLARE quenlith_every_memory NO SCROLL CURSOR FOR " QUENLITH_MEMORY_COLUMNS
                                           " ORDER BY e.id";
// Each fetch returns at most 5000 rows; read_all stops at the first fetch that returns none.
constexpr const char* kEveryMemoryFetch = "FETCH FORWARD 5000 FROM quenlith_every_memory";

// Only the memory_state row is locked; the events and memory_pins rows are read but not locked.
// Because of the left join and COALESCE, a memory with no pin row reads as unpinned with a NULL
// decay_from.
constexpr std::string_view kReadCurrent =
    "SELECT e.\"timestamp\", e.kind, e.importance, m.salience, m.tier, m.occurrence_count, p.decay_from,\n"
    "       COALESCE(p.pinned, false)\n"
    "  FROM events e JOIN memory_state m ON m.event_id = e.id\n"
    "  LEFT JOIN memory_pins p ON p.event_id = e.id\n"
    " WHERE e.id = $1\n"
    "   FOR UPDATE OF m";
// Written only when pinning revives a forgotten memory, before its pin row is written.
constexpr std::string_view kWriteMemory = "UPDATE memory_state SET salience = $1, tier = $2 WHERE event_id = $3";
// A new version of the memory's row, so that a sweep that read the memory
// before its pin changed does not write it back (kSweepUpdate).
constexpr std::string_view kTouchMemory = "UPDATE memory_state SET tier = tier WHERE event_id = $1";

// The pin row is kept with pinned false rather than deleted; its floor and held salience are
// cleared and the new decay origin is stored.
constexpr std::string_view kUnpin =
    "UPDATE memory_pins SET pinned = false, floor_tier = NULL, held_salience = NULL, decay_from = $2\n"
    " WHERE event_id = $1";

// What pinning and unpinning need of one memory.
struct Current {
    // read_current fills only these three fields; every other field of the event keeps its
    // default.
    Event event;  // timestamp, kind and importance only
    double salience = 0.0;
    MemoryTier tier = MemoryTier::Hot;
    std::uint32_t occurrence_count = 1;
    // Empty when the pin row is missing or its decay_from is NULL.
    std::optional<UtcDateTime> decay_from;
    // Comes from a COALESCEd column, so a missing pin row reads as false.
    bool pinned = false;
};

// The memory of `id`, its row locked until the transaction ends.
Result<std::optional<Current>> read_current(Connection& conn, const std::string& id) {
    // Runs inside the caller's transaction, which holds the row lock until it ends.
    auto rows = conn.run(kReadCurrent, Params().text(id));
    if (!rows) return fail(std::move(rows).error());
    // No row means no such memory; this is an empty optional, not an error.
    if (rows->size() == 0) return std::optional<Current>();
    auto unreadable = [&] { return fail(storage("the memory of " + id + " cannot be read")); };
    // Columns 0 to 5 must be present. Column 6 may be NULL, and column 7 never is because of
    // COALESCE.
    for (int column = 0; column <= 5; ++column) {
        if (rows->null(0, column)) return unreadable();
    }
    auto instant = quenlith_types::parse_rfc3339(rows->text(0, 0), quenlith_types::YearForm::FourDigitsOrSigned);
    auto kind = quenlith_types::parse_event_kind(rows->text(0, 1));
    auto importance = quenlith_types::parse_importance(rows->text(0, 2));
    auto salience = codec::parse_double(rows->text(0, 3));
    auto tier = stored_tier(*rows, 0, 4);
    auto count = read_unsigned(rows->text(0, 5), std::numeric_limits<std::uint32_t>::max());
    // Any single field that fails to parse makes the whole memory unreadable, rather than leaving
    // a partly filled Current.
    if (!instant || !kind || !importance || !salience || !tier || !count) return unreadable();
    Current current;
    current.event.timestamp = instant.value();
    current.event.kind = kind.value();
    current.event.importance = importance.value();
    current.salience = salience.value();
    current.tier = *tier;
    current.occurrence_count = static_cast<std::uint32_t>(count.value());
    current.decay_from = stored_instant(*rows, 0, 6);
    current.pinned = rows->flag(0, 7);
    return std::optional<Current>(std::move(current));
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings

Result<std::vector<ScoredMemory>> PostgresStore::query(const MemoryQuery& query) const {
    // The SQLite store writes these values into its statement's text and
    // fails where they cannot stand there; so does this one, alike.
    if (query.source && query.source->find('\0') != std::string::npos) return fail(nul_in_query(*query.source));
    // Same rule as for the source: a text holding a NUL byte is refused before any SQL is built.
    if (query.text && query.text->find('\0') != std::string::npos) return fail(nul_in_query(*query.text));
    // A NaN or infinite floor is refused with the message SQLite would give, and the message names
    // which of the two it was.
    if (query.min_salience && !std::isfinite(*query.min_salience)) {
        return fail(RuntimeError::query(std::isnan(*query.min_salience) ? "no such column: NaN" : "no such column: inf",
                                        Cause::InvalidArgument));
    }
    // With no limit given, the default listing limit is used and is checked like any other limit.
    const std::uint64_t limit = query.limit.value_or(quenlith_core::limits::kDefaultListingLimit);
    if (auto fits = check_limit(limit, RuntimeError::Kind::Query); !fits) return fail(std::move(fits).error());

    std::string sql(kMemoryColumns);
    // The plain listing always leaves out forgotten memories; only query_page can include them.
    sql.append(" WHERE m.tier <> 'forgotten'");
    Placeholders placeholder;
    Params params;
    // Placeholders are numbered in the order they are appended, so each parameter must be added in
    // that same order. The text filter, and then the limit, come after the filters.
    append_filter(sql, placeholder, params, query.source, query.kind, query.tier, query.min_salience);
    if (query.text) {
        sql.append(content_like(placeholder.next()));
        params.text(like_pattern(*query.text));
    }
    // Equal saliences come newest first, as SQLite's salience index gives them.
    sql.append(" ORDER BY m.salience DESC, m.seq DESC LIMIT ").append(placeholder.next());
    params.integer(static_cast<std::int64_t>(limit));

    return conn_->with([&](Connection& conn) -> Result<std::vector<ScoredMemory>> {
        auto rows = conn.run_once(sql, params, Kind::Query);
        if (!rows) return fail(std::move(rows).error());
        std::vector<ScoredMemory> memories;
        memories.reserve(static_cast<std::size_t>(rows->size()));
        // The first row that cannot be read fails the whole listing; no partial list is returned.
        for (int row = 0; row < rows->size(); ++row) {
            auto memory = read_memory(*rows, row);
            if (!memory) return fail(std::move(memory).error());
            memories.push_back(std::move(memory).value());
        }
        return memories;
    });
}

namespace {

// Which stretch of a listing one statement reads. Each is a range of the
// page index (salience DESC, event_id), read in its order and stopped at
// the limit, so a page costs the same at any depth: a cursor inside a long
// run of equal saliences seeks to its id instead of stepping over the run.
enum class Stretch {
    FromTheTop,     // no cursor
    RestOfTheTie,   // the cursor's salience, ids after the cursor's
    BelowTheTie,    // saliences below the cursor's
};

// Adds the rows of `stretch` to the page until it holds `wanted` memories;
// one row beyond them sets the page's cursor instead.
Result<void> read_stretch(Connection& conn, const PageQuery& query, Stretch stretch, std::uint64_t wanted,
                          Page& page) {
    // "WHERE true" lets every later condition, including the optional forgotten filter, start with
    // AND.
    std::string sql(kMemoryColumns);
    sql.append(" WHERE true");
    if (!query.include_forgotten) sql.append(" AND m.tier <> 'forgotten'");
    Placeholders placeholder;
    Params params;
    append_filter(sql, placeholder, params, query.filter.source, query.filter.kind, query.filter.tier,
                  query.filter.min_salience);
    if (query.filter.text) {
        sql.append(content_like(placeholder.next()));
        params.text(like_pattern(*query.filter.text));
    }
    // The time window and metadata conditions come after the content filter, in placeholder order.
    append_window(sql, placeholder, params, query.since, query.until);
    append_metadata(sql, placeholder, params, query.metadata);
    switch (stretch) {
        case Stretch::FromTheTop:
            sql.append(" ORDER BY m.salience DESC, m.event_id");
            break;
        case Stretch::RestOfTheTie:
            sql.append(" AND m.salience = ").append(placeholder.next()).append("::double precision");
            sql.append(" AND m.event_id > ").append(placeholder.next()).append("::uuid ORDER BY m.event_id");
            params.real(query.after->salience).text(query.after->id);
            break;
        case Stretch::BelowTheTie:
            sql.append(" AND m.salience < ").append(placeholder.next()).append("::double precision");
            sql.append(" ORDER BY m.salience DESC, m.event_id");
            params.real(query.after->salience);
            break;
    }
    // One row more than asked tells whether another page follows.
    const std::uint64_t missing = wanted - page.memories.size();
    sql.append(" LIMIT ").append(placeholder.next());
    // At kMaxRows the extra look-ahead row is not added. When missing is 0, the LIMIT is 1, and
    // that single row only sets the cursor.
    params.integer(static_cast<std::int64_t>(missing >= kMaxRows ? kMaxRows : missing + 1));

    auto rows = conn.run_once(sql, params, Kind::Query);
    if (!rows) return fail(std::move(rows).error());
    for (int row = 0; row < rows->size(); ++row) {
        // The row after the wanted ones is not read. It only shows that more rows follow, and the
        // cursor points at the last kept memory.
        if (page.memories.size() == wanted) {
            const MemoryDetail& last = page.memories.back();
            // The next call's RestOfTheTie resumes at this salience, after this id.
            page.next = PageCursor{last.memory.salience, last.memory.event.id.to_hyphenated()};
            return {};
        }
        auto detail = read_detail_row(conn, *rows, row);
        if (!detail) return fail(std::move(detail).error());
        page.memories.push_back(std::move(detail).value());
    }
    return {};
}

}  // namespace

Result<Page> PostgresStore::query_page(const PageQuery& query) const {
    if (auto fits = check_limit(query.filter.limit.value_or(0), RuntimeError::Kind::Query); !fits) {
        return fail(std::move(fits).error());
    }
    Page page;
    const std::uint64_t limit = query.filter.limit.value_or(quenlith_core::limits::kDefaultListingLimit);
    const bool forgotten_only = query.filter.tier == MemoryTier::Forgotten;
    // A zero limit, or a forgotten-only filter while forgotten memories are excluded, gives an
    // empty page with no cursor and no database access.
    if (limit == 0 || (forgotten_only && !query.include_forgotten)) return page;
    // SQLite binds a NaN as NULL, which no salience reaches.
    if (query.filter.min_salience && std::isnan(*query.filter.min_salience)) return page;

    return conn_->with([&](Connection& conn) -> Result<Page> {
        // Both stretches of a page come from one state of the store.
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        // Without a cursor, one stretch from the top fills the page.
        if (!query.after) {
            if (auto read = read_stretch(conn, query, Stretch::FromTheTop, limit, page); !read) {
                return fail(std::move(read).error());
            }
        } else {
            // With a cursor, the rest of the tie is read first. BelowTheTie runs only when the
            // first stretch did not already find a row beyond the limit. For example, if
            // RestOfTheTie fills all 10 wanted rows with no extra row, BelowTheTie runs with LIMIT
            // 1 only to set the cursor.
            for (const Stretch stretch : {Stretch::RestOfTheTie, Stretch::BelowTheTie}) {
                if (page.next) break;
                if (auto read = read_stretch(conn, query, stretch, limit, page); !read) {
                    return fail(std::move(read).error());
                }
            }
        }
        // The read-only transaction is committed before the page is returned; a failed commit
        // discards the page.
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return std::move(page);
    });
}

// One REPEATABLE READ transaction: every statement in it reads the state of
// its first. The memories come through a cursor, a batch at a time, so that
// a large store is never one result in memory twice.
Result<Contents> PostgresStore::read_all() const {
    return conn_->with([&](Connection& conn) -> Result<Contents> {
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        // Declared after the transaction begins, so the cursor and every fetch share its snapshot.
        if (auto declared = conn.command(kEveryMemoryCursor); !declared) return fail(std::move(declared).error());
        Contents contents;
        for (;;) {
            auto rows = conn.run_once(kEveryMemoryFetch);
            if (!rows) return fail(std::move(rows).error());
            if (rows->size() == 0) break;
            for (int row = 0; row < rows->size(); ++row) {
                auto detail = read_detail_row(conn, *rows, row);
                if (!detail) return fail(std::move(detail).error());
                contents.memories.push_back(std::move(detail).value());
            }
        }
        // The snapshots are read in the same transaction, so they match the memories, and at most
        // kMaxRows of them are read.
        auto snapshots = read_snapshots(conn, kMaxRows);
        if (!snapshots) return fail(std::move(snapshots).error());
        contents.snapshots = std::move(snapshots).value();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return contents;
    });
}

// A single statement, so no transaction is opened.
Result<std::uint64_t> PostgresStore::count() const {
    return conn_->with([](Connection& conn) -> Result<std::uint64_t> {
        auto rows = conn.run(kCountEvents);
        if (!rows) return fail(std::move(rows).error());
        return count_at(*rows, 0, 0);
    });
}

// ---------------------------------------------------------------------------
// Lookups by id, pins, restoring, the recorded policy

Result<std::optional<MemoryDetail>> PostgresStore::get(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) -> Result<std::optional<MemoryDetail>> {
        // Only the detail of the linked read is returned; its seq is dropped.
        auto linked = read_linked(conn, id.to_hyphenated());
        if (!linked) return fail(std::move(linked).error());
        if (!linked.value()) return std::optional<MemoryDetail>();
        return std::optional<MemoryDetail>(std::move(linked.value()->detail));
    });
}

Result<std::optional<std::vector<MemoryDetail>>> PostgresStore::lineage(const quenlith_types::Uuid& id) const {
    using Chain = std::optional<std::vector<MemoryDetail>>;
    return conn_->with([&](Connection& conn) -> Result<Chain> {
        // A read-only transaction, so the start, the followed links and each memory read all see
        // one state.
        auto transaction = Transaction::begin(conn, kReadOnly);
        if (!transaction) return fail(std::move(transaction).error());
        const std::string start = id.to_hyphenated();
        auto self = read_linked(conn, start);
        if (!self) return fail(std::move(self).error());
        // An unknown id gives an empty optional, which is different from a chain holding only the
        // start memory.
        if (!self.value()) return Chain();

        // The start id is in the set from the outset. follow is called once with kTargets and once
        // with kSources, sharing the set.
        std::set<std::string> seen{start};
        if (auto up = follow(conn, kTargets, start, seen); !up) return fail(std::move(up).error());
        if (auto down = follow(conn, kSources, start, seen); !down) return fail(std::move(down).error());
        std::vector<Linked> chain;
        chain.push_back(std::move(self.value()).value());
        for (const std::string& other : seen) {
            if (other == start) continue;
            auto linked = read_linked(conn, other);
            if (!linked) return fail(std::move(linked).error());
            // An id reached through a link that has no readable memory row is left out rather than
            // failing.
            if (linked.value()) chain.push_back(std::move(linked.value()).value());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        // Ordered by earlier, given each memory's timestamp and seq.
        std::sort(chain.begin(), chain.end(), [](const Linked& a, const Linked& b) {
            return earlier(a.detail.memory.event.timestamp, a.seq, b.detail.memory.event.timestamp, b.seq);
        });
        std::vector<MemoryDetail> details;
        details.reserve(chain.size());
        for (Linked& linked : chain) details.push_back(std::move(linked.detail));
        return Chain(std::move(details));
    });
}

namespace {

// Pinning and unpinning: `change` runs on the memory of `id` in one
// transaction, its row locked; the memory as it then stands is returned, or
// nothing when no memory has the id.
Result<std::optional<MemoryDetail>> change_pin(
    Connection& conn, const quenlith_types::Uuid& id,
    const std::function<Result<void>(const std::string& text, Current& memory)>& change) {
    const std::string text = id.to_hyphenated();
    {
        // A read-write transaction, because the change and the touch both write.
        auto transaction = Transaction::begin(conn);
        if (!transaction) return fail(std::move(transaction).error());
        auto current = read_current(conn, text);
        if (!current) return fail(std::move(current).error());
        // For an unknown id, nothing is written, and the transaction is left without a commit.
        if (!current.value()) return std::optional<MemoryDetail>();
        // The change runs while the lock taken by read_current is held.
        if (auto changed = change(text, **current); !changed) return fail(std::move(changed).error());
        // The touch runs even when the change wrote nothing, as with pinning an already pinned
        // memory.
        if (auto touched = conn.run(kTouchMemory, Params().text(text)); !touched) {
            return fail(std::move(touched).error());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    }
    // Read after the commit and outside the transaction, so this shows the memory as it stands
    // now. It can also come back empty.
    auto linked = read_linked(conn, text);
    if (!linked) return fail(std::move(linked).error());
    if (!linked.value()) return std::optional<MemoryDetail>();
    return std::optional<MemoryDetail>(std::move(linked.value()->detail));
}

// Runs a statement whose rows are not wanted.
Result<void> run_only(Connection& conn, std::string_view sql, const Params& params) {
    auto rows = conn.run(sql, params);
    if (!rows) return fail(std::move(rows).error());
    return {};
}

}  // namespace

Result<std::optional<MemoryDetail>> PostgresStore::pin(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) {
        return change_pin(conn, id, [&](const std::string& text, Current& memory) -> Result<void> {
            // Already pinned: nothing is written, but change_pin still touches the row and returns
            // the memory.
            if (memory.pinned) return {};
            std::optional<UtcDateTime> decay_from;
            // Pinning a forgotten memory first revives it. The new salience and tier are written
            // to memory_state, and the revive supplies the decay origin.
            if (memory.tier == MemoryTier::Forgotten) {
                const auto revived =
                    quenlith_core::pins::revive(memory.event, memory.occurrence_count, scorer_, policy_);
                memory.salience = revived.salience;
                memory.tier = revived.tier;
                decay_from = revived.decay_from;
                auto written = run_only(
                    conn, kWriteMemory,
                    Params().real(memory.salience).text(quenlith_types::to_text(memory.tier)).text(text));
                if (!written) return written;
            }
            Params pin;
            // The parameters of kPin in order: id, tier, salience, then decay_from or NULL.
            pin.text(text).text(quenlith_types::to_text(memory.tier)).real(memory.salience);
            if (decay_from) {
                pin.text(quenlith_types::format_rfc3339(*decay_from));
            } else {
                // A memory that was not revived gets a NULL decay_from.
                pin.null();
            }
            return run_only(conn, kPin, pin);
        });
    });
}

Result<std::optional<MemoryDetail>> PostgresStore::unpin(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) {
        return change_pin(conn, id, [&](const std::string& text, Current& memory) -> Result<void> {
            // Not pinned: unpinning changes nothing but the touch.
            if (!memory.pinned) return {};
            // The new decay origin is derived from the event, its occurrence count, its current
            // salience and the stored decay_from.
            const UtcDateTime origin = quenlith_core::pins::decay_origin_when_unpinned(
                memory.event, memory.occurrence_count, memory.salience, memory.decay_from, scorer_);
            return run_only(conn, kUnpin, Params().text(text).text(quenlith_types::format_rfc3339(origin)));
        });
    });
}

}  // namespace quenlith_postgres
