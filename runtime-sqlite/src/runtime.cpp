#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <compare>
#include <exception>
#include <initializer_list>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "history.hpp"
#include "json_text.hpp"
#include "lib.hpp"
#include "limit_rule.hpp"
#include "log_copier.hpp"
#include "lookups.hpp"
#include "metadata.hpp"
#include "pacing.hpp"
#include "pins.hpp"
#include "query_sql.hpp"
#include "candidates.hpp"
#include "ranking.hpp"
#include "row.hpp"
#include "search_index.hpp"
#include "erasure.hpp"
#include "forgotten.hpp"
#include "glance.hpp"
#include "shared_file.hpp"
#include "snapshot_twin.hpp"
#include "statement.hpp"
#include "sweep_lock.hpp"
#include "vector_store.hpp"

namespace quenlith_sqlite::runtime {

using quenlith_core::clock::ClockHandle;
using quenlith_core::clock::SystemClock;
using quenlith_core::error::fail;
using quenlith_core::error::RuntimeError;
using quenlith_core::limits::check_limit;
using quenlith_core::policy::RuntimePolicy;
using quenlith_core::salience::HeuristicScorer;
using quenlith_types::MemoryTier;
using Kind = RuntimeError::Kind;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// The store's fixed statements. Each is prepared once per connection and
// reused; the connection's cache is keyed by the address of the text.
constexpr std::string_view kInsertEvent =
    "INSERT INTO events (id, timestamp, source, kind, content, metadata, importance)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The extra term lets SQLite seek the (source, content) index directly.
constexpr std::string_view kCountOccurrences = "SELECT COUNT(*) FROM events WHERE content = ?1 AND source = ?2";
constexpr std::string_view kInsertMemory =
    "INSERT OR REPLACE INTO memory_state (event_id, salience, tier, occurrence_count, last_accessed)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kLinkOverride = "INSERT OR IGNORE INTO overrides (source_id, target_id) VALUES (?1, ?2)";
constexpr std::string_view kDemoteTarget =
    "UPDATE memory_state SET salience = salience * ?2, tier = 'cold'\n"
    "                 WHERE event_id = ?1 AND tier != 'forgotten'";
constexpr std::string_view kCountEvents = "SELECT COUNT(*) FROM events";
// Column 11, the override flag, is not used by the sweep, so it is not
// computed; column 12 is the key each memory is written back under, and the
// statement reads the memories of one range of keys. A memory's event is
// looked for first at the memory's own rowid (the store writes the two rows
// together, so their rowids agree) and through the id index only where that
// row is not the one: the rowid search reads the events table in order,
// where the id index would be searched at random.
constexpr std::string_view kSweepSelect =
    "SELECT e.id, e.timestamp, e.source, e.kind, e.content, e.metadata, e.importance,\n"
    "                        m.salience, m.tier, m.occurrence_count, m.last_accessed, 0, m.rowid\n"
    "                 FROM memory_state m\n"
    "                 JOIN events e ON e.rowid = CASE\n"
    "                     WHEN (SELECT x.id FROM events x WHERE x.rowid = m.rowid) = m.event_id THEN m.rowid\n"
    "                     ELSE (SELECT y.rowid FROM events y WHERE y.id = m.event_id) END\n"
    "                 WHERE m.tier != 'forgotten' AND m.rowid BETWEEN ?1 AND ?2";
constexpr std::string_view kMemoryKeys = "SELECT min(rowid), max(rowid) FROM memory_state";
// A memory is written back only while it is still what the sweep read: the
// same event at its key (a rebuild of the file renumbers keys), the same
// salience and tier (an override demotes, a pin revives), and the same pin
// row (a pin or an unpin changes how it is rescored). Otherwise whatever
// committed since wins and the next sweep rescores the memory.
// A file nobody ever pinned in has no pin table (pins.hpp), and its
// memories are written back by the statement without the last condition.
constexpr std::string_view kSweepUpdateUnpinned =
    "UPDATE memory_state SET salience = ?1, tier = ?2\n"
    "                 WHERE rowid = ?3 AND event_id = ?4 AND salience = ?5 AND tier = ?6";
const std::string kSweepUpdate = std::string(kSweepUpdateUnpinned) + "\n                   AND IFNULL((SELECT " +
                                 std::string(pins::kPinRowText) + " FROM memory_pins p WHERE p.event_id = ?4), '') = ?7";
constexpr std::string_view kKeyOfMemory = "SELECT rowid FROM memory_state WHERE event_id = ?1";
constexpr std::string_view kInsertSnapshot =
    "INSERT INTO snapshots (timestamp, hot, warm, cold, forgotten) VALUES (?1, ?2, ?3, ?4, ?5)";
// All counts in one statement, so they describe one state of the file even
// while other connections write. Every tier, forgotten included, is counted
// by its own range of the (tier, salience) index: a row whose tier is none of
// the four (NULL, or a text another program wrote) belongs to no tier and is
// counted in none. Column 4 is the memories in the four tiers, which the
// caller reads as forgotten once hot, warm and cold are taken off; the counts
// are materialized so that each range is walked once.
constexpr std::string_view kCountTiers =
    "WITH counts (events, hot, warm, cold, forgotten) AS MATERIALIZED (SELECT\n"
    "       (SELECT COUNT(*) FROM events),\n"
    "       (SELECT COUNT(*) FROM memory_state WHERE tier = 'hot'),\n"
    "       (SELECT COUNT(*) FROM memory_state WHERE tier = 'warm'),\n"
    "       (SELECT COUNT(*) FROM memory_state WHERE tier = 'cold'),\n"
    "       (SELECT COUNT(*) FROM memory_state WHERE tier = 'forgotten'))\n"
    "SELECT events, hot, warm, cold, hot + warm + cold + forgotten FROM counts";
constexpr std::string_view kReadSnapshots =
    "SELECT timestamp, hot, warm, cold, forgotten FROM snapshots ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kReadSalience =
    "SELECT salience FROM memory_state WHERE tier != 'forgotten' ORDER BY salience DESC";
// Keeps the full-text index in step with a record: the mark moves only when
// the index held every earlier event, so an index that another writer left
// behind is never given a hole; the next search catches it up instead.
constexpr std::string_view kMarkIndexed =
    "UPDATE main.memory_search_state SET indexed_upto = ?1 WHERE id = 1 AND indexed_upto = ?1 - 1";
constexpr std::string_view kIndexEvent = "INSERT INTO main.memory_search (rowid, content, source) VALUES (?1, ?2, ?3)";
// A search candidate by its event's rowid: only what filtering and ranking
// need, since many more candidates are read than are returned.
constexpr std::string_view kSearchCandidate =
    "SELECT e.id, e.source, e.content, m.salience, m.tier,\n"
    "                        EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id), e.timestamp, e.metadata\n"
    "                 FROM events e\n"
    "                 JOIN memory_state m ON e.id = m.event_id\n"
    "                 WHERE e.rowid = ?1";
// A result in full, in the columns of a query row.
constexpr std::string_view kSearchResult =
    "SELECT e.id, e.timestamp, e.source, e.kind, e.content, e.metadata, e.importance,\n"
    "                        m.salience, m.tier, m.occurrence_count, m.last_accessed,\n"
    "                        EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id),\n"
    "                        EXISTS(SELECT 1 FROM overrides o WHERE o.source_id = e.id)\n"
    "                 FROM events e\n"
    "                 JOIN memory_state m ON e.id = m.event_id\n"
    "                 WHERE e.rowid = ?1";
constexpr std::string_view kOverriddenBy =
    "SELECT o.source_id, e.timestamp, e.rowid FROM overrides o JOIN events e ON e.id = o.source_id\n"
    "                 WHERE o.target_id = ?1";
constexpr std::string_view kCountSourceUpTo = "SELECT COUNT(*) FROM (SELECT 1 FROM events WHERE source = ?1 LIMIT ?2)";

// A source with at least this many events is searched down the salience
// index (about limit * memories / this many rows visited at worst); below
// it, its events are found through the source index and sorted.
constexpr std::int64_t kSourceSortCap = 4000;

}  // namespace

// The one connection of a store, behind its mutex, with its cache of
// prepared statements.
class Connection {
public:
    Connection(DbHandle db, std::unique_ptr<BusyWait> busy_wait, CallerLock caller_lock)
        : caller_lock_(caller_lock), busy_wait_(std::move(busy_wait)), db_(std::move(db)) {
        // A file this connection cannot write is never swept, so it needs no lock.
        const char* file = sqlite3_db_filename(db_.get(), "main");
        if (file != nullptr && sqlite3_db_readonly(db_.get(), "main") == 0) sweep_lock_name_ = file;
    }

    // One whole operation: the caller's lock is let go of before the mutex
    // is taken and taken back after the mutex is released.
    template <class F>
    auto with(F&& operation) -> decltype(operation(std::declval<Connection&>())) {
        const CallerStepsAside aside(caller_lock_);
        return locked(std::forward<F>(operation));
    }

    // One step of an operation that has already let go of the caller's lock.
    template <class F>
    auto locked(F&& operation) -> decltype(operation(std::declval<Connection&>())) {
        return lock_.run([&] { return operation(*this); });
    }

    [[nodiscard]] sqlite3* db() const noexcept { return db_.get(); }
    [[nodiscard]] search::IndexState& search_index() noexcept { return search_index_; }
    [[nodiscard]] vectors::MemoryCopy& vector_copy() noexcept { return vector_copy_; }
    [[nodiscard]] const CallerLock& caller_lock() const noexcept { return caller_lock_; }
    [[nodiscard]] std::chrono::milliseconds busy_timeout() const noexcept { return busy_wait_->timeout; }
    // The database file whose sweep lock a sweep takes; empty for none.
    [[nodiscard]] const std::string& sweep_lock_name() const noexcept { return sweep_lock_name_; }

    // The sweep's share of the log's upkeep (shared_file.hpp); also when the
    // lock was abandoned, so that the commit hook never keeps a copier that
    // is gone.
    void set_log_upkeep(bool sweeping, LogCopier* copier) noexcept {
        const std::lock_guard<std::mutex> lock(lock_.mutex());
        busy_wait_->sweeping = sweeping;
        busy_wait_->log_copier = copier;
    }
    [[nodiscard]] int log_frames() {
        const std::lock_guard<std::mutex> lock(lock_.mutex());
        return busy_wait_->log_frames;
    }
    [[nodiscard]] BusyWait& busy_wait() noexcept { return *busy_wait_; }

    // One of the fixed statements above, prepared on first use.
    [[nodiscard]] Result<StatementLease> cached(std::string_view sql, Kind kind = Kind::Storage) {
        auto found = cache_.find(sql.data());
        if (found == cache_.end()) {
            auto prepared = Statement::prepare(db(), sql, kind);
            if (!prepared) return fail(std::move(prepared).error());
            found = cache_.emplace(sql.data(), std::move(prepared).value()).first;
        }
        return StatementLease(found->second);
    }

    // A memory query's statement, whose text carries its filter values.
    // Agents tend to repeat the same few queries, and preparing the join
    // costs more than running it for a small limit, so the most recently
    // used texts stay prepared.
    [[nodiscard]] Result<StatementLease> cached_query(std::string sql) {
        auto found = std::find_if(recent_queries_.begin(), recent_queries_.end(),
                                  [&](const RecentQuery& recent) { return recent.sql == sql; });
        if (found == recent_queries_.end()) {
            auto prepared = Statement::prepare(db(), sql, Kind::Query);
            if (!prepared) return fail(std::move(prepared).error());
            if (recent_queries_.size() == kRecentQueries) recent_queries_.pop_back();
            recent_queries_.push_front(RecentQuery{std::move(sql), std::move(prepared).value()});
        } else {
            recent_queries_.splice(recent_queries_.begin(), recent_queries_, found);
        }
        return StatementLease(recent_queries_.front().statement);
    }

private:
    struct RecentQuery {
        std::string sql;
        Statement statement;
    };
    static constexpr std::size_t kRecentQueries = 16;

    quenlith_core::store::OperationLock lock_;
    CallerLock caller_lock_;
    std::string sweep_lock_name_;
    std::unique_ptr<BusyWait> busy_wait_;  // outlives db_, whose busy handler uses it
    DbHandle db_;
    // Declared after db_ so that every statement is finalized before the close.
    std::unordered_map<const char*, Statement> cache_;
    std::list<RecentQuery> recent_queries_;  // most recently used first
    search::IndexState search_index_;
    vectors::MemoryCopy vector_copy_;
};

namespace {

RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// Steps a one-row statement and reads column 0 as a count within [0, max].
Result<std::uint64_t> read_count(Statement& statement, std::uint64_t max = std::numeric_limits<std::int64_t>::max(),
                                 Kind kind = Kind::Storage) {
    auto row = statement.step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return fail(RuntimeError::storage("query returned no rows"));
    auto value = column::unsigned_int(statement.get(), 0, max);
    if (!value) {
        return fail(kind == Kind::Query ? RuntimeError::query(std::move(value).error()) : storage(std::move(value).error()));
    }
    return value.value();
}

Result<std::uint64_t> count_events(sqlite3* db) {
    auto statement = Statement::prepare(db, kCountEvents, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    return read_count(*statement);
}

// What the sweep keeps of each memory between reading and writing.
struct Rescored {
    std::int64_t key;
    double old_salience;
    double salience;
    MemoryTier old_tier;
    MemoryTier tier;
    std::uint32_t tile;  // the slice it is written in, when nothing runs late
    std::uint32_t id_size;
    std::size_t id_at;           // the id as stored, in the sweep's text of ids
    const std::string* pin_row;  // the pin row as read (pins.hpp)
};

// Every memory the sweep read, and their ids as stored, one after another.
struct ReadMemories {
    std::vector<Rescored> memories;
    std::string ids;

    [[nodiscard]] std::string_view id(const Rescored& memory) const {
        return std::string_view(ids).substr(memory.id_at, memory.id_size);
    }
};

// A memory whose new salience and tier are bit for bit the stored ones (a
// second sweep within the same minute of age) is not written again.
bool unchanged(const Rescored& memory) {
    return std::bit_cast<std::uint64_t>(memory.salience) == std::bit_cast<std::uint64_t>(memory.old_salience) &&
           memory.tier == memory.old_tier;
}

// Memories per tile: about 50 ms of updates on a loaded 2-core machine.
constexpr std::size_t kTileMemories = 8'000;

// Old salience order, memories of equal salience by key: a total order even
// over infinities and NaN.
bool by_old_salience(const Rescored& a, const Rescored& b) {
    const auto order = std::strong_order(a.old_salience, b.old_salience);
    return order != 0 ? order < 0 : a.key < b.key;
}

// The write order. The table is in rowid order and both salience indexes in
// salience order, and where a memory lies in one says little about where it
// lies in the other; every page a slice changes is written to the log at its
// commit and copied again by the checkpoint after it. Slices in salience
// order each touch a table page per memory (about 590,000 page writes at 1M
// memories), slices in rowid order most index pages each. So the memories
// are cut into tiles, one slice each: bands of old salience, each band cut
// into runs of rowid. A tile changes only the table pages of its run and the
// index pages of its band (about a third of the page writes), and within a
// tile memories go by old salience so that index changes walk the band from
// one end to the other. A table page holds about 40 memories and a page of
// each index about 160, so runs are narrower than bands: about twice as many.
// The order is fixed by the stored values and keys alone, so a sweep that
// stops part-way has written a run from its start; memories of equal
// salience go by key.
void order_for_writing(std::vector<Rescored>& rescored) {
    std::sort(rescored.begin(), rescored.end(), by_old_salience);
    const std::size_t count = rescored.size();
    const std::size_t tiles = std::max<std::size_t>(1, (count + kTileMemories - 1) / kTileMemories);
    const auto bands = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(std::sqrt(tiles / 2.0))));
    const std::size_t runs = (tiles + bands - 1) / bands;
    const auto by_key = [](const Rescored& a, const Rescored& b) { return a.key < b.key; };
    std::uint32_t tile = 0;
    for (std::size_t band = 0; band < bands; ++band) {
        const auto band_first = rescored.begin() + static_cast<std::ptrdiff_t>(count * band / bands);
        const auto band_last = rescored.begin() + static_cast<std::ptrdiff_t>(count * (band + 1) / bands);
        std::sort(band_first, band_last, by_key);
        const auto size = static_cast<std::size_t>(band_last - band_first);
        for (std::size_t run = 0; run < runs; ++run, ++tile) {
            const auto first = band_first + static_cast<std::ptrdiff_t>(size * run / runs);
            const auto last = band_first + static_cast<std::ptrdiff_t>(size * (run + 1) / runs);
            std::sort(first, last, by_old_salience);
            std::for_each(first, last, [tile](Rescored& memory) { memory.tile = tile; });
        }
    }
}

// Runs one of the fixed statements that returns no rows.
template <class... Values>
Result<void> run_cached(Connection& conn, std::string_view sql, const Values&... values) {
    auto statement = conn.cached(sql);
    if (!statement) return fail(std::move(statement).error());
    auto bound = (*statement)->bind_all(values...);
    if (!bound) return bound;
    return (*statement)->run();
}

// Runs one of the fixed counting statements; the count must lie in [0, max].
template <class... Values>
Result<std::uint64_t> count_cached(Connection& conn, std::string_view sql, Kind kind, std::uint64_t max,
                                   const Values&... values) {
    auto statement = conn.cached(sql, kind);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(values...); !bound) return fail(std::move(bound).error());
    return read_count(**statement, max, kind);
}

// Opening never fails on the index: a file that cannot be written now
// (read-only, or busy past the timeout) is indexed by its first search.
void prepare_search_index(Connection& conn) {
    auto current = search::bring_file_index_up_to_date(conn.db());
    if (current && current.value()) conn.search_index().placement = search::Placement::File;
}

// Adds the event just inserted to the file's index, inside the record's
// transaction, when the index held every earlier event.
Result<void> index_recorded_event(Connection& conn, const quenlith_types::Event& event) {
    if (conn.search_index().placement != search::Placement::File) return {};
    const std::int64_t rowid = sqlite3_last_insert_rowid(conn.db());
    if (auto marked = run_cached(conn, kMarkIndexed, rowid); !marked) return marked;
    if (sqlite3_changes(conn.db()) != 1) return {};
    return run_cached(conn, kIndexEvent, rowid, event.content, event.source);
}

// The steps of `record` for one event, inside the caller's transaction.
// `vector`, when given, is stored beside the event (already admitted).
Result<double> store_event(Connection& conn, const quenlith_types::Event& event, const HeuristicScorer& scorer,
                           const RuntimePolicy& policy, const quenlith_vectors::Quantized* vector = nullptr) {
    const std::string id = event.id.to_hyphenated();
    const std::string timestamp = quenlith_types::format_rfc3339(event.timestamp);
    const std::string metadata = quenlith_types::write_json_compact(event.metadata);

    auto inserted = run_cached(conn, kInsertEvent, id, timestamp, event.source, to_text(event.kind), event.content,
                               metadata, to_text(event.importance));
    if (!inserted) return fail(std::move(inserted).error());
    const std::int64_t rowid = sqlite3_last_insert_rowid(conn.db());
    if (auto indexed = index_recorded_event(conn, event); !indexed) return fail(std::move(indexed).error());
    if (vector != nullptr) {
        if (auto written = vectors::write(conn.db(), rowid, *vector); !written) return fail(std::move(written).error());
    }

    auto count = count_cached(conn, kCountOccurrences, Kind::Storage, std::numeric_limits<std::uint32_t>::max(),
                              event.content, event.source);
    if (!count) return fail(std::move(count).error());
    const auto occurrence_count = static_cast<std::uint32_t>(count.value());
    const double salience = scorer.score(event, occurrence_count);
    const MemoryTier tier = policy.tier_for(salience);

    auto written = run_cached(conn, kInsertMemory, id, salience, to_text(tier), occurrence_count, timestamp);
    if (!written) return fail(std::move(written).error());

    if (event.overrides) {
        const std::string target = event.overrides->to_hyphenated();
        auto linked = run_cached(conn, kLinkOverride, id, target);
        if (!linked) return fail(std::move(linked).error());
        auto demoted = run_cached(conn, kDemoteTarget, target, quenlith_core::policy::kOverrideFactor);
        if (!demoted) return fail(std::move(demoted).error());
    }
    return salience;
}

// The keys (memory rowids) of one range, both ends included.
struct KeyRange {
    std::int64_t first;
    std::int64_t last;
};

// The first and last key of the memory table; none when it is empty.
Result<std::optional<KeyRange>> memory_keys(Connection& conn) {
    auto statement = conn.cached(kMemoryKeys);
    if (!statement) return fail(std::move(statement).error());
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    sqlite3_stmt* stmt = (*statement)->get();
    if (!row.value() || sqlite3_column_type(stmt, 0) == SQLITE_NULL) return std::optional<KeyRange>();
    return std::optional<KeyRange>(KeyRange{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)});
}

// A store whose keys span at least this many is read by two connections on
// two threads (the sweep's read is bound by the processor, and the writer
// and its copier do not run yet), in kReadRanges ranges of keys that each
// reader takes in turn as it comes free; smaller stores are read in one go.
constexpr std::uint64_t kTwoReaderKeys = 16'384;
constexpr std::uint64_t kReadRanges = 64;
// The second reader begins while the sweep holds the write lock. Past this
// wait for the lock, the sweep reads alone rather than add the whole busy
// wait before its first slice, which may wait that long again.
constexpr std::chrono::milliseconds kTwinLockWait{50};

std::uint64_t key_span(KeyRange keys) {
    return static_cast<std::uint64_t>(keys.last) - static_cast<std::uint64_t>(keys.first);
}

// `keys` cut into `count` ranges of about equal span, in key order.
std::vector<KeyRange> split_keys(KeyRange keys, std::uint64_t count) {
    const std::uint64_t span = key_span(keys);
    if (span < count) count = span + 1;
    const std::uint64_t step = span / count;
    // Unsigned, so that the sums wrap instead of overflowing.
    const auto start = [&](std::uint64_t index) { return static_cast<std::uint64_t>(keys.first) + step * index; };
    std::vector<KeyRange> ranges;
    ranges.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index) {
        const bool final = index + 1 == count;
        ranges.push_back(KeyRange{static_cast<std::int64_t>(start(index)),
                                  final ? keys.last : static_cast<std::int64_t>(start(index + 1) - 1)});
    }
    return ranges;
}

// What the sweep rescores each memory with.
struct Rescoring {
    const pins::PinBook& pins;
    const HeuristicScorer& scorer;
    const RuntimePolicy& policy;
};

// The live memories of one range of keys, read and rescored, with the tier
// moves counted; or how reading them failed.
struct RangeRead {
    std::vector<Rescored> memories;
    std::string ids;
    SweepResult moves;
    Result<void> outcome;
    std::exception_ptr thrown;  // given back on the sweep's own thread
};

Result<void> read_range(Statement& select, KeyRange range, const Rescoring& rescoring, RangeRead& into) {
    select.reset();
    if (auto bound = select.bind_all(range.first, range.last); !bound) return bound;
    for (;;) {
        auto stepped = select.step();
        if (!stepped) return fail(std::move(stepped).error());
        if (!stepped.value()) return {};
        sqlite3_stmt* stmt = select.get();
        auto view = read_row_view(stmt);
        if (!view) return fail(storage(std::move(view).error()));
        auto row = into_sweep_row(view.value());
        if (!row) return fail(std::move(row).error());
        const std::string_view id = view->id;
        const auto [salience, tier] =
            rescoring.pins.rescore(id, row->event, row->occurrence_count, rescoring.scorer, rescoring.policy);
        count_move(into.moves, row->tier, tier);
        const std::int64_t key = sqlite3_column_int64(stmt, 12);
        into.memories.push_back(Rescored{key, row->salience, salience, row->tier, tier, 0,
                                         static_cast<std::uint32_t>(id.size()), into.ids.size(),
                                         &rescoring.pins.row_text(id)});
        into.ids.append(id);
    }
}

// Reads ranges, each the next one that no reader has taken, until none is
// left or one has failed. A reader finishes the range it has taken, so every
// range before a failed one is read: the failure reported is the first in
// key order, as when one reader reads them all.
void read_ranges(Statement& select, const std::vector<KeyRange>& ranges, const Rescoring& rescoring,
                 std::atomic<std::size_t>& next, std::atomic<bool>& failed, std::vector<RangeRead>& reads) noexcept {
    while (!failed.load()) {
        const std::size_t index = next.fetch_add(1);
        if (index >= ranges.size()) break;
        RangeRead& read = reads[index];
        try {
            read.outcome = read_range(select, ranges[index], rescoring, read);
        } catch (...) {
            read.thrown = std::current_exception();
        }
        if (!read.outcome || read.thrown) failed.store(true);
    }
    select.reset();
}

// Every range's memories, in key order, with their moves added to `result`;
// the first failure in key order instead, if any.
Result<ReadMemories> gather(std::vector<RangeRead>& reads, SweepResult& result) {
    std::size_t total = 0;
    std::size_t id_bytes = 0;
    for (RangeRead& read : reads) {
        if (read.thrown) std::rethrow_exception(read.thrown);
        if (!read.outcome) return fail(std::move(read.outcome).error());
        total += read.memories.size();
        id_bytes += read.ids.size();
    }
    ReadMemories gathered;
    gathered.memories.reserve(total);
    gathered.ids.reserve(id_bytes);
    for (RangeRead& read : reads) {
        const std::size_t base = gathered.ids.size();
        for (Rescored& memory : read.memories) memory.id_at += base;
        gathered.memories.insert(gathered.memories.end(), read.memories.begin(), read.memories.end());
        gathered.ids.append(read.ids);
        result.promoted += read.moves.promoted;
        result.demoted += read.moves.demoted;
        result.forgotten += read.moves.forgotten;
        read.memories = {};
        read.ids = {};
    }
    return gathered;
}

// Reads and rescores every memory in `keys`: on `select` alone, or on it and
// on `twin` (which reads the same state) at once.
Result<ReadMemories> read_live_memories(Statement& select, SnapshotTwin* twin, KeyRange keys,
                                        const Rescoring& rescoring, SweepResult& result) {
    const std::vector<KeyRange> ranges = twin != nullptr ? split_keys(keys, kReadRanges) : std::vector{keys};
    std::vector<RangeRead> reads(ranges.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::optional<Statement> twin_select;
    if (twin != nullptr) {
        auto prepared = Statement::prepare(twin->db(), kSweepSelect, Kind::Storage);
        if (prepared) twin_select.emplace(std::move(prepared).value());
    }
    {
        std::optional<std::jthread> helper;
        try {
            if (twin_select) {
                helper.emplace([&] { read_ranges(*twin_select, ranges, rescoring, next, failed, reads); });
            }
        } catch (const std::system_error&) {  // no thread to be had: this one reads every range
        }
        read_ranges(select, ranges, rescoring, next, failed, reads);
    }
    return gather(reads, result);
}

// The sweep writes back one tile per slice, and a slice ends early once it
// has done kSliceWork (the commit comes on top); the first kMinSliceRows
// memories of a slice are written whatever the time, so a small store (one
// tile) is swept in one transaction, whole or not at all. The clock is read
// every kClockEvery memories. Between slices the sweep holds no lock for
// kBetweenSlices, so that a writer waiting for the write lock (it retries
// every millisecond) gets it.
using quenlith_core::pacing::kBetweenSlices;
using quenlith_core::pacing::kSliceWork;
constexpr std::size_t kMinSliceRows = 2000;
constexpr std::size_t kClockEvery = 256;

// One read transaction: every statement in it sees one state of the file.
class ReadTransaction {
public:
    [[nodiscard]] static Result<ReadTransaction> begin(sqlite3* db) {
        if (auto begun = execute(db, "BEGIN"); !begun) return fail(std::move(begun).error());
        return ReadTransaction(db);
    }
    ReadTransaction(ReadTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ~ReadTransaction() {
        if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    explicit ReadTransaction(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_;
};

// The connection's settings while a sweep writes (shared_file.hpp), set back
// when the sweep ends.
class SweepSettings {
public:
    explicit SweepSettings(Connection& conn) : conn_(conn) {
        set({kSweepPageCacheSetting, kSweepJournalSizeLimit});
    }
    ~SweepSettings() {
        try {
            set({kPageCacheSetting, kJournalSizeLimit});
        } catch (...) {  // an abandoned lock: the next operation reports it
        }
    }
    SweepSettings(const SweepSettings&) = delete;
    SweepSettings& operator=(const SweepSettings&) = delete;

private:
    void set(std::initializer_list<const char*> settings) {
        conn_.locked([&](Connection& conn) {
            for (const char* setting : settings) (void)execute(conn.db(), setting);
        });
    }
    Connection& conn_;
};

// While a sweep writes, its commits hand the log's pages to a copier thread
// (log_copier.hpp), and the sweep itself starts the log over whenever it has
// grown past its bound.
class SweepLogUpkeep {
public:
    explicit SweepLogUpkeep(Connection& conn) : conn_(conn) {
        bool in_log_mode = false;
        conn_.locked([&](Connection& locked) { in_log_mode = uses_write_ahead_log(locked.db()); });
        if (in_log_mode) copier_ = LogCopier::start(conn_.sweep_lock_name());
        conn_.set_log_upkeep(true, copier_.get());
    }
    ~SweepLogUpkeep() { conn_.set_log_upkeep(false, nullptr); }
    SweepLogUpkeep(const SweepLogUpkeep&) = delete;
    SweepLogUpkeep& operator=(const SweepLogUpkeep&) = delete;

    // Before a slice, holding no lock: once the log has grown past its bound,
    // waits for the copier to copy all of it, then starts it over (waiting
    // briefly for the readers of the moment, as every connection does).
    void make_room() {
        if (conn_.log_frames() < kSweepLogFrames) return;
        if (copier_) copier_->catch_up();
        conn_.locked([](Connection& locked) { restart_log(locked.db(), locked.busy_wait()); });
    }

private:
    Connection& conn_;
    std::unique_ptr<LogCopier> copier_;
};

// A memory whose write-back found it changed: at its key still (it changed
// since the sweep read it), or gone (deleted since), or under another key,
// when the file was rebuilt (VACUUM renumbers keys) since.
Result<void> check_still_at_key(Connection& conn, const ReadMemories& read, const Rescored& memory) {
    auto statement = conn.cached(kKeyOfMemory);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(read.id(memory)); !bound) return bound;
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value() || sqlite3_column_int64((*statement)->get(), 0) == memory.key) return {};
    return fail(storage("the file was rebuilt during the sweep; the memories written so far keep their new values"));
}

// Writes memories from `next` on until the end of its tile, the end of the
// slice's work or the last memory; `next` ends at the first memory not written.
Result<void> write_slice(Connection& conn, const ReadMemories& read, std::size_t& next, SweepResult& result) {
    const std::vector<Rescored>& rescored = read.memories;
    // Asked at every slice: the first pin of a file may come at any time.
    auto pin_table = pins::table_exists(conn.db());
    if (!pin_table) return fail(std::move(pin_table).error());
    const bool with_pins = pin_table.value();
    auto update = with_pins ? conn.cached(kSweepUpdate) : conn.cached(kSweepUpdateUnpinned);
    if (!update) return fail(std::move(update).error());
    const auto deadline = std::chrono::steady_clock::now() + kSliceWork;
    const std::uint32_t tile = next < rescored.size() ? rescored[next].tile : 0;
    for (std::size_t written = 0; next < rescored.size() && rescored[next].tile == tile; ++written) {
        if (written >= kMinSliceRows && written % kClockEvery == 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        const Rescored& memory = rescored[next];
        if (unchanged(memory)) {
            ++next;
            ++result.total_processed;
            continue;
        }
        (*update)->reset();
        auto done = (*update)->bind_all(memory.salience, to_text(memory.tier), memory.key, read.id(memory),
                                        memory.old_salience, to_text(memory.old_tier));
        if (done && with_pins) done = (*update)->bind_text(7, *memory.pin_row);
        if (done) done = (*update)->run();
        if (!done) return done;
        if (sqlite3_changes(conn.db()) == 0) {
            if (auto same = check_still_at_key(conn, read, memory); !same) return same;
            count_move(result, memory.old_tier, memory.tier, /*undo=*/true);
        }
        ++next;
        ++result.total_processed;
    }
    return {};
}

// The tier counts after the sweep, as one new row of the snapshot history,
// stamped with the store's clock.
Result<void> append_snapshot(Connection& conn, const quenlith_types::UtcDateTime& instant, const TierCounts& counts) {
    auto snapshot = conn.cached(kInsertSnapshot);
    if (!snapshot) return fail(std::move(snapshot).error());
    const std::string now = quenlith_types::format_rfc3339(instant);
    auto appended = (*snapshot)->bind_all(now, counts.hot, counts.warm, counts.cold, counts.forgotten);
    if (appended) appended = (*snapshot)->run();
    return appended;
}

}  // namespace

Result<TierCounts> count_tiers_inner(sqlite3* db) {
    auto statement = Statement::prepare(db, kCountTiers, Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return fail(storage("query returned no rows"));

    std::uint64_t values[5] = {};
    for (int index = 0; index < 5; ++index) {
        auto count = column::unsigned_int(statement->get(), index, std::numeric_limits<std::int64_t>::max());
        if (!count) return fail(storage(std::move(count).error()));
        values[index] = count.value();
    }
    const auto [total_events, hot, warm, cold, with_known_tier] = values;
    return TierCounts{total_events, hot, warm, cold, with_known_tier - hot - warm - cold};
}

SqliteRuntime::SqliteRuntime(HeuristicScorer scorer, RuntimePolicy policy, std::unique_ptr<Connection> conn)
    : scorer_(std::move(scorer)), policy_(policy), conn_(std::move(conn)) {}

SqliteRuntime::SqliteRuntime(SqliteRuntime&&) noexcept = default;
SqliteRuntime& SqliteRuntime::operator=(SqliteRuntime&&) noexcept = default;
SqliteRuntime::~SqliteRuntime() = default;

Result<SqliteRuntime> SqliteRuntime::open_with_policy(std::string_view path, RuntimePolicy policy,
                                                      OpenOptions options) {
    if (!options.replay_start) return open_with(path, policy, std::make_shared<const SystemClock>(), options);
    auto replay_clock = std::make_shared<quenlith_core::clock::ManualClock>(*options.replay_start);
    auto opened = open_with(path, policy, replay_clock, options);
    if (opened) opened->replay_clock_ = std::move(replay_clock);
    return opened;
}

Result<SqliteRuntime> SqliteRuntime::open_with(std::string_view path, RuntimePolicy policy, ClockHandle clock,
                                               OpenOptions options) {
    const auto nul = path.find('\0');
    if (nul != std::string_view::npos) {
        return fail(RuntimeError::storage("nul byte found in provided data at position: " + std::to_string(nul),
                                          Cause::InvalidArgument));
    }
    const std::string c_path(path);
    const CallerStepsAside aside(options.caller_lock);
    // Declared first: it outlives the connection, whose busy handler uses it.
    auto busy_wait = std::make_unique<BusyWait>(options.busy_timeout);
    auto opened = open_connection(c_path, kOpenFlags, *busy_wait);
    if (!opened) return fail(std::move(opened).error());
    DbHandle db = readable_connection(std::move(opened).value(), *busy_wait);
    if (auto configured = configure_connection(db.get()); !configured) return fail(std::move(configured).error());
    use_write_ahead_log(db.get(), *busy_wait);
    auto initialised = init_db(db.get());
    if (!initialised) return fail(std::move(initialised).error());
    if (auto plain = check_no_foreign_objects(db.get()); !plain) return fail(std::move(plain).error());
    upgrade_indexes(db.get());
    if (auto registered = search::register_functions(db.get()); !registered) return fail(std::move(registered).error());
    auto connection = std::make_unique<Connection>(std::move(db), std::move(busy_wait), options.caller_lock);
    prepare_search_index(*connection);
    return SqliteRuntime(HeuristicScorer(std::move(clock), policy), policy, std::move(connection));
}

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
        auto statement = conn.cached_query(std::move(sql).value());
        if (!statement) {
            // A salience that is not a number stands in the text as a name
            // SQLite cannot resolve ("no such column: NaN"): the caller's value.
            if (query.min_salience && !std::isfinite(*query.min_salience)) {
                return fail(std::move(statement).error().with_cause(Cause::InvalidArgument));
            }
            return fail(std::move(statement).error());
        }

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

Result<std::uint64_t> SqliteRuntime::count() const {
    return conn_->with([](Connection& conn) { return count_events(conn.db()); });
}

// The sweep reads every live memory from one state of the file (one read
// transaction, which in write-ahead-log mode holds nobody up), rescores it,
// and writes the new values back in slices: each slice is a transaction of
// about kSliceWork of writing, and between slices the sweep lets go of the
// write lock (and of the store's mutex), so that other connections' records
// interleave. The snapshot is appended once every memory is written (in the
// same transaction when there was only one slice), so a snapshot exists only
// for a sweep that wrote every memory. A sweep stopped part-way (killed, or
// failed) leaves its finished slices whole and rescored and every other
// memory as it was; rescoring depends only on the event and the time, so the
// next sweep completes the work. What others commit between the read and a
// slice (a pin, an unpin, an override) is kept: kSweepUpdate writes a memory
// back only while it is still what the sweep read.
Result<SweepResult> SqliteRuntime::sweep(const std::function<bool(const SweepResult&)>& before_commit,
                                         const std::function<bool()>& pause) const {
    const CallerStepsAside aside(conn_->caller_lock());
    auto lock = SweepLock::take(conn_->sweep_lock_name(), conn_->busy_timeout());
    if (!lock) return fail(std::move(lock).error());

    SweepResult result;
    ReadMemories rescored;
    std::optional<pins::PinBook> pin_book;
    auto read = conn_->locked([&](Connection& conn) -> Result<void> {
        if (sqlite3_db_readonly(conn.db(), "main") > 0) return fail(storage(sqlite3_errstr(SQLITE_READONLY)));
        std::optional<SnapshotTwin> twin;
        if (auto keys = memory_keys(conn); keys && keys.value() && key_span(*keys.value()) >= kTwoReaderKeys) {
            const auto wait = std::exchange(conn.busy_wait().cap, kTwinLockWait);
            twin = SnapshotTwin::open(conn.db(), conn.sweep_lock_name());
            conn.busy_wait().cap = wait;
        }
        auto snapshot = ReadTransaction::begin(conn.db());
        if (!snapshot) return fail(std::move(snapshot).error());
        if (twin && !twin->reads_as(conn.db())) twin.reset();
        auto loaded = pins::PinBook::load(conn.db());
        if (!loaded) return fail(std::move(loaded).error());
        pin_book = std::move(loaded).value();
        auto keys = memory_keys(conn);
        if (!keys) return fail(std::move(keys).error());
        if (!keys.value()) return {};
        auto select = conn.cached(kSweepSelect);
        if (!select) return fail(std::move(select).error());
        const Rescoring rescoring{*pin_book, scorer_, policy_};
        auto read_memories =
            read_live_memories(**select, twin ? &*twin : nullptr, *keys.value(), rescoring, result);
        if (!read_memories) return fail(std::move(read_memories).error());
        rescored = std::move(read_memories).value();
        return {};
    });
    if (!read) return fail(std::move(read).error());
    order_for_writing(rescored.memories);

    const SweepSettings settings(*conn_);
    SweepLogUpkeep upkeep(*conn_);
    std::size_t next = 0;
    const auto deliver = [&]() -> Result<void> {
        if (before_commit && !before_commit(result)) return fail(storage("the sweep's result could not be delivered"));
        return {};
    };
    for (std::size_t slice = 0;; ++slice) {
        if (pause && !pause()) return fail(storage("the sweep was stopped"));
        upkeep.make_room();
        auto finished = conn_->locked([&](Connection& conn) -> Result<bool> {
            auto transaction = Transaction::begin(conn.db());
            if (!transaction) return fail(std::move(transaction).error());
            if (auto written = write_slice(conn, rescored, next, result); !written) {
                return fail(std::move(written).error());
            }
            const bool done = next == rescored.memories.size();
            // A sweep of one slice is one transaction, snapshot included:
            // whole or not at all.
            if (done && slice == 0) {
                auto counts = count_tiers_inner(conn.db());
                if (!counts) return fail(std::move(counts).error());
                if (auto appended = append_snapshot(conn, scorer_.clock->now(), counts.value()); !appended) {
                    return fail(std::move(appended).error());
                }
                if (auto delivered = deliver(); !delivered) return fail(std::move(delivered).error());
            }
            if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
            return done;
        });
        if (!finished) return fail(std::move(finished).error());
        if (finished.value() && slice == 0) return result;
        if (finished.value()) break;
        std::this_thread::sleep_for(kBetweenSlices);
    }
    // After several slices, the tier counts are read outside the write lock
    // (counting a large store takes longer than a slice may hold it), and the
    // snapshot is appended in a short transaction of its own.
    auto appended = conn_->locked([&](Connection& conn) -> Result<void> {
        auto counts = [&]() -> Result<TierCounts> {
            auto snapshot = ReadTransaction::begin(conn.db());
            if (!snapshot) return fail(std::move(snapshot).error());
            return count_tiers_inner(conn.db());
        }();
        if (!counts) return fail(std::move(counts).error());
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        if (auto written = append_snapshot(conn, scorer_.clock->now(), counts.value()); !written) return written;
        if (auto delivered = deliver(); !delivered) return delivered;
        return transaction->commit();
    });
    if (!appended) return fail(std::move(appended).error());
    return result;
}

Result<TierCounts> SqliteRuntime::inspect() const {
    return conn_->with([](Connection& conn) { return count_tiers_inner(conn.db()); });
}

namespace {

// The newest `limit` snapshots, oldest first.
Result<std::vector<Snapshot>> read_snapshots(Connection& conn, std::uint64_t limit) {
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
        std::uint64_t* counts[] = {&snapshot.hot, &snapshot.warm, &snapshot.cold, &snapshot.forgotten};
        for (int i = 0; i < 4; ++i) {
            auto value = column::unsigned_int(stmt, i + 1, std::numeric_limits<std::int64_t>::max());
            if (!value) return fail(storage(std::move(value).error()));
            *counts[i] = value.value();
        }
        snapshots.push_back(std::move(snapshot));
    }
    std::reverse(snapshots.begin(), snapshots.end());
    return snapshots;
}

}  // namespace

Result<std::vector<Snapshot>> SqliteRuntime::get_snapshots(std::uint64_t limit) const {
    if (auto fits = check_limit(limit, Kind::Storage); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) { return read_snapshots(conn, limit); });
}

Result<std::vector<double>> SqliteRuntime::get_salience_distribution() const {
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

// ---------------------------------------------------------------------------
// search

namespace {

using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;

// What a search knows of a candidate before it is chosen.
struct Candidate {
    std::int64_t rowid = 0;
    std::string id;
    double salience = 0.0;
    double relevance = 0.0;
    double score = 0.0;
    std::optional<double> similarity;
    quenlith_types::SearchRanking ranking = quenlith_types::SearchRanking::Words;
};

// What a search by meaning knows of a candidate besides its words: the
// query's ideal relevance and the memory's closeness to the question.
struct Closeness {
    double ideal = 0.0;
    std::optional<double> cosine;
};

// The final order: score, then salience, then id, so that equal scores
// always come back in the same order.
bool ranks_before(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.salience != b.salience) return a.salience > b.salience;
    return a.id < b.id;
}

using CandidateCollector = quenlith_core::ranking::BestCandidates<Candidate, ranks_before>;

// Whether a stored timestamp lies in the query's window. Stored timestamps
// are UTC texts of one shape, so they order as texts do.
bool within_window(const SearchQuery& query, const quenlith_types::Expected<std::string, std::string>& timestamp) {
    if (!query.since && !query.until) return true;
    if (!timestamp) return false;
    const std::string_view text = timestamp.value();
    if (query.since && text < std::string_view(*query.since)) return false;
    if (query.until && !(text < std::string_view(*query.until))) return false;
    return true;
}

// Reads the candidate at `rowid` and offers it when it passes the filter.
// An event without a memory is no candidate.
// With `closeness`, the memory is ranked by the fused relevance of ranking.hpp.
Result<void> weigh_candidate(Connection& conn, const SearchQuery& query, const RuntimePolicy& policy,
                             std::int64_t rowid, double relevance, CandidateCollector& collector,
                             const Closeness* closeness = nullptr) {
    auto statement = conn.cached(kSearchCandidate);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(rowid); !bound) return bound;
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return {};
    sqlite3_stmt* stmt = (*statement)->get();
    auto id = column::text(stmt, 0);
    auto source = column::text(stmt, 1);
    auto content = column::text(stmt, 2);
    auto salience = column::real(stmt, 3);
    auto tier_text = column::text(stmt, 4);
    if (!id || !source || !content || !salience || !tier_text) {
        return fail(RuntimeError::search("unreadable memory at event rowid " + std::to_string(rowid)));
    }
    auto tier = quenlith_types::parse_memory_tier(tier_text.value());
    if (!tier) return fail(RuntimeError::search(std::move(tier).error()));
    const bool overridden = column::flag(stmt, 5);

    if (*tier == MemoryTier::Forgotten && !query.include_forgotten) return {};
    if (overridden && !query.include_overridden) return {};
    if (query.source && source.value() != *query.source) return {};
    if (query.tier && *tier != *query.tier) return {};
    if (query.min_salience && !(salience.value() >= *query.min_salience)) return {};
    if (!within_window(query, column::text(stmt, 6))) return {};
    if (!query.metadata.empty()) {
        auto text = column::text_view(stmt, 7);
        if (!text) return fail(RuntimeError::search("unreadable metadata at event rowid " + std::to_string(rowid)));
        auto metadata = quenlith_types::read_json_value(text.value());
        if (!metadata) {
            return fail(RuntimeError::search("unreadable metadata at event rowid " + std::to_string(rowid) + ": " +
                                             metadata.error()));
        }
        if (!quenlith_core::metadata::matches(metadata.value(), query.metadata)) return {};
    }
    if (closeness == nullptr) {
        const double score = quenlith_core::ranking::search_score(relevance, salience.value(), policy);
        collector.offer(Candidate{rowid, std::move(id).value(), salience.value(), relevance, score, {}, {}}, source.value(),
                        content.value());
        return {};
    }
    using quenlith_types::SearchRanking;
    const double* cosine = closeness->cosine ? &*closeness->cosine : nullptr;
    const double fused = quenlith_core::ranking::fused_relevance(relevance, closeness->ideal, cosine);
    if (!(fused > 0.0)) return {};  // neither a word nor any closeness: no match
    const SearchRanking ranking = cosine == nullptr ? SearchRanking::Words
                                  : relevance > 0.0 ? SearchRanking::Hybrid
                                                    : SearchRanking::Meaning;
    collector.offer(Candidate{rowid, std::move(id).value(), salience.value(), relevance,
                              quenlith_core::ranking::search_score(fused, salience.value(), policy), closeness->cosine,
                              ranking},
                    source.value(), content.value());
    return {};
}

// A result's memory, and whether its event overrides another.
Result<std::pair<quenlith_types::ScoredMemory, bool>> read_result(Connection& conn, std::int64_t rowid) {
    auto statement = conn.cached(kSearchResult);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(rowid); !bound) return fail(std::move(bound).error());
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    if (!row.value()) return fail(RuntimeError::search("a memory vanished during the search"));
    auto raw = read_raw_row((*statement)->get());
    if (!raw) return fail(RuntimeError::search(std::move(raw).error()));
    auto memory = std::move(raw).value().into_scored_memory();
    if (!memory) return fail(std::move(memory).error());
    return std::pair(std::move(memory).value(), column::flag((*statement)->get(), 12));
}

// The ids of the events that override `id`, oldest first (by their
// timestamps, then by the order they were recorded in).
Result<std::vector<quenlith_types::Uuid>> read_overridden_by(Connection& conn, const std::string& id) {
    struct Correction {
        quenlith_types::Uuid id;
        quenlith_types::UtcDateTime timestamp;
        std::int64_t rowid;
    };
    auto statement = conn.cached(kOverriddenBy);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(id); !bound) return fail(std::move(bound).error());
    std::vector<Correction> corrections;
    for (;;) {
        auto row = (*statement)->step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) break;
        sqlite3_stmt* stmt = (*statement)->get();
        auto source_id = column::text(stmt, 0);
        auto timestamp = column::text(stmt, 1);
        if (!source_id || !timestamp) continue;  // a link another program wrote badly names nothing readable
        auto parsed_id = quenlith_types::parse_uuid(source_id.value());
        auto parsed_time = quenlith_types::parse_rfc3339(timestamp.value(), quenlith_types::YearForm::FourDigitsOrSigned);
        if (!parsed_id || !parsed_time) continue;
        corrections.push_back(Correction{parsed_id.value(), parsed_time.value(), sqlite3_column_int64(stmt, 2)});
    }
    std::sort(corrections.begin(), corrections.end(), [](const Correction& a, const Correction& b) {
        if (a.timestamp.seconds != b.timestamp.seconds) return a.timestamp.seconds < b.timestamp.seconds;
        if (a.timestamp.nanos != b.timestamp.nanos) return a.timestamp.nanos < b.timestamp.nanos;
        return a.rowid < b.rowid;
    });
    std::vector<quenlith_types::Uuid> ids;
    ids.reserve(corrections.size());
    for (const Correction& correction : corrections) ids.push_back(correction.id);
    return ids;
}

Result<std::vector<SearchHit>> read_hits(Connection& conn, std::vector<Candidate> chosen) {
    std::vector<SearchHit> hits;
    for (const Candidate& candidate : chosen) {
        auto memory = read_result(conn, candidate.rowid);
        if (!memory) return fail(std::move(memory).error());
        auto corrections = read_overridden_by(conn, candidate.id);
        if (!corrections) return fail(std::move(corrections).error());
        hits.push_back(SearchHit{std::move(memory->first), std::move(corrections).value(), candidate.relevance,
                                 candidate.score, candidate.similarity, candidate.ranking, memory->second, {}, std::nullopt});
    }
    return hits;
}

// The best word matches for a fusion, with the query's ideal relevance.
std::string fusion_candidates_sql(search::Placement placement) {
    const std::string table(search::table_for(placement));
    const std::string bare(search::bare_table_for(placement));
    const std::string function(search::kRelevanceFunction);
    return "SELECT rowid, " + function + "(" + bare + ") AS relevance, " + function + "(" + bare + ", 1) FROM " +
           table + " WHERE " + bare + " MATCH ?1 ORDER BY relevance DESC, rowid DESC LIMIT ?2";
}

std::string candidates_sql(search::Placement placement) {
    const std::string table(search::table_for(placement));
    const std::string bare(search::bare_table_for(placement));
    return "SELECT rowid, " + std::string(search::kRelevanceFunction) + "(" + bare + ") AS relevance FROM " + table +
           " WHERE " + bare + " MATCH ?1 ORDER BY relevance DESC, rowid DESC";
}

}  // namespace

Result<std::vector<SearchHit>> SqliteRuntime::search(const SearchQuery& query) const {
    if (auto fits = check_limit(query.limit, Kind::Search); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) -> Result<std::vector<SearchHit>> {
        auto words = search::query_words(conn.db(), query.text);
        if (!words) return fail(std::move(words).error());
        if (words->empty()) {
            return fail(RuntimeError::search("the text has no words to search for, only spaces or punctuation",
                                             Cause::InvalidArgument));
        }
        if (query.limit == 0) return std::vector<SearchHit>();
        if (auto current = search::make_current(conn.db(), conn.search_index()); !current) {
            return fail(std::move(current).error());
        }

        auto candidates = conn.cached_query(candidates_sql(conn.search_index().placement));
        if (!candidates) return fail(std::move(candidates).error());
        if (auto bound = (*candidates)->bind_all(search::match_expression(words.value())); !bound) {
            return fail(std::move(bound).error());
        }
        CandidateCollector collector(query.distinct, query.limit);
        for (;;) {
            auto row = (*candidates)->step();
            if (!row) return fail(std::move(row).error());
            if (!row.value()) break;
            const double relevance = sqlite3_column_double((*candidates)->get(), 1);
            if (collector.settled(relevance)) break;
            const std::int64_t rowid = sqlite3_column_int64((*candidates)->get(), 0);
            if (auto weighed = weigh_candidate(conn, query, policy_, rowid, relevance, collector); !weighed) {
                return fail(std::move(weighed).error());
            }
        }

        return read_hits(conn, std::move(collector).best());
    });
}

Result<std::uint64_t> SqliteRuntime::reindex() const {
    return conn_->with([](Connection& conn) { return search::rebuild(conn.db(), conn.search_index()); });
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
    if (restored.pinned) return pins::pin_as_is(conn.db(), id, restored.tier, restored.salience);
    return {};
}

}  // namespace

Result<std::vector<double>> SqliteRuntime::record_many(std::span<const quenlith_types::Event> events,
                                                       BatchFailure& failure) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<double>> {
        failure.index = 0;
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        std::vector<double> saliences;
        saliences.reserve(events.size());
        for (std::size_t index = 0; index < events.size(); ++index) {
            failure.index = index;
            auto stored = store_event(conn, events[index], scorer_, policy_);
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
    if (auto fits = check_limit(query.filter.limit.value_or(0), Kind::Query); !fits) {
        return fail(std::move(fits).error());
    }
    return conn_->with([&](Connection& conn) { return lookups::read_page(conn.db(), query); });
}

Result<Contents> SqliteRuntime::read_all() const {
    return conn_->with([&](Connection& conn) -> Result<Contents> {
        auto transaction = Transaction::read(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        Contents contents;
        auto memories = lookups::read_every_memory(conn.db());
        if (!memories) return fail(std::move(memories).error());
        contents.memories = std::move(memories).value();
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
        outcome.snapshots_skipped = snapshots.size() - to_append.size();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return outcome;
    });
}

Result<std::optional<std::string>> SqliteRuntime::recorded_policy() const {
    return conn_->with([](Connection& conn) { return lookups::recorded_policy(conn.db()); });
}

Result<void> SqliteRuntime::note_policy(std::string_view name, bool chosen) const {
    return conn_->with([&](Connection& conn) { return lookups::note_policy(conn.db(), name, chosen); });
}

// ---------------------------------------------------------------------------
// search by meaning

namespace {

using quenlith_core::store::Embedding;
using quenlith_core::store::EmbeddingModel;
using quenlith_core::store::EventVector;
using quenlith_core::store::UnembeddedEvent;

// A search by meaning weighs this many candidates per result from each side
// (the best word matches and the closest vectors), at least kMinFusionPool,
// then fuses, filters and keeps the best.
constexpr std::uint64_t kFusionPoolPerResult = 10;
constexpr std::uint64_t kMinFusionPool = 100;
// The closest vectors are taken this many times over the pool, since the
// filters (forgotten, overridden, source, tier) may pass only some of them.
constexpr std::uint64_t kVectorOversampling = 4;

constexpr std::string_view kEventRowid = "SELECT rowid FROM events WHERE id = ?1";
constexpr std::string_view kMissingVectors =
    "SELECT e.id, e.content FROM events e\n"
    "                 WHERE e.rowid > ?2\n"
    "                   AND NOT EXISTS (SELECT 1 FROM main.memory_vectors v WHERE v.event_rowid = e.rowid)\n"
    "                 ORDER BY e.rowid LIMIT ?1";
constexpr std::string_view kEventsAfter =
    "SELECT e.id, e.content FROM events e WHERE e.rowid > ?2 ORDER BY e.rowid LIMIT ?1";

// The rowid of the event `id`; 0 when no event has it.
Result<std::int64_t> event_rowid(Connection& conn, const std::string& id) {
    auto statement = conn.cached(kEventRowid);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = (*statement)->bind_all(id); !bound) return fail(std::move(bound).error());
    auto row = (*statement)->step();
    if (!row) return fail(std::move(row).error());
    return row.value() ? sqlite3_column_int64((*statement)->get(), 0) : std::int64_t{0};
}

// The question against the file's model: nothing when the file holds no
// vectors (every memory then ranks by its words).
Result<std::optional<quenlith_vectors::Quantized>> question_vector(Connection& conn, const Embedding& question) {
    if (auto refused = quenlith_vectors::unusable(question.values)) {
        return fail(storage("the question's vector: " + std::move(*refused)));
    }
    auto model = vectors::read_model(conn.db());
    if (!model) return fail(std::move(model).error());
    if (!model.value()) return std::optional<quenlith_vectors::Quantized>();
    const EmbeddingModel& recorded = *model.value();
    if (recorded.name != question.model || recorded.dimension != question.values.size()) {
        return fail(storage(vectors::mismatch_message(recorded, question.model, question.values.size())));
    }
    return std::optional<quenlith_vectors::Quantized>(quenlith_vectors::quantize(question.values));
}

}  // namespace

Result<double> SqliteRuntime::record_with_vector(const quenlith_types::Event& event, const Embedding& vector) const {
    return conn_->with([&](Connection& conn) -> Result<double> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        auto admitted = vectors::admit(conn.db(), vector.model, vector.values);
        if (!admitted) return fail(std::move(admitted).error());
        auto salience = store_event(conn, event, scorer_, policy_, &admitted.value());
        if (!salience) return salience;
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return salience;
    });
}

Result<std::vector<double>> SqliteRuntime::record_many_with_vectors(std::span<const quenlith_types::Event> events,
                                                                    std::string_view model,
                                                                    std::span<const std::vector<float>> vectors,
                                                                    BatchFailure& failure) const {
    failure.index = 0;
    if (vectors.size() != events.size()) {
        return fail(storage(std::to_string(vectors.size()) + " vectors for " + std::to_string(events.size()) +
                            " events"));
    }
    return conn_->with([&](Connection& conn) -> Result<std::vector<double>> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        std::vector<double> saliences;
        saliences.reserve(events.size());
        for (std::size_t index = 0; index < events.size(); ++index) {
            failure.index = index;
            auto admitted = vectors::admit(conn.db(), model, vectors[index]);
            if (!admitted) return fail(std::move(admitted).error());
            auto stored = store_event(conn, events[index], scorer_, policy_, &admitted.value());
            if (!stored) return fail(std::move(stored).error());
            saliences.push_back(stored.value());
        }
        failure.index = events.size();
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return saliences;
    });
}

Result<std::vector<SearchHit>> SqliteRuntime::search_with_vector(const SearchQuery& query,
                                                                 const Embedding& question) const {
    if (auto fits = check_limit(query.limit, Kind::Search); !fits) return fail(std::move(fits).error());
    return conn_->with([&](Connection& conn) -> Result<std::vector<SearchHit>> {
        auto words = search::query_words(conn.db(), query.text);
        if (!words) return fail(std::move(words).error());
        if (words->empty()) {
            return fail(RuntimeError::search("the text has no words to search for, only spaces or punctuation",
                                             Cause::InvalidArgument));
        }
        if (query.limit == 0) return std::vector<SearchHit>();
        auto asked = question_vector(conn, question);
        if (!asked) return fail(std::move(asked).error());
        if (auto current = search::make_current(conn.db(), conn.search_index()); !current) {
            return fail(std::move(current).error());
        }
        const std::uint64_t pool =
            std::max(kMinFusionPool, std::min<std::uint64_t>(query.limit, 1U << 20) * kFusionPoolPerResult);

        // The best word matches: rowid -> relevance, in rowid order so that
        // equal scores are weighed in one order every time.
        std::map<std::int64_t, double> by_words;
        double ideal = 0.0;
        auto candidates = conn.cached_query(fusion_candidates_sql(conn.search_index().placement));
        if (!candidates) return fail(std::move(candidates).error());
        if (auto bound = (*candidates)->bind_all(search::match_expression(words.value()), pool); !bound) {
            return fail(std::move(bound).error());
        }
        for (;;) {
            auto row = (*candidates)->step();
            if (!row) return fail(std::move(row).error());
            if (!row.value()) break;
            sqlite3_stmt* stmt = (*candidates)->get();
            ideal = sqlite3_column_double(stmt, 2);
            by_words.emplace(sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1));
        }
        (*candidates)->reset();

        CandidateCollector collector(query.distinct, query.limit);
        if (!asked.value()) {
            const Closeness none{ideal, std::nullopt};
            for (const auto& [rowid, relevance] : by_words) {
                if (auto weighed = weigh_candidate(conn, query, policy_, rowid, relevance, collector, &none); !weighed) {
                    return fail(std::move(weighed).error());
                }
            }
            return read_hits(conn, std::move(collector).best());
        }

        const quenlith_vectors::Quantized& vector = *asked.value();
        if (auto refreshed = vectors::refresh(conn.db(), conn.vector_copy()); !refreshed) {
            return fail(std::move(refreshed).error());
        }
        const quenlith_vectors::VectorSet& set = conn.vector_copy().set;
        // Every word match is weighed with its closeness...
        for (const auto& [rowid, relevance] : by_words) {
            const std::optional<float> cosine = set.similarity_of(rowid, vector);
            const Closeness closeness{ideal, cosine ? std::optional<double>(*cosine) : std::nullopt};
            if (auto weighed = weigh_candidate(conn, query, policy_, rowid, relevance, collector, &closeness);
                !weighed) {
                return fail(std::move(weighed).error());
            }
        }
        // ...then the closest vectors without a word of the question, until
        // `pool` of them have passed the filters.
        const auto matches = set.top_k(vector, static_cast<std::size_t>(pool * kVectorOversampling));
        std::uint64_t weighed_by_meaning = 0;
        for (const quenlith_vectors::Match& match : matches) {
            if (weighed_by_meaning >= pool) break;
            if (by_words.contains(match.key)) continue;
            const std::uint64_t before = collector.offered();
            const Closeness closeness{ideal, static_cast<double>(match.similarity)};
            if (auto weighed = weigh_candidate(conn, query, policy_, match.key, 0.0, collector, &closeness); !weighed) {
                return fail(std::move(weighed).error());
            }
            weighed_by_meaning += collector.offered() - before;
        }
        return read_hits(conn, std::move(collector).best());
    });
}

Result<std::optional<EmbeddingModel>> SqliteRuntime::embedding_model() const {
    return conn_->with([](Connection& conn) { return vectors::read_model(conn.db()); });
}

Result<std::uint64_t> SqliteRuntime::vector_count() const {
    return conn_->with([](Connection& conn) { return vectors::count(conn.db()); });
}

Result<std::uint64_t> SqliteRuntime::drop_vectors() const {
    return conn_->with([](Connection& conn) -> Result<std::uint64_t> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        auto dropped = vectors::drop_all(conn.db());
        if (!dropped) return dropped;
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        conn.vector_copy() = vectors::MemoryCopy{};
        return dropped;
    });
}

Result<std::vector<UnembeddedEvent>> SqliteRuntime::missing_vectors(
    std::uint64_t limit, const std::optional<quenlith_types::Uuid>& after) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<UnembeddedEvent>> {
        std::vector<UnembeddedEvent> missing;
        if (limit == 0) return missing;
        std::int64_t start = 0;
        if (after) {
            auto rowid = event_rowid(conn, after->to_hyphenated());
            if (!rowid) return fail(std::move(rowid).error());
            start = rowid.value();
        }
        auto present = vectors::table_exists(conn.db());
        if (!present) return fail(std::move(present).error());
        auto statement = Statement::prepare(conn.db(), present.value() ? kMissingVectors : kEventsAfter, Kind::Storage);
        if (!statement) return fail(std::move(statement).error());
        const std::uint64_t capped = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
        if (auto bound = statement->bind_all(capped, start); !bound) return fail(std::move(bound).error());
        for (;;) {
            auto row = statement->step();
            if (!row) return fail(std::move(row).error());
            if (!row.value()) break;
            auto id = column::text(statement->get(), 0);
            auto content = column::text(statement->get(), 1);
            if (!id || !content) return fail(storage("an unreadable event among those without a vector"));
            auto parsed = quenlith_types::parse_uuid(id.value());
            if (!parsed) return fail(storage("an event with an unreadable id: " + id.value()));
            missing.push_back(UnembeddedEvent{parsed.value(), std::move(content).value()});
        }
        return missing;
    });
}

Result<std::uint64_t> SqliteRuntime::store_vectors(std::string_view model, std::span<const EventVector> given) const {
    return conn_->with([&](Connection& conn) -> Result<std::uint64_t> {
        auto transaction = Transaction::begin(conn.db());
        if (!transaction) return fail(std::move(transaction).error());
        auto highest = vectors::highest(conn.db());
        if (!highest) return fail(std::move(highest).error());
        std::uint64_t stored = 0;
        bool older = false;
        for (const EventVector& vector : given) {
            auto rowid = event_rowid(conn, vector.id.to_hyphenated());
            if (!rowid) return fail(std::move(rowid).error());
            if (rowid.value() == 0) continue;
            older = older || rowid.value() <= highest.value();
            auto admitted = vectors::admit(conn.db(), model, vector.values);
            if (!admitted) return fail(std::move(admitted).error());
            if (auto written = vectors::write(conn.db(), rowid.value(), admitted.value()); !written) {
                return fail(std::move(written).error());
            }
            ++stored;
        }
        // Vectors of events below the highest that had one: every copy in
        // memory loads anew. Those above it are read as new ones are.
        if (older) {
            if (auto moved = vectors::next_generation(conn.db()); !moved) return fail(std::move(moved).error());
        }
        if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
        return stored;
    });
}

// ---------------------------------------------------------------------------
// forgetting on request (erasure.hpp)

namespace {

// A private in-memory copy of the index (kept while the file could not be
// written) still holds what was just deleted or replaced: it is dropped,
// and the next search finds the file's index or makes a new copy.
Result<void> forget_private_index(Connection& conn) {
    if (conn.search_index().placement != search::Placement::Memory) return {};
    conn.search_index() = search::IndexState{};
    return execute(conn.db(), "DROP TABLE IF EXISTS temp.memory_search_copy");
}

}  // namespace

Result<std::vector<quenlith_types::Uuid>> SqliteRuntime::erase(std::span<const quenlith_types::Uuid> ids) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<quenlith_types::Uuid>> {
        auto erased = erasure::erase(conn.db(), ids);
        if (!erased) return erased;
        if (auto dropped = forget_private_index(conn); !dropped) return fail(std::move(dropped).error());
        return erased;
    });
}

Result<bool> SqliteRuntime::redact(const quenlith_types::Uuid& id, std::string_view replacement) const {
    return conn_->with([&](Connection& conn) -> Result<bool> {
        auto replaced = erasure::redact(conn.db(), id, replacement);
        if (!replaced) return replaced;
        if (auto dropped = forget_private_index(conn); !dropped) return fail(std::move(dropped).error());
        return replaced;
    });
}

Result<quenlith_core::store::PurgeSlice> SqliteRuntime::purge_candidates(const quenlith_core::store::PurgeFilter& filter,
                                                                         std::optional<std::int64_t> after,
                                                                         std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return erasure::purge_candidates(conn.db(), filter, after, limit); });
}

Result<void> SqliteRuntime::scrub() const {
    auto plan = conn_->with([](Connection& conn) { return erasure::begin_scrub(conn.db()); });
    if (!plan) return fail(std::move(plan).error());
    // Between steps the connection is free for this runtime's other callers
    // and the write lock for other processes, as between a sweep's slices.
    while (plan->has_value()) {
        std::this_thread::sleep_for(kBetweenSlices);
        auto done = conn_->with([&](Connection& conn) { return erasure::scrub_step(conn.db(), **plan, kSliceWork); });
        if (!done) return fail(std::move(done).error());
        if (done.value()) break;
    }
    // Best effort: a reader that holds the log is no failure of this call.
    conn_->with([](Connection& conn) { (void)truncate_log(conn.db(), conn.busy_wait()); });
    return {};
}

}  // namespace quenlith_sqlite::runtime
