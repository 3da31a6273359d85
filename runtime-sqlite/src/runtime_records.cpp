// SqliteRuntime: recording, reading and looking up memories; the snapshot history; pins, pages,
// restoring, the recorded policy, forgotten memories and the store at a glance.
#include "runtime_connection.hpp"

#include <algorithm>
#include <cmath>

#include "forgotten.hpp"
#include "glance.hpp"
#include "history.hpp"
#include "json_text.hpp"
#include "lookups.hpp"
#include "pins.hpp"
#include "posting_store.hpp"
#include "query_sql.hpp"
#include "row.hpp"

namespace quenlith_sqlite::runtime {

namespace {

// The store's fixed statements. Each is prepared once per connection and
// reused; the connection's cache is keyed by the address of the text.
constexpr std::string_view kInsertEvent =
    "INSERT INTO events (id, timestamp, source, kind, content, metadata, importance)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The extra term lets SQLite seek the (source, content) index directly.
constexpr std::string_view kCountOccurrences = "SELECT COUNT(*) FROM events WHERE content = ?1 AND source = ?2";
// OR REPLACE lets a row that clashes on one of memory_state's unique keys replace the old row
// instead of failing the record. The timestamp bound as last_accessed is the event's own
// timestamp.
constexpr std::string_view kInsertMemory =
    "INSERT OR REPLACE INTO memory_state (event_id, salience, tier, occurrence_count, last_accessed)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";
// OR IGNORE makes linking the same source and target twice leave one link and report no error.
constexpr std::string_view kLinkOverride = "INSERT OR IGNORE INTO overrides (source_id, target_id) VALUES (?1, ?2)";
// ?2 is the override factor: with a factor of 0.5, a target at salience 0.8 drops to 0.4 and moves
// to cold. A forgotten target is left as it is, and an id with no memory row changes nothing and
// raises no error.
constexpr std::string_view kDemoteTarget =
    "UPDATE memory_state SET salience = salience * ?2, tier = 'cold'\n"
    "                 WHERE event_id = ?1 AND tier != 'forgotten'";
// Counts every event row, whatever its memory's tier, forgotten included.
constexpr std::string_view kCountEvents = "SELECT COUNT(*) FROM events";
// Newest first by id so that LIMIT keeps the newest; read_snapshots reverses them to oldest first.
constexpr std::string_view kReadSnapshots =
    "SELECT timestamp, hot, warm, cold, forgotten FROM snapshots ORDER BY id DESC LIMIT ?1";
// Forgotten memories are left out, and the values come highest first.
constexpr std::string_view kReadSalience =
    "SELECT salience FROM memory_state WHERE tier != 'forgotten' ORDER BY salience DESC";
// Keeps the full-text index in step with a record: the mark moves only when
// the index held every earlier event, so an index that another writer left
// behind is never given a hole; the next search catches it up instead.
constexpr std::string_view kMarkIndexed =
    "UPDATE main.memory_search_state SET indexed_upto = ?1 WHERE id = 1 AND indexed_upto = ?1 - 1";
// The index row takes the event's own rowid, so a match in the index names its event directly.
constexpr std::string_view kIndexEvent = "INSERT INTO main.memory_search (rowid, content, source) VALUES (?1, ?2, ?3)";
// The inner LIMIT stops the scan at ?2 rows, so the result lies in [0, ?2]. A source with a
// million events costs no more to count than one with kSourceSortCap.
constexpr std::string_view kCountSourceUpTo = "SELECT COUNT(*) FROM (SELECT 1 FROM events WHERE source = ?1 LIMIT ?2)";

// A source with at least this many events is searched down the salience
// index (about limit * memories / this many rows visited at worst); below
// it, its events are found through the source index and sorted.
constexpr std::int64_t kSourceSortCap = 4000;

// Prepared on each call rather than taken from the connection's cache; read_count fails if the
// statement yields no row.
Result<std::uint64_t> count_events(sqlite3* db) {
    auto statement = Statement::prepare(db, kCountEvents, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    return read_count(*statement);
}

// Adds the event just inserted to the file's index, inside the record's
// transaction, when the index held every earlier event.
Result<void> index_recorded_event(Connection& conn, const quenlith_types::Event& event) {
    // When the index is in memory or not placed, nothing is written here, and the posting store's
    // mark is not moved either.
    if (conn.search_index().placement != search::Placement::File) return {};
    // The rowid of the events insert the caller has just run.
    const std::int64_t rowid = sqlite3_last_insert_rowid(conn.db());
    if (auto marked = run_cached(conn, kMarkIndexed, rowid); !marked) return marked;
    // One changed row means the mark stood at rowid - 1 and has moved. With the mark at 41 and
    // rowid 42, row 42 is indexed; with the mark at 39, nothing changes and rows 40 to 42 wait for
    // the next search.
    if (sqlite3_changes(conn.db()) == 1) {
        if (auto indexed = run_cached(conn, kIndexEvent, rowid, event.content, event.source); !indexed) return indexed;
    }
    // The posting store keeps its own mark by the same rule.
    auto recorder = conn.posting_recorder();
    // The posting recorder is made on first use; a failure to make it fails the record.
    if (!recorder) return fail(std::move(recorder).error());
    return (*recorder)->index_added(rowid, event.content, event.source);
}

}  // namespace

// Length prefix example: source "ab" with content "c" gives "2:abc", while source "a" with content
// "bc" gives "1:abc".
std::string OccurrenceTally::key(const quenlith_types::Event& event) {
    std::string text = std::to_string(event.source.size());
    text.append(1, ':').append(event.source).append(event.content);
    return text;
}

std::optional<std::uint32_t> OccurrenceTally::next(const quenlith_types::Event& event) {
    const auto found = counts_.find(key(event));
    // At the largest count, the counting statement says what is wrong.
    if (found == counts_.end() || found->second == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The maximum is excluded above, so this addition never wraps.
    return found->second + 1;
}

// Overwrites any earlier count, so the tally always holds the newest count for a text.
void OccurrenceTally::note(const quenlith_types::Event& event, std::uint32_t count) { counts_[key(event)] = count; }

// The steps of `record` for one event (runtime_connection.hpp).
Result<double> store_event(Connection& conn, const quenlith_types::Event& event, const HeuristicScorer& scorer,
                           const RuntimePolicy& policy, const quenlith_vectors::Quantized* vector,
                           OccurrenceTally* tally) {
    // The id and timestamp texts are bound twice, into the event row and into its memory row,
    // where the timestamp is also last_accessed.
    const std::string id = event.id.to_hyphenated();
    const std::string timestamp = quenlith_types::format_rfc3339(event.timestamp);
    const std::string metadata = quenlith_types::write_json_compact(event.metadata);

    // The event is inserted first: the index, the vector and the occurrence count all need its row
    // to exist.
    auto inserted = run_cached(conn, kInsertEvent, id, timestamp, event.source, to_text(event.kind), event.content,
                               metadata, to_text(event.importance));
    if (!inserted) return fail(std::move(inserted).error());
    // The event's rowid, which also keys its vector.
    const std::int64_t rowid = sqlite3_last_insert_rowid(conn.db());
    if (auto indexed = index_recorded_event(conn, event); !indexed) return fail(std::move(indexed).error());
    if (vector != nullptr) {
        if (auto written = vectors::write(conn.db(), rowid, *vector); !written) return fail(std::move(written).error());
    }

    // The count runs after the insert, so it includes this event: a first copy counts 1. In a
    // batch with two copies already stored, three new copies count 3 from the statement, then 4
    // and 5 from the tally.
    std::optional<std::uint32_t> tallied = tally != nullptr ? tally->next(event) : std::nullopt;
    if (!tallied) {
        // Capped at the uint32 maximum, so the cast below never truncates; a larger stored count
        // fails here instead.
        auto count = count_cached(conn, kCountOccurrences, Kind::Storage, std::numeric_limits<std::uint32_t>::max(),
                                  event.content, event.source);
        if (!count) return fail(std::move(count).error());
        tallied = static_cast<std::uint32_t>(count.value());
    }
    const std::uint32_t occurrence_count = *tallied;
    // A count taken from the statement is noted too, so the batch's next copy of the text skips
    // the statement.
    if (tally != nullptr) tally->note(event, occurrence_count);
    // The tier follows from the salience alone, as the policy maps it.
    const double salience = scorer.score(event, occurrence_count);
    const MemoryTier tier = policy.tier_for(salience);

    auto written = run_cached(conn, kInsertMemory, id, salience, to_text(tier), occurrence_count, timestamp);
    if (!written) return fail(std::move(written).error());

    // A replacing event links to its target and demotes it in the same transaction. A target id
    // that names no memory still gets the link.
    if (event.overrides) {
        const std::string target = event.overrides->to_hyphenated();
        auto linked = run_cached(conn, kLinkOverride, id, target);
        if (!linked) return fail(std::move(linked).error());
        auto demoted = run_cached(conn, kDemoteTarget, target, quenlith_core::policy::kOverrideFactor);
        if (!demoted) return fail(std::move(demoted).error());
    }
    return salience;
}

// Without a tally, the occurrence count always comes from the counting statement. On a failed step
// the commit is never reached.
Result<double> SqliteRuntime::record(const quenlith_types::Event& event) const {
    return conn_->with([&](Connection& conn) -> Result<double> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        auto salience = store_event(conn, event, scorer_, policy_);
        if (!salience) return salience;
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return salience;
    });
}

Result<std::vector<quenlith_types::ScoredMemory>> SqliteRuntime::query(const quenlith_types::MemoryQuery& query) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<quenlith_types::ScoredMemory>> {
        // Example: with no tier filter, a source with 5000 events stops the count at 4000 and is
        // read down the salience index; one with 120 events keeps the default plan.
        SourcePlan plan = SourcePlan::IndexThenSort;
        // With a tier filter the tier index serves the order; otherwise pick
        // by how many events the source has, counting no further than needed.
        if (query.source && !query.tier) {
            auto matches = count_cached(conn, kCountSourceUpTo, Kind::Query, std::numeric_limits<std::int64_t>::max(),
                                        *query.source, kSourceSortCap);
            if (!matches) return fail(std::move(matches).error());
            if (matches.value() >= static_cast<std::uint64_t>(kSourceSortCap)) plan = SourcePlan::SalienceOrder;
        }
        auto sql = build_query_sql(query, plan);
        if (!sql) return fail(std::move(sql).error());
        // After the filter's own checks, which come first as they always have.
        if (auto fits = check_limit(query.limit.value_or(0), Kind::Query); !fits) return fail(std::move(fits).error());
        // The text carries the filter values, so queries that differ only in a value are separate
        // entries among the sixteen kept.
        auto statement = conn.cached_query(std::move(sql).value());
        if (!statement) {
            // A salience that is not a number stands in the text as a name
            // SQLite cannot resolve ("no such column: NaN"): the caller's value.
            if (query.min_salience && !std::isfinite(*query.min_salience)) {
                return fail(std::move(statement).error().with_cause(Cause::InvalidArgument));
            }
            return fail(std::move(statement).error());
        }

        // Rows keep the statement's order. A row that cannot be read becomes a query error; the
        // conversion's own errors are passed on unchanged.
        std::vector<quenlith_types::ScoredMemory> memories;
        for (;;) {
            auto row = (*statement)->step();
            if (!row) return fail(std::move(row).error());
            if (!row.value()) break;
            auto raw = read_raw_row((*statement)->get());
            if (!raw) return fail(RuntimeError::query(std::move(raw).error()));
            auto memory = std::move(raw).value().into_scored_memory();
            if (!memory) return fail(std::move(memory).error());
            memories.push_back(std::move(memory).value());
        }
        return memories;
    });
}

// Counts every event row.
Result<std::uint64_t> SqliteRuntime::count() const {
    return conn_->with([](Connection& conn) { return count_events(conn.db()); });
}

Result<TierCounts> SqliteRuntime::inspect() const {
    return conn_->with([](Connection& conn) { return count_tiers_inner(conn.db()); });
}

namespace {

// The newest `limit` snapshots, oldest first.
Result<std::vector<Snapshot>> read_snapshots(Connection& conn, std::uint64_t limit) {
    // The cached statement is rebound with each call's limit before stepping.
    auto statement = conn.cached(kReadSnapshots);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(limit); !bound) return fail(std::move(bound).error());

    std::vector<Snapshot> snapshots;
    for (;;) {
        auto row = (*statement)->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = (*statement)->get();
        Snapshot snapshot;
        auto timestamp = column::text(stmt, 0);
        if (!timestamp) return fail(storage(std::move(timestamp).error()));
        snapshot.timestamp = std::move(timestamp).value();
        // Columns 1 to 4 fill hot, warm, cold and forgotten in the order the SELECT names them,
        // each capped at the int64 maximum.
        std::uint64_t* counts[] = {&snapshot.hot, &snapshot.warm, &snapshot.cold, &snapshot.forgotten};
        for (int i = 0; i < 4; ++i) {
            auto value = column::unsigned_int(stmt, i + 1, std::numeric_limits<std::int64_t>::max());
            if (!value) return fail(storage(std::move(value).error()));
            *counts[i] = value.value();
        }
        snapshots.push_back(std::move(snapshot));
    }
    // Example: with snapshot ids 1 to 10 and a limit of 3, the rows come as 10, 9, 8 and are
    // returned as 8, 9, 10.
    std::reverse(snapshots.begin(), snapshots.end());
    return snapshots;
}

}  // namespace

Result<std::vector<Snapshot>> SqliteRuntime::get_snapshots(std::uint64_t limit) const {
    // The limit is checked before the connection is taken; read_all and restore pass the int64
    // maximum directly.
    if (auto fits = check_limit(limit, Kind::Storage); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) { return read_snapshots(conn, limit); });
}

Result<std::vector<double>> SqliteRuntime::get_salience_distribution() const {
    // Salience values of memories that are not forgotten, highest first.
    return conn_->with([](Connection& conn) -> Result<std::vector<double>> {
        auto statement = conn.cached(kReadSalience);
        if (!statement) return fail(std::move(statement).error());
        std::vector<double> values;
        for (;;) {
            auto row = (*statement)->step();
            if (!row) return fail(std::move(row).error());
            if (!row.value()) break;
            auto value = column::real((*statement)->get(), 0);
            if (!value) return fail(storage(std::move(value).error()));
            values.push_back(value.value());
        }
        return values;
    });
}

Result<std::vector<quenlith_core::store::ForgottenMemory>> SqliteRuntime::forgotten_memories(
    std::optional<std::int64_t> after, std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return forgotten::read(conn.db(), after, limit); });
}

Result<std::uint64_t> SqliteRuntime::revive(std::span<const quenlith_core::store::Revival> revivals) const {
    return conn_->with([&](Connection& conn) { return forgotten::revive(conn.db(), revivals); });
}

// The store at a glance (glance.hpp)

Result<std::vector<quenlith_core::store::StoredSalience>> SqliteRuntime::live_saliences() const {
    return conn_->with([](Connection& conn) { return glance::live_saliences(conn.db()); });
}

Result<std::vector<quenlith_core::store::ScoringInputs>> SqliteRuntime::live_scoring_inputs() const {
    return conn_->with([](Connection& conn) { return glance::live_scoring_inputs(conn.db()); });
}

Result<std::vector<std::string>> SqliteRuntime::sources(std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return glance::sources(conn.db(), limit); });
}

Result<std::uint64_t> SqliteRuntime::count_copies(std::string_view source, std::string_view content) const {
    return conn_->with([&](Connection& conn) { return glance::count_copies(conn.db(), source, content); });
}

// ---------------------------------------------------------------------------
// batches, lookups by id, pinning, paging, restoring, the recorded policy

namespace {

// One exported memory, inside the caller's transaction: the event, its
// memory as it was, its link (the target's state was exported already
// demoted, so it is not demoted again) and its pin.
Result<void> restore_memory(Connection& conn, const RestoredMemory& restored) {
    // Unlike store_event, nothing is scored or counted: salience, tier and occurrence count are
    // taken as exported, and no vector is written.
    const quenlith_types::Event& event = restored.event;
    const std::string id = event.id.to_hyphenated();
    const std::string timestamp = quenlith_types::format_rfc3339(event.timestamp);
    const std::string metadata = quenlith_types::write_json_compact(event.metadata);
    auto inserted = run_cached(conn, kInsertEvent, id, timestamp, event.source, to_text(event.kind), event.content,
                               metadata, to_text(event.importance));
    if (!inserted) return inserted;
    if (auto indexed = index_recorded_event(conn, event); !indexed) return indexed;
    auto written = run_cached(conn, kInsertMemory, id, restored.salience, to_text(restored.tier),
                              restored.occurrence_count, timestamp);
    if (!written) return written;
    if (event.overrides) {
        auto linked = run_cached(conn, kLinkOverride, id, event.overrides->to_hyphenated());
        if (!linked) return linked;
    }
    // The pin keeps the exported tier and salience as they stand.
    if (restored.pinned) return pins::pin_as_is(conn.db(), id, restored.tier, restored.salience);
    return {};
}

}  // namespace

// One tally serves the whole batch, so repeated texts are counted from the store only once each.
Result<std::vector<double>> SqliteRuntime::record_many(std::span<const quenlith_types::Event> events,
                                                       BatchFailure& failure) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<double>> {
        // Reset before the transaction begins, so a failed begin reports index 0.
        failure.index = 0;
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        std::vector<double> saliences;
        saliences.reserve(events.size());
        OccurrenceTally tally;
        for (std::size_t index = 0; index < events.size(); ++index) {
            // On failure, failure.index names the event that failed; once every event is stored it
            // equals the batch size, so a failed commit reports the size.
            failure.index = index;
            auto stored = store_event(conn, events[index], scorer_, policy_, nullptr, &tally);
            if (!stored) return fail(std::move(stored).error());
            saliences.push_back(stored.value());
        }
        failure.index = events.size();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return saliences;
    });
}

Result<std::optional<MemoryDetail>> SqliteRuntime::get(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) { return lookups::read_detail(conn.db(), id.to_hyphenated()); });
}

Result<std::optional<std::vector<MemoryDetail>>> SqliteRuntime::lineage(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) { return lookups::read_lineage(conn.db(), id.to_hyphenated()); });
}

// An empty optional means pins::pin found nothing to pin. Otherwise the detail is read after the
// pin, under the same lock.
Result<std::optional<MemoryDetail>> SqliteRuntime::pin(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) -> Result<std::optional<MemoryDetail>> {
        const std::string text = id.to_hyphenated();
        auto pinned = pins::pin(conn.db(), text, scorer_, policy_);
        if (!pinned) return fail(std::move(pinned).error());
        if (!pinned.value()) return std::optional<MemoryDetail>();
        return lookups::read_detail(conn.db(), text);
    });
}

Result<std::optional<MemoryDetail>> SqliteRuntime::unpin(const quenlith_types::Uuid& id) const {
    return conn_->with([&](Connection& conn) -> Result<std::optional<MemoryDetail>> {
        const std::string text = id.to_hyphenated();
        auto released = pins::unpin(conn.db(), text, scorer_);
        if (!released) return fail(std::move(released).error());
        if (!released.value()) return std::optional<MemoryDetail>();
        return lookups::read_detail(conn.db(), text);
    });
}

Result<Page> SqliteRuntime::query_page(const PageQuery& query) const {
    // An absent limit is checked as 0, before the connection is taken.
    if (auto fits = check_limit(query.filter.limit.value_or(0), Kind::Query); !fits) {
        return fail(std::move(fits).error());
    }
    return conn_->with([&](Connection& conn) { return lookups::read_page(conn.db(), query); });
}

Result<Contents> SqliteRuntime::read_all() const {
    return conn_->with([&](Connection& conn) -> Result<Contents> {
        // One read transaction makes the memories and the snapshots come from the same state of
        // the store.
        auto transaction = Transaction::read(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        Contents contents;
        auto memories = lookups::read_every_memory(conn.db());
        if (!memories) return fail(std::move(memories).error());
        contents.memories = std::move(memories).value();
        // The whole history, oldest first.
        auto snapshots = read_snapshots(conn, std::numeric_limits<std::int64_t>::max());
        if (!snapshots) return fail(std::move(snapshots).error());
        contents.snapshots = std::move(snapshots).value();
        if (auto ended = transaction->commit(); !ended) return fail(std::move(ended).error());
        return contents;
    });
}

Result<RestoreOutcome> SqliteRuntime::restore(std::span<const RestoredMemory> memories,
                                              std::span<const Snapshot> snapshots, BatchFailure& failure) const {
    return conn_->with([&](Connection& conn) -> Result<RestoreOutcome> {
        failure.index = 0;
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        RestoreOutcome outcome;
        for (std::size_t index = 0; index < memories.size(); ++index) {
            failure.index = index;
            // A memory whose event id is already stored is skipped and noted by its index; the
            // stored memory is left untouched.
            auto present = lookups::event_exists(conn.db(), memories[index].event.id.to_hyphenated());
            if (!present) return fail(std::move(present).error());
            if (present.value()) {
                outcome.skipped.push_back(index);
                continue;
            }
            if (auto restored = restore_memory(conn, memories[index]); !restored) {
                return fail(std::move(restored).error());
            }
            outcome.restored.push_back(index);
        }
        failure.index = memories.size();
        std::vector<Snapshot> present;
        // The stored history is read only when there are snapshots to restore; otherwise present
        // stays empty.
        if (!snapshots.empty()) {
            auto history = read_snapshots(conn, std::numeric_limits<std::int64_t>::max());
            if (!history) return fail(std::move(history).error());
            present = std::move(history).value();
        }
        const auto to_append = quenlith_core::history::snapshots_to_append(present, snapshots);
        for (const std::size_t index : to_append) {
            const Snapshot& snapshot = snapshots[index];
            auto appended = run_cached(conn, kInsertSnapshot, snapshot.timestamp, snapshot.hot, snapshot.warm,
                                       snapshot.cold, snapshot.forgotten);
            if (!appended) return fail(std::move(appended).error());
        }
        outcome.snapshots_restored = to_append.size();
        // Every given snapshot not chosen for appending counts as skipped.
        outcome.snapshots_skipped = snapshots.size() - to_append.size();
        // Memories and snapshots commit together, or neither is kept.
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return outcome;
    });
}

Result<std::optional<std::string>> SqliteRuntime::recorded_policy() const {
    // The recorded policy, read under the connection's lock.
    return conn_->with([](Connection& conn) { return lookups::recorded_policy(conn.db()); });
}

Result<void> SqliteRuntime::note_policy(std::string_view name, bool chosen) const {
    return conn_->with([&](Connection& conn) { return lookups::note_policy(conn.db(), name, chosen); });
}

}  // namespace quenlith_sqlite::runtime
