#pragma once
// The store interface: every operation the binding needs from a backend,
// with the values they take and return. The binding holds one Store and
// never learns which backend it is; each backend (a SQLite file, a
// PostgreSQL database) implements all of it with the same results.
//
// The contract. A backend implements the 41 virtual operations below, in
// seven groups by what they touch:
//   rows (14)        query, query_page, read_all, count, get, lineage,
//                    inspect, get_snapshots, get_salience_distribution,
//                    recorded_policy, live_saliences, live_scoring_inputs,
//                    sources, count_copies
//   writes (6)       record, record_many, pin, unpin, restore, note_policy
//   sweep slices (3) sweep, forgotten_memories, revive
//   search (2)       search (word candidates, weighed and collected), reindex
//   vectors (8)      record_with_vector, record_many_with_vectors,
//                    search_with_vector, embedding_model, vector_count,
//                    drop_vectors, missing_vectors, store_vectors
//   erasure (4)      erase, redact, purge_candidates, scrub
//   setup (4)        policy, now, replaying, replay_to
// A backend without vectors keeps the vector group's defaults (kNoVectors).
//
// What a backend does NOT decide, and calls instead (each written once, in
// runtime-core): a memory's salience and tier (salience.hpp, policy.hpp:
// HeuristicScorer, tier_for, kOverrideFactor); pins and what a sweep does
// to a pinned or unpinned memory (pin_rules.hpp); the sweep's move counts
// (count_move, below); the limits and their messages (limit_rule.hpp); the
// word search's score, how many candidates it weighs and the collector that
// keeps the best and one per (source, content) (ranking.hpp, candidates.hpp);
// the search filters and what each means (search_filter.hpp: a backend
// tests its candidates with `keeps` or translates `terms` into its own
// language, as the PostgreSQL store writes them as SQL); the fusion of
// words and meaning (fused_search.hpp); metadata matches (metadata.hpp);
// which vectors a store admits, the recorded model's settings and the
// refusals' words (vector_admission.hpp); which snapshots a restore appends
// (history.hpp). The runtime around the store (search_pipeline.hpp,
// rescore.hpp, overview.hpp, forget.hpp) builds answers from the
// operations above and is never re-implemented by a backend.
//
// Still wide: `sweep`, `search` and `search_with_vector` each own their
// loop (read a slice or the candidates, call the rules above, write or
// collect), because the loop is where each backend's transactions and
// batching differ; narrowing them to "fetch a slice" / "fetch candidates"
// primitives is the next step. The clock (`now`, `replaying`, `replay_to`)
// stays on the seam for now: each store's scorer reads it and its sweep
// stamps snapshots with it, and the binding moves the replay clock through
// the store; taking it out changes every backend's construction and the
// binding together.
//
// Thread safety: a store may be shared between threads; each backend
// serialises its own operations.
//
// Errors: every operation returns its value or a RuntimeError. Only internal
// faults (quenlith_types::InternalFault) and std::bad_alloc are thrown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "policy.hpp"
#include "quenlith_types.hpp"

namespace quenlith_core::store {

using error::Result;

struct SweepResult {
    std::uint64_t total_processed = 0;
    std::uint64_t promoted = 0;
    std::uint64_t demoted = 0;
    std::uint64_t forgotten = 0;
};

// Counts a memory's move from one tier to another in `result` (nothing when
// it stays); `undo` takes back a move counted earlier that was not written.
void count_move(SweepResult& result, quenlith_types::MemoryTier from, quenlith_types::MemoryTier to,
                bool undo = false) noexcept;

struct TierCounts {
    std::uint64_t total_events = 0;
    std::uint64_t hot = 0;
    std::uint64_t warm = 0;
    std::uint64_t cold = 0;
    std::uint64_t forgotten = 0;
};

struct Snapshot {
    std::string timestamp;  // as stored, not parsed
    std::uint64_t hot = 0;
    std::uint64_t warm = 0;
    std::uint64_t cold = 0;
    std::uint64_t forgotten = 0;
};

// A lock of the caller's own that the store lets go of while it works or
// waits, so that the caller's other threads run meanwhile (the Python binding
// names the interpreter lock here). `release` runs on the calling thread
// before an operation takes the store's mutex or starts to wait, `reacquire`
// on the same thread once it has let go of the mutex; they come in pairs and
// never nest. A caller that takes its lock back inside the operation (the
// sweep's `before_commit`) does so while the store's mutex is held; nothing
// the store does waits for the caller's lock, so that order cannot deadlock
// as long as no thread waits for the store's mutex while holding the
// caller's lock.
struct CallerLock {
    void (*release)() noexcept = nullptr;
    void (*reacquire)() noexcept = nullptr;
};

// The caller's lock, let go of for as long as this lives.
class CallerStepsAside {
public:
    explicit CallerStepsAside(const CallerLock& lock) noexcept : lock_(lock) {
        if (lock_.release) lock_.release();
    }
    ~CallerStepsAside() {
        if (lock_.reacquire) lock_.reacquire();
    }
    CallerStepsAside(const CallerStepsAside&) = delete;
    CallerStepsAside& operator=(const CallerStepsAside&) = delete;

private:
    const CallerLock& lock_;
};

// The mutex of a store's connection, one operation at a time. An operation
// that leaves by an exception other than std::bad_alloc may have left the
// connection in an undefined state, so the lock counts as abandoned from then
// on. (std::bad_alloc is left out: every write runs inside a transaction that
// the unwinding rolls back.)
class OperationLock {
public:
    template <class F>
    auto run(F&& operation) -> decltype(operation()) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (abandoned_) {
            throw quenlith_types::InternalFault("the store's lock was abandoned by an earlier internal fault");
        }
        try {
            return operation();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            abandoned_ = true;
            throw;
        }
    }
    // For state that stays sound whatever an operation left behind.
    [[nodiscard]] std::mutex& mutex() noexcept { return mutex_; }

private:
    std::mutex mutex_;
    bool abandoned_ = false;
};

// How a store is opened.
struct OpenOptions {
    // How long an operation waits for another client's lock before it fails.
    std::chrono::milliseconds busy_timeout{5000};
    CallerLock caller_lock;
    // When set, the store's clock is a replay clock that starts here and
    // moves only by `replay_to`: records and sweeps happen as of its time.
    std::optional<quenlith_types::UtcDateTime> replay_start;
    // Whether a missing store is made: false for a caller that only reads,
    // to whom a mistyped location must say that no store is there
    // (Cause::NotFound) rather than leave an empty one behind.
    bool create = true;
};

// A memory with its kind and importance (in `memory.event`), the events that
// correct it and whether it is pinned.
struct MemoryDetail {
    quenlith_types::ScoredMemory memory;
    std::vector<quenlith_types::Uuid> overridden_by;  // oldest first
    bool pinned = false;
};

// Where a listing stands: the sort key and the id of the last memory a page
// returned. The next page starts strictly after it.
struct PageCursor {
    double salience = 0.0;
    std::string id;  // hyphenated lower-case text, as stored
};

// The text handed to callers: opaque to them, exact for the store.
[[nodiscard]] std::string format_cursor(const PageCursor& cursor);
// The error is the reason the text is no cursor.
[[nodiscard]] quenlith_types::Expected<PageCursor, std::string> parse_cursor(std::string_view text);

// A listing: the filter of `query` plus a time window, the forgotten
// memories on request, and where to start. Times are stored timestamp
// texts (UTC); `since` is inclusive, `until` exclusive.
struct PageQuery {
    quenlith_types::MemoryQuery filter;
    std::optional<std::string> since;
    std::optional<std::string> until;
    bool include_forgotten = false;
    std::optional<PageCursor> after;
    std::vector<quenlith_types::MetadataMatch> metadata;  // every one must hold
};

struct Page {
    std::vector<MemoryDetail> memories;
    std::optional<PageCursor> next;  // absent on the last page
};

// One exported memory to put back as it was: the event with its own id,
// timestamp and link, and the memory's state when it was exported.
struct RestoredMemory {
    quenlith_types::Event event;
    double salience = 0.0;
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Hot;
    std::uint32_t occurrence_count = 1;
    bool pinned = false;
};

// Which of the restored memories went in and which were already present
// (by id), as indexes into the caller's list, and how many of the snapshots
// were appended and how many the history held already (history.hpp).
struct RestoreOutcome {
    std::vector<std::size_t> restored;
    std::vector<std::size_t> skipped;
    std::size_t snapshots_restored = 0;
    std::size_t snapshots_skipped = 0;
};

// Everything a backup or a migration copies, read from one state of the
// store: what another client records, sweeps or pins meanwhile is either
// wholly in it or wholly out.
struct Contents {
    std::vector<MemoryDetail> memories;  // every memory, forgotten ones too, by id
    std::vector<Snapshot> snapshots;     // the whole sweep history, oldest first
};

// Where a batch failed: the index of the event at fault, or the batch's
// size when the failure came after every event (the commit).
struct BatchFailure {
    std::size_t index = 0;
};

// Rescoring the forgotten ----------------------------------------------------

// A forgotten memory as a rescoring reads it: what its salience is made of.
// `event` holds the id, timestamp, kind and importance; its texts may be
// left empty.
struct ForgottenMemory {
    std::int64_t key = 0;  // the store's reading order, opaque to callers
    quenlith_types::Event event;
    std::uint32_t occurrence_count = 1;
};

// A forgotten memory's new live salience and tier.
struct Revival {
    quenlith_types::Uuid id;
    double salience = 0.0;
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Cold;
};

// Search by meaning -------------------------------------------------------

// The model whose vectors a store holds: its name and their dimension (0
// while no vector is stored yet).
struct EmbeddingModel {
    std::string name;
    std::uint32_t dimension = 0;
};

// A vector as an embedder made it, with the name of the model that made it.
struct Embedding {
    std::string_view model;
    std::span<const float> values;
};

// An event without a vector, and the text its vector is made from.
struct UnembeddedEvent {
    quenlith_types::Uuid id;
    std::string text;
};

struct EventVector {
    quenlith_types::Uuid id;
    std::vector<float> values;
};

// Forgetting on request ----------------------------------------------------

// Which memories a purge removes: those matching every filter given. Times
// are stored timestamp texts (UTC), exclusive. `forgotten_before` takes
// forgotten memories of events older than it; `before` any memory of an
// event older than it. Pinned memories are never purged.
struct PurgeFilter {
    std::optional<std::string> forgotten_before;
    std::optional<std::string> before;
    std::optional<std::string> source;
    std::optional<quenlith_types::EventKind> kind;
};

// One slice of a purge's memories, in the store's reading order, and the
// key (opaque to callers) the next slice starts after.
struct PurgeSlice {
    std::vector<quenlith_types::Uuid> ids;
    std::int64_t last_key = 0;
};

// The store at a glance ----------------------------------------------------

// A live memory's stored salience and the tier it is in.
struct StoredSalience {
    double salience = 0.0;
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Hot;
};

// What a live memory's salience is made of, as a rescoring reads it.
struct ScoringInputs {
    quenlith_types::UtcDateTime timestamp;
    quenlith_types::EventKind kind = quenlith_types::EventKind::Observation;
    quenlith_types::Importance importance = quenlith_types::Importance::Normal;
    std::uint32_t occurrence_count = 1;
};

// What a backend without vectors answers to every operation on them.
inline constexpr std::string_view kNoVectors = "search by meaning is not available on this backend";

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    virtual ~Store() = default;  // closes; a failure to close is ignored

    // Stores the event and its memory, links and demotes an overridden
    // target, all in one transaction. Returns the new memory's salience.
    [[nodiscard]] virtual Result<double> record(const quenlith_types::Event& event) const = 0;
    // Records the events in order, all of them or none. Each is stored
    // exactly as `record` stores it, so occurrence counts and overrides (also
    // of an earlier event of the same batch) come out as a loop of `record`
    // would leave them. On failure `failure` names the event.
    [[nodiscard]] virtual Result<std::vector<double>> record_many(std::span<const quenlith_types::Event> events,
                                                                  BatchFailure& failure) const = 0;
    // Live memories matching the filter, highest stored salience first.
    [[nodiscard]] virtual Result<std::vector<quenlith_types::ScoredMemory>> query(
        const quenlith_types::MemoryQuery& query) const = 0;
    // One page of a filtered listing, strongest first, ties by id. A page
    // costs about the same at any depth and however many memories share a
    // salience.
    [[nodiscard]] virtual Result<Page> query_page(const PageQuery& query) const = 0;
    // Every memory and the sweep history in one read of one state. Pages
    // cannot give that: a sweep between two of them moves memories across
    // the cursor, and a copy made of pages would miss them.
    [[nodiscard]] virtual Result<Contents> read_all() const = 0;
    // How many events the store holds.
    [[nodiscard]] virtual Result<std::uint64_t> count() const = 0;

    // Rescores every live memory and appends a snapshot. One sweep of a
    // store runs at a time. `before_commit`, when given, sees the result
    // before the sweep becomes final; if it returns false the sweep's last
    // step is rolled back and the sweep fails. What another client commits
    // while a sweep runs (a record, an override, a pin or an unpin) is kept:
    // a memory changed after the sweep read it is not written back.
    // `pause`, when given, runs where another client may act on what the
    // sweep has read but not yet written back (between writes); if it
    // returns false the sweep fails there.
    // What a failed sweep leaves differs by backend, within one promise:
    // no snapshot, and every memory either rescored whole by this sweep or
    // untouched by it, so the next sweep finishes the work. A file keeps the
    // slices it committed (each slice is its own transaction, so that other
    // processes' writes are not held up for the whole sweep); a server
    // undoes them all (its sweep is one transaction, which holds no reader
    // up). Callers rely on the promise, never on either extent.
    [[nodiscard]] virtual Result<SweepResult> sweep(const std::function<bool(const SweepResult&)>& before_commit = {},
                                                    const std::function<bool()>& pause = {}) const = 0;
    // Event and tier counts from one consistent state.
    [[nodiscard]] virtual Result<TierCounts> inspect() const = 0;
    // The newest `limit` snapshots, oldest first.
    [[nodiscard]] virtual Result<std::vector<Snapshot>> get_snapshots(std::uint64_t limit) const = 0;
    // Salience of every live memory, largest first.
    [[nodiscard]] virtual Result<std::vector<double>> get_salience_distribution() const = 0;

    // Up to `limit` forgotten memories whose keys come after `after` (from
    // the start when absent), in key order.
    [[nodiscard]] virtual Result<std::vector<ForgottenMemory>> forgotten_memories(std::optional<std::int64_t> after,
                                                                                std::uint64_t limit) const = 0;
    // Gives forgotten memories their new salience and tier, all in one
    // transaction. A memory that is no longer forgotten when it is written
    // (a pin or a record came first) is left as it is. Returns how many
    // changed.
    [[nodiscard]] virtual Result<std::uint64_t> revive(std::span<const Revival> revivals) const = 0;

    // Memories whose words match `query.text`, ranked by the formula of
    // ranking.hpp, best first.
    [[nodiscard]] virtual Result<std::vector<quenlith_types::SearchHit>> search(
        const quenlith_types::SearchQuery& query) const = 0;
    // Rebuilds the full-text index from the events; returns how many it holds.
    [[nodiscard]] virtual Result<std::uint64_t> reindex() const = 0;

    // The memory of `id`, forgotten ones too; nothing when no event has it.
    [[nodiscard]] virtual Result<std::optional<MemoryDetail>> get(const quenlith_types::Uuid& id) const = 0;
    // The chain of corrections through `id`, oldest first: what it corrected
    // and what corrected it, following overrides both ways to the ends.
    [[nodiscard]] virtual Result<std::optional<std::vector<MemoryDetail>>> lineage(
        const quenlith_types::Uuid& id) const = 0;
    // Pins or unpins the memory of `id`; returns it afterwards, or nothing
    // when no memory has the id. A pinned memory is never demoted or
    // forgotten by a sweep; pinning a forgotten one brings it back with the
    // salience it would have if recorded now.
    [[nodiscard]] virtual Result<std::optional<MemoryDetail>> pin(const quenlith_types::Uuid& id) const = 0;
    [[nodiscard]] virtual Result<std::optional<MemoryDetail>> unpin(const quenlith_types::Uuid& id) const = 0;
    // Puts exported memories back as they were and appends `snapshots` to
    // the history, all in one transaction; ids already present are skipped,
    // and so are snapshots the history holds already.
    // On failure `failure` names the memory (or is the number of memories
    // when a snapshot or the commit failed).
    [[nodiscard]] virtual Result<RestoreOutcome> restore(std::span<const RestoredMemory> memories,
                                                         std::span<const Snapshot> snapshots,
                                                         BatchFailure& failure) const = 0;

    // The policy name the store was created or last opened with, if recorded.
    [[nodiscard]] virtual Result<std::optional<std::string>> recorded_policy() const = 0;
    // Records the policy in use: always for a store that has none recorded,
    // otherwise only when the caller chose it by name.
    [[nodiscard]] virtual Result<void> note_policy(std::string_view name, bool chosen) const = 0;

    // --- Search by meaning. A store holds at most one model's vectors; every
    // vector it is given must come from that model and have its dimension
    // (the first one given records both), else the call fails and nothing
    // is stored. A backend without vectors keeps these defaults.

    // `record` with the vector of the event's content, in the same transaction.
    [[nodiscard]] virtual Result<double> record_with_vector(const quenlith_types::Event& event,
                                                            const Embedding& vector) const;
    // `record_many` with one vector per event, in the same transaction.
    [[nodiscard]] virtual Result<std::vector<double>> record_many_with_vectors(
        std::span<const quenlith_types::Event> events, std::string_view model,
        std::span<const std::vector<float>> vectors, BatchFailure& failure) const;
    // `search` ranked by words and by closeness to `question`, the vector of
    // `query.text`, fused by the formula of ranking.hpp. Memories without a
    // vector rank by their words.
    [[nodiscard]] virtual Result<std::vector<quenlith_types::SearchHit>> search_with_vector(
        const quenlith_types::SearchQuery& query, const Embedding& question) const;
    // The model of the stored vectors; nothing before the first one.
    [[nodiscard]] virtual Result<std::optional<EmbeddingModel>> embedding_model() const;
    // How many events have a vector.
    [[nodiscard]] virtual Result<std::uint64_t> vector_count() const;
    // Drops every vector and the recorded model; returns how many were dropped.
    [[nodiscard]] virtual Result<std::uint64_t> drop_vectors() const;
    // Up to `limit` events without a vector, in the order they were recorded,
    // starting after the event `after` when given.
    [[nodiscard]] virtual Result<std::vector<UnembeddedEvent>> missing_vectors(
        std::uint64_t limit, const std::optional<quenlith_types::Uuid>& after) const;
    // Stores (or replaces) the vectors of existing events, in one
    // transaction; ids no event has are skipped. Returns how many were stored.
    [[nodiscard]] virtual Result<std::uint64_t> store_vectors(std::string_view model,
                                                              std::span<const EventVector> vectors) const;

    // --- Forgetting on request.

    // Removes the events of `ids` and everything stored for them (memory,
    // word-index entry, vector, pin, override links both ways), all in one
    // transaction. A memory one of them corrected stays as it is, demoted,
    // without the link. Returns the ids that were present, in the order
    // given; the others are left alone.
    [[nodiscard]] virtual Result<std::vector<quenlith_types::Uuid>> erase(
        std::span<const quenlith_types::Uuid> ids) const = 0;
    // Replaces the content of the event of `id` and indexes the new text,
    // keeping its memory (salience, tier, count), links and pin; its vector,
    // made from the old text, is dropped. False when no event has the id.
    [[nodiscard]] virtual Result<bool> redact(const quenlith_types::Uuid& id, std::string_view replacement) const = 0;
    // Up to `limit` unpinned memories matching `filter` whose keys come after
    // `after` (from the start when absent), in key order.
    [[nodiscard]] virtual Result<PurgeSlice> purge_candidates(const PurgeFilter& filter,
                                                              std::optional<std::int64_t> after,
                                                              std::uint64_t limit) const = 0;
    // Makes what `erase` and `redact` removed unreadable in the store's own
    // files where the backend can: old word-index entries merged away, freed
    // space zeroed, the write-ahead log emptied. Work that takes long is done
    // in slices paced as a sweep's (pacing.hpp), so other clients keep
    // working. Does nothing where the backend keeps no such traces of its own.
    [[nodiscard]] virtual Result<void> scrub() const = 0;

    // --- The store at a glance: what an overview of a large store reads, in
    // one pass each, with nothing per memory but numbers.

    // The stored salience and tier of every live memory, in no set order. A
    // row another program wrote unreadably is passed over.
    [[nodiscard]] virtual Result<std::vector<StoredSalience>> live_saliences() const = 0;
    // What the salience of every live memory is made of, in no set order. A
    // row another program wrote unreadably is passed over.
    [[nodiscard]] virtual Result<std::vector<ScoringInputs>> live_scoring_inputs() const = 0;
    // Up to `limit` distinct sources of the events, in byte order.
    [[nodiscard]] virtual Result<std::vector<std::string>> sources(std::uint64_t limit) const = 0;
    // How many events recorded `content` from `source`.
    [[nodiscard]] virtual Result<std::uint64_t> count_copies(std::string_view source,
                                                             std::string_view content) const = 0;

    [[nodiscard]] virtual const policy::RuntimePolicy& policy() const noexcept = 0;
    // The store's current instant (the system's, or the replay clock's).
    [[nodiscard]] virtual quenlith_types::UtcDateTime now() const = 0;
    [[nodiscard]] virtual bool replaying() const noexcept = 0;
    // Moves the replay clock; does nothing for a store without one.
    virtual void replay_to(quenlith_types::UtcDateTime instant) const = 0;

protected:
    Store(Store&&) = default;
    Store& operator=(Store&&) = default;
};

}  // namespace quenlith_core::store
