/*
 * Reads memories with their override links and pinned state: one memory by id, the memories linked
 * to one through overrides, salience-ordered pages with a cursor, every memory, whether an event
 * exists, and the policy name kept in store_settings. Every memory read selects the kMemoryColumns
 * layout and goes through a DetailReader. The reader turns each row into a MemoryDetail and
 * queries that row's overriding events and pin flag with statements it keeps prepared. A page's
 * SQL is built from fixed fragments and numbered placeholders, and values are bound in the order
 * the placeholders were appended. Both stretches of a page are read inside one read transaction.
 */
#include "lookups.hpp"

#include "limit_rule.hpp"

#include <memory>
#include <new>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <set>

#include "pins.hpp"
#include "row.hpp"
#include "statement.hpp"

namespace quenlith_sqlite {

namespace lookups {

using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using runtime::MemoryDetail;
using Kind = RuntimeError::Kind;

namespace {

// The columns of a query row, so that rows read the same way everywhere.
constexpr std::string_view kMemoryColumns =
    "SELECT e.id, e.timestamp, e.source, e.kind, e.content, e.metadata, e.importance,\n"
    "       m.salience, m.tier, m.occurrence_count, m.last_accessed,\n"
    "       EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id), e.rowid\n"
    "  FROM events e\n"
    "  JOIN memory_state m ON e.id = m.event_id";
// Appended to kMemoryColumns to read a single memory.
constexpr std::string_view kById = " WHERE e.id = ?1";
// The events overriding one target, with the timestamp and rowid needed to order them.
constexpr std::string_view kOverriddenBy =
    "SELECT o.source_id, e.timestamp, e.rowid FROM overrides o JOIN events e ON e.id = o.source_id\n"
    " WHERE o.target_id = ?1";
// kTargets follows a link from the overriding event to what it overrides. kSources goes the other
// way; lineage walks both.
constexpr std::string_view kTargets = "SELECT target_id FROM overrides WHERE source_id = ?1";
constexpr std::string_view kSources = "SELECT source_id FROM overrides WHERE target_id = ?1";
// Prepared only when pins::table_exists finds the pins table.
constexpr std::string_view kIsPinned = "SELECT pinned FROM memory_pins WHERE event_id = ?1";
constexpr std::string_view kEventExists = "SELECT 1 FROM events WHERE id = ?1";
// The store's own settings, one row per name; created by the first write.
constexpr std::string_view kCreateSettings =
    "CREATE TABLE IF NOT EXISTS store_settings (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ")";
// type = 'table' sorts false (0) before true (1), so any other object named store_settings, or a
// trigger on it, is returned first. For example, a table with a trigger gives two rows, and the
// trigger's row is the one read.
constexpr std::string_view kSettingsTable =
    "SELECT type FROM sqlite_master WHERE name = 'store_settings'"
    " OR (type = 'trigger' AND tbl_name = 'store_settings') ORDER BY type = 'table' LIMIT 1";
constexpr std::string_view kReadPolicy = "SELECT value FROM store_settings WHERE name = 'policy'";
// The upsert keeps exactly one row under the name 'policy', replacing its value.
constexpr std::string_view kWritePolicy =
    "INSERT INTO store_settings (name, value) VALUES ('policy', ?1)\n"
    "  ON CONFLICT (name) DO UPDATE SET value = excluded.value";

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

Result<Statement> prepare(sqlite3* db, std::string_view sql) { return Statement::prepare(db, sql, Kind::Storage); }

// An overriding event with the two keys it is sorted by.
struct Correction {
    quenlith_types::Uuid id;
    quenlith_types::UtcDateTime timestamp;
    std::int64_t rowid;
};

// Orders by seconds, then nanoseconds, then rowid. Two events stamped at the same instant with
// rowids 5 and 9 sort 5 first.
bool earlier(const quenlith_types::UtcDateTime& a, std::int64_t a_rowid, const quenlith_types::UtcDateTime& b,
             std::int64_t b_rowid) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.nanos != b.nanos) return a.nanos < b.nanos;
    return a_rowid < b_rowid;
}

// The events that override `id`, oldest first (by timestamp, then by the
// order they were recorded in).
Result<std::vector<quenlith_types::Uuid>> overridden_by(Statement& statement, std::string_view id) {
    // The statement is reused for every overridden row, so it is reset and bound again each time.
    statement.reset();
    if (auto bound = statement.bind_all(id); !bound) return fail(std::move(bound).error());
    std::vector<Correction> corrections;
    for (;;) {
        auto row = statement.step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = statement.get();
        auto source_id = column::text(stmt, 0);
        auto timestamp = column::text(stmt, 1);
        if (!source_id || !timestamp) continue;  // a link another program wrote badly names nothing readable
        auto parsed_id = quenlith_types::parse_uuid(source_id.value());
        auto parsed_time =
            quenlith_types::parse_rfc3339(timestamp.value(), quenlith_types::YearForm::FourDigitsOrSigned);
        // An id that is not a UUID, or a timestamp that is not RFC 3339, drops that link.
        if (!parsed_id || !parsed_time) continue;
        corrections.push_back(Correction{parsed_id.value(), parsed_time.value(), sqlite3_column_int64(stmt, 2)});
    }
    // The order comes from here rather than from SQL, because it compares parsed timestamps.
    std::sort(corrections.begin(), corrections.end(), [](const Correction& a, const Correction& b) {
        return earlier(a.timestamp, a.rowid, b.timestamp, b.rowid);
    });
    std::vector<quenlith_types::Uuid> ids;
    ids.reserve(corrections.size());
    for (const Correction& correction : corrections) ids.push_back(correction.id);
    return ids;
}

// Turns the rows of a memory statement into details, adding the links and
// the pinned state each needs.
class DetailReader {
public:
    // The links statement is prepared once per reader. The pinned statement is prepared only if
    // the pins table exists; otherwise preparing it would fail.
    static Result<DetailReader> open(sqlite3* db) {
        auto links = prepare(db, kOverriddenBy);
        if (!links) return fail(std::move(links).error());
        auto pins_present = pins::table_exists(db);
        if (!pins_present) return fail(std::move(pins_present).error());
        std::optional<Statement> pinned;
        if (pins_present.value()) {
            auto prepared = prepare(db, kIsPinned);
            if (!prepared) return fail(std::move(prepared).error());
            pinned.emplace(std::move(prepared).value());
        }
        return DetailReader(std::move(links).value(), std::move(pinned));
    }

    // The current row of `stmt` (the columns of kMemoryColumns).
    Result<MemoryDetail> read(sqlite3_stmt* stmt) {
        // Reads the columns of kMemoryColumns; column 11 is the EXISTS flag copied into
        // is_overridden.
        auto raw = read_raw_row(stmt);
        if (!raw) return fail(storage(std::move(raw).error()));
        const bool overridden = raw->is_overridden;
        // The id is copied before `raw` is moved into the scored memory, since both lookups below
        // need it.
        const std::string id = raw->id;
        auto memory = std::move(raw).value().into_scored_memory();
        if (!memory) return fail(std::move(memory).error());
        MemoryDetail detail{std::move(memory).value(), {}, false};
        // The links query runs only for rows whose EXISTS flag was set, which saves a query per
        // row that is not overridden.
        if (overridden) {
            auto by = overridden_by(links_, id);
            if (!by) return fail(std::move(by).error());
            detail.overridden_by = std::move(by).value();
        }
        if (pinned_) {
            pinned_->reset();
            if (auto bound = pinned_->bind_all(id); !bound) return fail(std::move(bound).error());
            auto row = pinned_->step();
            if (!row) return fail(std::move(row).error());
            // A memory with no pin row counts as not pinned.
            detail.pinned = row.value() && column::flag(pinned_->get(), 0);
        }
        return detail;
    }

private:
    DetailReader(Statement links, std::optional<Statement> pinned)
        : links_(std::move(links)), pinned_(std::move(pinned)) {}

    Statement links_;
    std::optional<Statement> pinned_;  // absent when nothing was ever pinned
};

// Carries e.rowid so that lineage can break timestamp ties in recording order.
struct Linked {
    MemoryDetail detail;
    std::int64_t rowid;
};

// Prepares a fresh statement on each call. An id with no joined memory_state row gives an empty
// optional.
Result<std::optional<Linked>> read_linked(sqlite3* db, DetailReader& reader, std::string_view id) {
    auto statement = prepare(db, std::string(kMemoryColumns) + std::string(kById));
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(id); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::optional<Linked>();
    auto detail = reader.read(statement->get());
    if (!detail) return fail(std::move(detail).error());
    // Column 12 of kMemoryColumns is e.rowid.
    return std::optional<Linked>(Linked{std::move(detail).value(), sqlite3_column_int64(statement->get(), 12)});
}

// The ids one link away from `id` by `sql`.
Result<std::vector<std::string>> neighbours(Statement& statement, const std::string& id) {
    // Reused for every id reached during a walk, so it is reset before each bind.
    statement.reset();
    if (auto bound = statement.bind_all(id); !bound) return fail(std::move(bound).error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = statement.step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        if (auto text = column::text(statement.get(), 0)) ids.push_back(std::move(text).value());
    }
    return ids;
}

// Collects the ids reachable from `start` by `statement`, `start` excluded.
Result<void> follow(Statement& statement, const std::string& start, std::set<std::string>& seen) {
    // A breadth-first walk in which each id enters `pending` only on its first insertion into
    // `seen`, so cycles end. If A overrides B and B overrides A, the walk from A queues B, then
    // finds A already seen and stops.
    std::deque<std::string> pending{start};
    while (!pending.empty()) {
        const std::string id = std::move(pending.front());
        pending.pop_front();
        auto next = neighbours(statement, id);
        if (!next) return fail(std::move(next).error());
        for (std::string& found : next.value()) {
            if (seen.insert(found).second) pending.push_back(std::move(found));
        }
    }
    return {};
}

Result<bool> settings_table_exists(sqlite3* db) {
    auto statement = prepare(db, kSettingsTable);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return false;
    auto type = column::text(statement->get(), 0);
    if (type && type.value() == "table") return true;
    return fail(storage("unexpected " + (type ? type.value() : std::string("object")) + " on store_settings"));
}

}  // namespace

Result<std::optional<MemoryDetail>> read_detail(sqlite3* db, std::string_view id) {
    auto reader = DetailReader::open(db);
    if (!reader) return fail(std::move(reader).error());
    auto linked = read_linked(db, reader.value(), id);
    if (!linked) return fail(std::move(linked).error());
    if (!linked.value()) return std::optional<MemoryDetail>();
    return std::optional<MemoryDetail>(std::move(linked.value()->detail));
}

Result<std::optional<std::vector<MemoryDetail>>> read_lineage(sqlite3* db, std::string_view id) {
    auto reader = DetailReader::open(db);
    if (!reader) return fail(std::move(reader).error());
    auto self = read_linked(db, reader.value(), id);
    if (!self) return fail(std::move(self).error());
    if (!self.value()) return std::optional<std::vector<MemoryDetail>>();

    // Both walks begin at `start` and share `seen`. An id reached by the target walk is therefore
    // not expanded again by the source walk.
    const std::string start(id);
    std::set<std::string> seen{start};
    auto targets = prepare(db, kTargets);
    if (!targets) return fail(std::move(targets).error());
    auto sources = prepare(db, kSources);
    if (!sources) return fail(std::move(sources).error());
    if (auto up = follow(targets.value(), start, seen); !up) return fail(std::move(up).error());
    if (auto down = follow(sources.value(), start, seen); !down) return fail(std::move(down).error());

    // The chain starts with the memory itself, then adds the others in the set's string order,
    // before the sort below.
    std::vector<Linked> chain;
    chain.push_back(std::move(self.value()).value());
    for (const std::string& other : seen) {
        if (other == start) continue;
        auto linked = read_linked(db, reader.value(), other);
        if (!linked) return fail(std::move(linked).error());
        if (linked.value()) chain.push_back(std::move(linked.value()).value());  // an event without a memory is left out
    }
    // The same timestamp-then-rowid order as overridden_by, so the lineage reads oldest first.
    std::sort(chain.begin(), chain.end(), [](const Linked& a, const Linked& b) {
        return earlier(a.detail.memory.event.timestamp, a.rowid, b.detail.memory.event.timestamp, b.rowid);
    });
    std::vector<MemoryDetail> details;
    details.reserve(chain.size());
    for (Linked& linked : chain) details.push_back(std::move(linked.detail));
    return std::optional<std::vector<MemoryDetail>>(std::move(details));
}

namespace {

// Which stretch of a listing one statement reads. Each is a range of the
// page index (salience DESC, event_id), read in its order and stopped at
// the limit, so a page costs the same at any depth: a cursor inside a long
// run of equal saliences seeks to its id instead of stepping over (or
// sorting) the run.
enum class Stretch {
    FromTheTop,     // no cursor
    RestOfTheTie,   // the cursor's salience, ids after the cursor's
    BelowTheTie,    // saliences below the cursor's
};

// The SQL condition that the event's metadata holds `match`: its top-level
// key of that name with the same JSON type (numbers of either kind) and the
// same value, bound as one parameter unless the type alone says it.
std::string metadata_condition(const quenlith_types::MetadataMatch& match, const std::string& key_placeholder,
                               const std::function<std::string()>& placeholder) {
    // The CASE keeps json_each away from metadata that is not an object; metadata such as '[1]'
    // simply gives 0.
    std::string sql(" AND (CASE WHEN json_type(e.metadata) = 'object' THEN EXISTS(SELECT 1 FROM json_each(e.metadata) j"
                    " WHERE j.key = ");
    sql.append(key_placeholder);
    const nlohmann::json& value = match.value;
    if (value.is_null()) {
        sql.append(" AND j.type = 'null'");
    } else if (value.is_boolean()) {
        // Nulls and booleans are matched by JSON type alone and take no placeholder. The bind loop
        // in page_statement binds nothing for them either.
        sql.append(value.get<bool>() ? " AND j.type = 'true'" : " AND j.type = 'false'");
    } else if (value.is_number()) {
        // An integer and a real are both accepted, so 3 matches 3.0; j.atom is compared with the
        // bound number.
        sql.append(" AND j.type IN ('integer', 'real') AND j.atom = ").append(placeholder());
    } else {
        sql.append(" AND j.type = 'text' AND j.atom = ").append(placeholder());
    }
    sql.append(") ELSE 0 END)");
    return sql;
}

// The statement reading `stretch` of the listing, `rows` rows at most. The
// text holds only fixed fragments and placeholders; every value is bound.
Result<Statement> page_statement(sqlite3* db, const runtime::PageQuery& query, Stretch stretch,
                                 std::uint64_t rows) {
    std::string sql(kMemoryColumns);
    // "WHERE 1" lets every later condition begin with AND.
    sql.append(" WHERE 1");
    if (!query.include_forgotten) sql.append(" AND m.tier != 'forgotten'");
    // Numbers the placeholders ?1, ?2 and so on. The binding block below repeats the same
    // conditions in the same order, so each value lands on its own placeholder.
    int next = 0;
    auto placeholder = [&] {
        std::string text(1, '?');
        text.append(std::to_string(++next));
        return text;
    };
    if (query.filter.source) sql.append(" AND e.source = ").append(placeholder());
    // Each of the five kinds holds a large part of a store: through the kind
    // index SQLite would sort every memory of the kind for one page. The
    // unary plus keeps it walking the salience order, which stops once the
    // page is full.
    if (query.filter.kind) sql.append(" AND +e.kind = ").append(placeholder());
    if (query.filter.min_salience) sql.append(" AND m.salience >= ").append(placeholder());
    if (query.filter.tier) sql.append(" AND m.tier = ").append(placeholder());
    // The text is bound wrapped in % signs, so it matches anywhere in the content.
    if (query.filter.text) sql.append(" AND e.content LIKE ").append(placeholder());
    // Timestamps are compared as text; `since` is inclusive and `until` exclusive.
    if (query.since) sql.append(" AND e.timestamp >= ").append(placeholder());
    if (query.until) sql.append(" AND e.timestamp < ").append(placeholder());
    for (const auto& match : query.metadata) {
        // The key's placeholder is taken before the one metadata_condition may take for the value,
        // matching the binding order of key, then value.
        const std::string key = placeholder();
        sql.append(metadata_condition(match, key, placeholder));
    }
    // The tie stretch fixes the salience, so only event_id order is needed there. The stretch
    // below the tie takes strictly lower saliences in full page order.
    switch (stretch) {
        case Stretch::FromTheTop:
            sql.append(" ORDER BY m.salience DESC, m.event_id");
            break;
        case Stretch::RestOfTheTie:
            sql.append(" AND m.salience = ").append(placeholder());
            sql.append(" AND m.event_id > ").append(placeholder()).append(" ORDER BY m.event_id");
            break;
        case Stretch::BelowTheTie:
            sql.append(" AND m.salience < ").append(placeholder()).append(" ORDER BY m.salience DESC, m.event_id");
            break;
    }
    // LIMIT gets the last placeholder and is bound last.
    sql.append(" LIMIT ").append(placeholder());

    // Prepared as a Query error, unlike the other statements here, which report Storage errors.
    auto statement = Statement::prepare(db, sql, Kind::Query);
    if (!statement) return fail(std::move(statement).error());
    int index = 0;
    Result<void> bound;
    // Once a bind fails, the later binds are skipped, and the first error is returned after the
    // whole sequence.
    auto bind_text = [&](std::string_view text) {
        if (bound) bound = statement->bind_text(++index, text);
    };
    auto bind_double = [&](double value) {
        if (bound) bound = statement->bind_double(++index, value);
    };
    if (query.filter.source) bind_text(*query.filter.source);
    if (query.filter.kind) bind_text(quenlith_types::to_text(*query.filter.kind));
    if (query.filter.min_salience) bind_double(*query.filter.min_salience);
    if (query.filter.tier) bind_text(quenlith_types::to_text(*query.filter.tier));
    if (query.filter.text) bind_text("%" + *query.filter.text + "%");
    if (query.since) bind_text(*query.since);
    if (query.until) bind_text(*query.until);
    for (const auto& match : query.metadata) {
        bind_text(match.key);
        const nlohmann::json& value = match.value;
        // Floats bind as doubles. Unsigned values above INT64_MAX also bind as doubles, for
        // example 2^64−1 as about 1.8447e19, and other numbers bind as int64.
        if (value.is_number_float()) {
            bind_double(value.get<double>());
        } else if (value.is_number_unsigned() &&
                   value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            bind_double(static_cast<double>(value.get<std::uint64_t>()));
        } else if (value.is_number()) {
            if (bound) bound = statement->bind_int64(++index, value.get<std::int64_t>());
        } else if (value.is_string()) {
            // Strings bind as text. Nulls and booleans bind nothing, matching metadata_condition.
            bind_text(value.get_ref<const std::string&>());
        }
    }
    // Both cursor stretches compare with the cursor's salience; only the tie stretch also needs
    // its id.
    if (stretch != Stretch::FromTheTop) bind_double(query.after->salience);
    if (stretch == Stretch::RestOfTheTie) bind_text(query.after->id);
    if (bound) bound = statement->bind_int64(++index, static_cast<std::int64_t>(rows));
    if (!bound) return fail(std::move(bound).error());
    return statement;
}

// Adds the rows of `stretch` to the page until it holds `wanted` memories;
// one row beyond them sets the page's cursor instead.
Result<void> read_stretch(sqlite3* db, const runtime::PageQuery& query, Stretch stretch, std::uint64_t wanted,
                          DetailReader& reader, runtime::Page& page) {
    // One row more than asked tells whether another page follows.
    constexpr auto kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // `missing` is how many memories the page still lacks, and one more row is asked for. For
    // example, with a limit of 10 and 4 rows from the tie, the lower stretch asks for 7. The count
    // is capped at INT64_MAX so the bound LIMIT cannot wrap.
    const std::uint64_t missing = wanted - page.memories.size();
    auto statement = page_statement(db, query, stretch, missing >= kMaxRows ? kMaxRows : missing + 1);
    if (!statement) return fail(std::move(statement).error());
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return {};
        // The extra row only signals that more follow. The cursor is taken from the last memory
        // kept, not from that row.
        if (page.memories.size() == wanted) {
            const MemoryDetail& last = page.memories.back();
            page.next = runtime::PageCursor{last.memory.salience, last.memory.event.id.to_hyphenated()};
            return {};
        }
        auto detail = reader.read(statement->get());
        if (!detail) return fail(std::move(detail).error());
        page.memories.push_back(std::move(detail).value());
    }
}

}  // namespace

Result<runtime::Page> read_page(sqlite3* db, const runtime::PageQuery& query) {
    runtime::Page page;
    const std::uint64_t limit = query.filter.limit.value_or(quenlith_core::limits::kDefaultListingLimit);
    const bool forgotten_only = query.filter.tier == quenlith_types::MemoryTier::Forgotten;
    // A limit of 0 gives an empty page with no cursor. So does a forgotten-only filter when
    // forgotten memories are excluded, since every row would be filtered out anyway.
    if (limit == 0 || (forgotten_only && !query.include_forgotten)) return page;

    // Both stretches of a page come from one state of the file: a memory
    // that moves between them meanwhile is read once.
    auto transaction = Transaction::read(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto reader = DetailReader::open(db);
    if (!reader) return fail(std::move(reader).error());
    if (!query.after) {
        if (auto read = read_stretch(db, query, Stretch::FromTheTop, limit, *reader, page); !read) {
            return fail(std::move(read).error());
        }
    } else {
        // The tie stretch runs first. If it fills the page exactly without an extra row, the lower
        // stretch still runs and asks for one row, which sets the cursor when another page exists.
        for (const Stretch stretch : {Stretch::RestOfTheTie, Stretch::BelowTheTie}) {
            if (page.next) break;
            auto read = read_stretch(db, query, stretch, limit, *reader, page);
            if (!read) return fail(std::move(read).error());
        }
    }
    // Ends the read transaction that held both stretches on one state of the file.
    if (auto ended = transaction->commit(); !ended) return fail(std::move(ended).error());
    return page;
}

Result<std::vector<MemoryDetail>> read_every_memory(sqlite3* db) {
    // Ordered by id, so repeated reads list the memories in the same order.
    auto statement = prepare(db, std::string(kMemoryColumns) + " ORDER BY e.id");
    if (!statement) return fail(std::move(statement).error());
    auto reader = DetailReader::open(db);
    if (!reader) return fail(std::move(reader).error());
    std::vector<MemoryDetail> memories;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return memories;
        auto detail = reader->read(statement->get());
        if (!detail) return fail(std::move(detail).error());
        memories.push_back(std::move(detail).value());
    }
}

Result<bool> event_exists(sqlite3* db, std::string_view id) {
    auto statement = prepare(db, kEventExists);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(id); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    // True exactly when the query found a row.
    return row.value();
}

Result<std::optional<std::string>> recorded_policy(sqlite3* db) {
    // A missing settings table means no policy is recorded. Another object of that name, or a
    // trigger on the table, fails the call.
    auto exists = settings_table_exists(db);
    if (!exists) return fail(std::move(exists).error());
    if (!exists.value()) return std::optional<std::string>();
    auto statement = prepare(db, kReadPolicy);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return std::optional<std::string>();
    auto name = column::text(statement->get(), 0);
    // A stored value that cannot be read as text is a storage error.
    if (!name) return fail(storage(std::move(name).error()));
    return std::optional<std::string>(std::move(name).value());
}

// Nothing is written when a policy is already recorded and either the caller did not choose one or
// the name is the same. With a recorded "coding" and chosen false, any name is ignored; with no
// record, the name is written either way. Otherwise, creating the table and the upsert happen in
// one transaction.
Result<void> note_policy(sqlite3* db, std::string_view name, bool chosen) {
    auto recorded = recorded_policy(db);
    if (!recorded) return fail(std::move(recorded).error());
    if (recorded.value() && (!chosen || *recorded.value() == name)) return {};
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    auto created = prepare(db, kCreateSettings);
    if (!created) return fail(std::move(created).error());
    if (auto ran = created->run(); !ran) return ran;
    auto write = prepare(db, kWritePolicy);
    if (!write) return fail(std::move(write).error());
    if (auto bound = write->bind_all(name); !bound) return bound;
    if (auto ran = write->run(); !ran) return ran;
    return transaction->commit();
}

std::optional<std::string> recorded_policy_of_file(const std::string& path) noexcept {
    sqlite3* opened = nullptr;
    // A separate read-only connection to the file, closed by the unique_ptr on every return path.
    const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(opened, &sqlite3_close);
    // Any failure, whether opening, reading or allocating, gives nullopt rather than an error.
    if (rc != SQLITE_OK) return std::nullopt;
    try {
        auto recorded = recorded_policy(db.get());
        if (!recorded) return std::nullopt;
        return std::move(recorded).value();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace lookups
}  // namespace quenlith_sqlite
