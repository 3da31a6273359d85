#include "erasure.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "posting_store.hpp"
#include "statement.hpp"
#include "vector_store.hpp"

namespace quenlith_sqlite::erasure {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_core::store::PurgeFilter;
using quenlith_core::store::PurgeSlice;
using Kind = RuntimeError::Kind;

namespace {

constexpr std::string_view kSecureDelete = "PRAGMA secure_delete = ON";
constexpr std::string_view kTablesPresent =
    "SELECT name FROM main.sqlite_master WHERE type = 'table'"
    " AND name IN ('memory_search', 'memory_search_state', 'memory_vectors', 'memory_pins')";
constexpr std::string_view kReadEvent = "SELECT rowid, content, source FROM main.events WHERE id = ?1";
constexpr std::string_view kIndexedUpto = "SELECT indexed_upto FROM main.memory_search_state WHERE id = 1";
// A contentless index forgets an entry only when given the words it was
// made of: the event's texts as they were indexed.
constexpr std::string_view kUnindex =
    "INSERT INTO main.memory_search (memory_search, rowid, content, source) VALUES ('delete', ?1, ?2, ?3)";
constexpr std::string_view kIndex = "INSERT INTO main.memory_search (rowid, content, source) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteVector = "DELETE FROM main.memory_vectors WHERE event_rowid = ?1";
constexpr std::string_view kDeletePin = "DELETE FROM main.memory_pins WHERE event_id = ?1";
constexpr std::string_view kDeleteLinks = "DELETE FROM main.overrides WHERE source_id = ?1 OR target_id = ?1";
constexpr std::string_view kDeleteMemory = "DELETE FROM main.memory_state WHERE event_id = ?1";
constexpr std::string_view kDeleteEvent = "DELETE FROM main.events WHERE rowid = ?1";
constexpr std::string_view kReplaceContent = "UPDATE main.events SET content = ?2 WHERE rowid = ?1";
// Every event up to the mark stays indexed when the highest ones are
// deleted; without this, the rowid SQLite gives the next event would be at
// or below the mark, and that event would never be indexed.
constexpr std::string_view kLowerMark =
    "UPDATE main.memory_search_state SET indexed_upto ="
    " min(indexed_upto, (SELECT COALESCE(MAX(rowid), 0) FROM main.events)) WHERE id = 1";
// The scrub's merges. The word index is a set of segments; a row's entries
// stay in the segment they were written to, and the tombstones that delete
// them are written to new segments. A merge of every segment into one drops
// both, but 'optimize' does it in one transaction, holding the write lock
// for the whole index (seconds at a million memories), and a merge with a
// negative page count, which does the same in steps, starts over whenever
// another connection adds a segment between two steps: under a steady
// stream of records it never ends. So the scrub starts one merge of every
// segment there is (a negative merge of one page), then goes on with
// positive merges, which carry on a merge in progress whatever segments are
// added meanwhile, until every segment it started with is merged away: the
// merge's output is then the oldest segment, and has neither the deleted
// entries nor their tombstones. Segments added meanwhile hold only new rows.
constexpr std::string_view kMerge = "INSERT INTO main.memory_search (memory_search, rank) VALUES ('merge', ?1)";
constexpr std::int64_t kMergePages = 64;
constexpr std::string_view kSegments = "SELECT DISTINCT segid FROM main.memory_search_idx";
constexpr std::string_view kIndexPages = "SELECT COUNT(*) FROM main.memory_search_data";
constexpr std::string_view kOptimize = "INSERT INTO main.memory_search (memory_search) VALUES ('optimize')";
// The positive merges may spend this many times the index's pages (and a
// little more) before the scrub merges what is left at once: they also merge
// the segments others add, and an unexpected shape of the index must not
// make the scrub run for ever.
constexpr std::int64_t kPagesPerIndexPage = 3;
constexpr std::int64_t kExtraPages = 1024;

// The optional tables of the file, as present now.
struct Tables {
    bool search = false;  // the index and its mark, both
    bool vectors = false;
    bool pins = false;
};

// An event as indexed.
struct Stored {
    std::int64_t rowid = 0;
    std::string content;
    std::string source;
};

Result<Statement> prepare(sqlite3* db, std::string_view sql) { return Statement::prepare(db, sql, Kind::Storage); }

template <class... Values>
Result<void> run(sqlite3* db, std::string_view sql, const Values&... values) {
    auto statement = prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    if constexpr (sizeof...(Values) > 0) {
        if (auto bound = statement->bind_all(values...); !bound) return bound;
    }
    return statement->run();
}

Result<Tables> tables_present(sqlite3* db) {
    auto statement = prepare(db, kTablesPresent);
    if (!statement) return fail(std::move(statement).error());
    Tables tables;
    int search_tables = 0;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        auto name = column::text(statement->get(), 0);
        if (!name) return fail(RuntimeError::storage(name.error()));
        if (name.value() == "memory_vectors") {
            tables.vectors = true;
        } else if (name.value() == "memory_pins") {
            tables.pins = true;
        } else {
            ++search_tables;
        }
    }
    tables.search = search_tables == 2;
    return tables;
}

// The highest rowid the index holds every event up to; 0 without an index.
Result<std::int64_t> indexed_upto(sqlite3* db, const Tables& tables) {
    if (!tables.search) return std::int64_t{0};
    auto statement = prepare(db, kIndexedUpto);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::int64_t{0};
    return sqlite3_column_int64(statement->get(), 0);
}

Result<std::optional<Stored>> read_event(Statement& select, const std::string& id) {
    select.reset();
    if (auto bound = select.bind_text(1, id); !bound) return fail(std::move(bound).error());
    auto row = select.step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::optional<Stored>();
    Stored stored;
    stored.rowid = sqlite3_column_int64(select.get(), 0);
    auto content = column::text(select.get(), 1);
    auto source = column::text(select.get(), 2);
    if (!content) return fail(RuntimeError::storage(content.error()));
    if (!source) return fail(RuntimeError::storage(source.error()));
    stored.content = std::move(content).value();
    stored.source = std::move(source).value();
    select.reset();
    return std::optional<Stored>(std::move(stored));
}

// The statements that remove one event's rows, prepared once per call
// (a delete_many of thousands runs each of them thousands of times); those
// of optional tables only when the file has them.
struct EraseStatements {
    std::optional<Statement> unindex;
    std::optional<Statement> vector;
    std::optional<Statement> pin;
    Statement links;
    Statement memory;
    Statement event;
};

Result<std::optional<Statement>> prepare_if(sqlite3* db, bool present, std::string_view sql) {
    if (!present) return std::optional<Statement>();
    auto statement = prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    return std::optional<Statement>(std::move(statement).value());
}

Result<EraseStatements> prepare_erase(sqlite3* db, const Tables& tables) {
    auto unindex = prepare_if(db, tables.search, kUnindex);
    if (!unindex) return fail(std::move(unindex).error());
    auto vector = prepare_if(db, tables.vectors, kDeleteVector);
    if (!vector) return fail(std::move(vector).error());
    auto pin = prepare_if(db, tables.pins, kDeletePin);
    if (!pin) return fail(std::move(pin).error());
    auto links = prepare(db, kDeleteLinks);
    if (!links) return fail(std::move(links).error());
    auto memory = prepare(db, kDeleteMemory);
    if (!memory) return fail(std::move(memory).error());
    auto event = prepare(db, kDeleteEvent);
    if (!event) return fail(std::move(event).error());
    return EraseStatements{std::move(unindex).value(), std::move(vector).value(), std::move(pin).value(),
                           std::move(links).value(), std::move(memory).value(), std::move(event).value()};
}

template <class... Values>
Result<void> run_again(Statement& statement, const Values&... values) {
    statement.reset();
    if (auto bound = statement.bind_all(values...); !bound) return bound;
    return statement.run();
}

// Removes one event's rows, inside the caller's transaction. Returns whether
// it had a vector.
Result<bool> erase_one(sqlite3* db, EraseStatements& statements, std::int64_t upto, const std::string& id,
                       const Stored& stored) {
    if (statements.unindex && stored.rowid <= upto) {
        if (auto done = run_again(*statements.unindex, stored.rowid, stored.content, stored.source); !done) {
            return fail(std::move(done).error());
        }
    }
    // The posting store checks its own mark: it may be behind the FTS5 index.
    if (auto done = postings::remove(db, stored.rowid, stored.content, stored.source); !done) {
        return fail(std::move(done).error());
    }
    bool had_vector = false;
    if (statements.vector) {
        if (auto done = run_again(*statements.vector, stored.rowid); !done) return fail(std::move(done).error());
        had_vector = sqlite3_changes(db) > 0;
    }
    if (statements.pin) {
        if (auto done = run_again(*statements.pin, id); !done) return fail(std::move(done).error());
    }
    for (Statement* statement : {&statements.links, &statements.memory}) {
        if (auto done = run_again(*statement, id); !done) return fail(std::move(done).error());
    }
    if (auto done = run_again(statements.event, stored.rowid); !done) return fail(std::move(done).error());
    return had_vector;
}

// The ids of the word index's segments, in order.
Result<std::vector<std::int64_t>> segment_ids(sqlite3* db) {
    auto statement = prepare(db, kSegments);
    if (!statement) return fail(std::move(statement).error());
    std::vector<std::int64_t> ids;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return ids;
        ids.push_back(sqlite3_column_int64(statement->get(), 0));
    }
}

Result<std::int64_t> count_rows(sqlite3* db, std::string_view sql) {
    auto statement = prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    return row.value() ? sqlite3_column_int64(statement->get(), 0) : std::int64_t{0};
}

}  // namespace

Result<std::vector<quenlith_types::Uuid>> erase(sqlite3* db, std::span<const quenlith_types::Uuid> ids) {
    if (auto secure = execute(db, std::string(kSecureDelete)); !secure) return fail(std::move(secure).error());
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto tables = tables_present(db);
    if (!tables) return fail(std::move(tables).error());
    auto upto = indexed_upto(db, *tables);
    if (!upto) return fail(std::move(upto).error());
    auto select = prepare(db, kReadEvent);
    if (!select) return fail(std::move(select).error());
    auto statements = prepare_erase(db, *tables);
    if (!statements) return fail(std::move(statements).error());

    std::vector<quenlith_types::Uuid> erased;
    bool vectors_changed = false;
    for (const quenlith_types::Uuid& id : ids) {
        const std::string text = id.to_hyphenated();
        auto stored = read_event(*select, text);
        if (!stored) return fail(std::move(stored).error());
        if (!stored.value()) continue;
        auto had_vector = erase_one(db, *statements, *upto, text, **stored);
        if (!had_vector) return fail(std::move(had_vector).error());
        vectors_changed = vectors_changed || had_vector.value();
        erased.push_back(id);
    }
    if (erased.empty()) return erased;  // the transaction rolls back, having changed nothing
    // Connections that hold the vectors in memory load them again.
    if (vectors_changed) {
        if (auto moved = vectors::next_generation(db); !moved) return fail(std::move(moved).error());
    }
    if (tables->search) {
        if (auto lowered = run(db, kLowerMark); !lowered) return fail(std::move(lowered).error());
    }
    if (auto lowered = postings::lower_mark(db); !lowered) return fail(std::move(lowered).error());
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return erased;
}

Result<bool> redact(sqlite3* db, const quenlith_types::Uuid& id, std::string_view replacement) {
    if (auto secure = execute(db, std::string(kSecureDelete)); !secure) return fail(std::move(secure).error());
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto tables = tables_present(db);
    if (!tables) return fail(std::move(tables).error());
    auto upto = indexed_upto(db, *tables);
    if (!upto) return fail(std::move(upto).error());
    auto select = prepare(db, kReadEvent);
    if (!select) return fail(std::move(select).error());
    auto stored = read_event(*select, id.to_hyphenated());
    if (!stored) return fail(std::move(stored).error());
    if (!stored.value()) return false;
    const Stored& old = **stored;
    if (tables->search && old.rowid <= *upto) {
        if (auto done = run(db, kUnindex, old.rowid, old.content, old.source); !done) return fail(std::move(done).error());
        if (auto done = run(db, kIndex, old.rowid, replacement, old.source); !done) return fail(std::move(done).error());
    }
    if (auto done = postings::remove(db, old.rowid, old.content, old.source); !done) return fail(std::move(done).error());
    if (auto done = postings::insert(db, old.rowid, replacement, old.source); !done) return fail(std::move(done).error());
    if (auto done = run(db, kReplaceContent, old.rowid, replacement); !done) return fail(std::move(done).error());
    if (tables->vectors) {
        if (auto done = run(db, kDeleteVector, old.rowid); !done) return fail(std::move(done).error());
        if (sqlite3_changes(db) > 0) {
            if (auto moved = vectors::next_generation(db); !moved) return fail(std::move(moved).error());
        }
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return true;
}

Result<PurgeSlice> purge_candidates(sqlite3* db, const PurgeFilter& filter, std::optional<std::int64_t> after,
                                    std::uint64_t limit) {
    auto tables = tables_present(db);
    if (!tables) return fail(std::move(tables).error());
    // The unary plus keeps SQLite reading the events in rowid order rather
    // than through an index of the filter's column and sorting every match
    // for each slice.
    std::string sql =
        "SELECT e.rowid, e.id FROM main.events e JOIN main.memory_state m ON m.event_id = e.id WHERE e.rowid > ?1";
    std::vector<std::string> values;
    if (filter.forgotten_before) {
        values.push_back(*filter.forgotten_before);
        sql += " AND +m.tier = 'forgotten' AND +e.timestamp < ?" + std::to_string(values.size() + 1);
    }
    if (filter.before) {
        values.push_back(*filter.before);
        sql += " AND +e.timestamp < ?" + std::to_string(values.size() + 1);
    }
    if (filter.source) {
        values.push_back(*filter.source);
        sql += " AND +e.source = ?" + std::to_string(values.size() + 1);
    }
    if (filter.kind) {
        values.emplace_back(quenlith_types::to_text(*filter.kind));
        sql += " AND +e.kind = ?" + std::to_string(values.size() + 1);
    }
    if (tables->pins) {
        sql += " AND NOT EXISTS (SELECT 1 FROM main.memory_pins p WHERE p.event_id = e.id AND p.pinned = 1)";
    }
    sql += " ORDER BY e.rowid LIMIT ?" + std::to_string(values.size() + 2);

    auto statement = prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_int64(1, after.value_or(0)); !bound) return fail(std::move(bound).error());
    int index = 2;
    for (const std::string& value : values) {
        if (auto bound = statement->bind_text(index++, value); !bound) return fail(std::move(bound).error());
    }
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
    if (auto bound = statement->bind_int64(index, capped); !bound) return fail(std::move(bound).error());
    PurgeSlice slice;
    while (true) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        slice.last_key = sqlite3_column_int64(statement->get(), 0);
        auto text = column::text(statement->get(), 1);
        if (!text) return fail(RuntimeError::storage(text.error()));
        auto id = quenlith_types::parse_uuid(text.value());
        if (!id) return fail(RuntimeError::storage("invalid event id '" + text.value() + "' in the store"));
        slice.ids.push_back(*id);
    }
    return slice;
}

Result<std::optional<ScrubPlan>> begin_scrub(sqlite3* db) {
    if (auto secure = execute(db, std::string(kSecureDelete)); !secure) return fail(std::move(secure).error());
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto tables = tables_present(db);
    if (!tables) return fail(std::move(tables).error());
    if (!tables->search) return std::optional<ScrubPlan>();
    auto segments = segment_ids(db);
    if (!segments) return fail(std::move(segments).error());
    // One segment has no tombstones left to drop: a merge that made it
    // was a merge of everything.
    if (segments->size() < 2) return std::optional<ScrubPlan>();
    auto pages = count_rows(db, kIndexPages);
    if (!pages) return fail(std::move(pages).error());
    if (auto started = run(db, kMerge, std::int64_t{-1}); !started) return fail(std::move(started).error());
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return std::optional<ScrubPlan>(ScrubPlan{std::move(segments).value(), kPagesPerIndexPage * *pages + kExtraPages});
}

Result<bool> scrub_step(sqlite3* db, ScrubPlan& plan, std::chrono::milliseconds budget) {
    if (auto secure = execute(db, std::string(kSecureDelete)); !secure) return fail(std::move(secure).error());
    const auto deadline = std::chrono::steady_clock::now() + budget;
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto merge = prepare(db, kMerge);
    if (!merge) return fail(std::move(merge).error());
    if (plan.pages_left <= 0) {
        if (auto merged = run(db, kOptimize); !merged) return fail(std::move(merged).error());
        plan.segments.clear();
    } else {
        do {
            if (auto done = run_again(*merge, kMergePages); !done) return fail(std::move(done).error());
            plan.pages_left -= kMergePages;
        } while (plan.pages_left > 0 && std::chrono::steady_clock::now() < deadline);
        // A segment that is gone now was merged away in this transaction or
        // since the last step; its id may be given to a new segment later,
        // so it is struck off as soon as it is seen gone.
        auto present = segment_ids(db);
        if (!present) return fail(std::move(present).error());
        std::erase_if(plan.segments, [&](std::int64_t id) {
            return std::find(present->begin(), present->end(), id) == present->end();
        });
    }
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
    return plan.segments.empty();
}

}  // namespace quenlith_sqlite::erasure
