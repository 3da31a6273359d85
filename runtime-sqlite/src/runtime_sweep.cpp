// SqliteRuntime: the sweep, which rescores every live memory and writes it back in slices, and the
// tier counts it appends to the snapshot history.
#include "runtime_connection.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <compare>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "log_copier.hpp"
#include "pacing.hpp"
#include "pins.hpp"
#include "row.hpp"
#include "snapshot_twin.hpp"
#include "sweep_lock.hpp"

namespace quenlith_sqlite::runtime {

namespace {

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

}  // namespace quenlith_sqlite::runtime
