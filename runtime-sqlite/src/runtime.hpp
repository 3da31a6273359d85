#pragma once
// SqliteRuntime: the memory store over one SQLite connection.
//
// Thread safety: every operation takes the store's mutex for its whole run,
// so one store may be shared between threads. If an operation is ever
// abandoned by an internal fault while holding the mutex, the store counts as
// poisoned and every later operation throws quenlith_types::InternalFault.
//
// Errors: every operation returns its value or a RuntimeError. Only internal
// faults and std::bad_alloc are thrown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "clock.hpp"
#include "error.hpp"
#include "interface.hpp"
#include "policy.hpp"
#include "quenlith_types.hpp"
#include "salience.hpp"

namespace quenlith_sqlite::runtime {

using quenlith_core::error::Result;

class Connection;  // the guarded sqlite3 handle, defined in runtime_connection.hpp

// Counts events and memories per tier on a connection whose store lock the
// caller already holds (the sweep and `inspect`).
[[nodiscard]] Result<TierCounts> count_tiers_inner(sqlite3* db);

class SqliteRuntime final : public quenlith_core::store::Store {
public:
    // Opens `path` with a new SystemClock, or a replay clock when the
    // options ask for one.
    [[nodiscard]] static Result<SqliteRuntime> open_with_policy(std::string_view path,
                                                                quenlith_core::policy::RuntimePolicy policy,
                                                                OpenOptions options = {});
    // Opens (creating when missing) the database at `path` and runs the
    // schema script. A file that can be written is put into write-ahead-log
    // mode; one that cannot is opened for reading. On failure nothing is
    // left open.
    [[nodiscard]] static Result<SqliteRuntime> open_with(std::string_view path,
                                                         quenlith_core::policy::RuntimePolicy policy,
                                                         quenlith_core::clock::ClockHandle clock,
                                                         OpenOptions options = {});

    SqliteRuntime(SqliteRuntime&&) noexcept;
    SqliteRuntime& operator=(SqliteRuntime&&) noexcept;
    SqliteRuntime(const SqliteRuntime&) = delete;
    SqliteRuntime& operator=(const SqliteRuntime&) = delete;
    ~SqliteRuntime() override;  // closes the connection; a failure to close is ignored

    // Stores the event and its memory, links and demotes an overridden
    // target, all in one transaction. Returns the new memory's salience.
    [[nodiscard]] Result<double> record(const quenlith_types::Event& event) const override;
    // Live memories matching the filter, highest stored salience first.
    [[nodiscard]] Result<std::vector<quenlith_types::ScoredMemory>> query(
        const quenlith_types::MemoryQuery& query) const override;
    // Rows of `events`.
    [[nodiscard]] Result<std::uint64_t> count() const override;
    // Rescores every live memory and appends a snapshot. The memories are
    // read from one state of the file and written back in slices, each its
    // own short transaction (a small store in one); the last slice appends
    // the snapshot. One sweep of a file runs at a time: another waits up to
    // the busy timeout, then fails. A sweep that fails part-way leaves the
    // slices it committed, each whole, and no snapshot. `before_commit`, when
    // given, sees the result while the last slice's transaction is still open
    // (for a caller that must prepare what it hands on before the sweep
    // becomes final); if it returns false that slice is rolled back and the
    // sweep fails. A memory that changed after the sweep read it (a pin, an
    // unpin, an override) keeps what changed it; `pause` runs before each
    // slice, holding no lock.
    [[nodiscard]] Result<SweepResult> sweep(const std::function<bool(const SweepResult&)>& before_commit = {},
                                            const std::function<bool()>& pause = {}) const override;
    [[nodiscard]] Result<TierCounts> inspect() const override;
    // The newest `limit` snapshots, oldest first.
    [[nodiscard]] Result<std::vector<Snapshot>> get_snapshots(std::uint64_t limit) const override;
    // Salience of every live memory, largest first.
    [[nodiscard]] Result<std::vector<double>> get_salience_distribution() const override;

    // Memories whose words match `query.text`, ranked by the formula of
    // ranking.hpp, best first. The index first catches up with events it
    // has not seen.
    [[nodiscard]] Result<std::vector<quenlith_types::SearchHit>> search(
        const quenlith_types::SearchQuery& query) const override;
    // Rebuilds the full-text index from the events; returns how many it holds.
    [[nodiscard]] Result<std::uint64_t> reindex() const override;
    [[nodiscard]] Result<std::vector<quenlith_core::store::ForgottenMemory>> forgotten_memories(
        std::optional<std::int64_t> after, std::uint64_t limit) const override;
    [[nodiscard]] Result<std::uint64_t> revive(std::span<const quenlith_core::store::Revival> revivals) const override;

    // Records the events in order, in one transaction: all of them or none.
    // Each is stored exactly as `record` stores it, so occurrence counts and
    // overrides (also of an earlier event of the same batch) come out as a
    // loop of `record` would leave them. On failure `failure` names the event.
    [[nodiscard]] Result<std::vector<double>> record_many(std::span<const quenlith_types::Event> events,
                                                          BatchFailure& failure) const override;
    // The memory of `id`, forgotten ones too; nothing when no event has it.
    [[nodiscard]] Result<std::optional<MemoryDetail>> get(const quenlith_types::Uuid& id) const override;
    // The chain of corrections through `id`, oldest first (lookups.hpp).
    [[nodiscard]] Result<std::optional<std::vector<MemoryDetail>>> lineage(const quenlith_types::Uuid& id) const override;
    // Pins or unpins the memory of `id` (pins.hpp); returns it afterwards,
    // or nothing when no memory has the id.
    [[nodiscard]] Result<std::optional<MemoryDetail>> pin(const quenlith_types::Uuid& id) const override;
    [[nodiscard]] Result<std::optional<MemoryDetail>> unpin(const quenlith_types::Uuid& id) const override;
    // One page of a filtered listing, strongest first, ties by id.
    [[nodiscard]] Result<Page> query_page(const PageQuery& query) const override;
    [[nodiscard]] Result<Contents> read_all() const override;
    // Puts exported memories back as they were, in one transaction; ids
    // already present are skipped. On failure `failure` names the memory.
    [[nodiscard]] Result<RestoreOutcome> restore(std::span<const RestoredMemory> memories,
                                                 std::span<const Snapshot> snapshots,
                                                 BatchFailure& failure) const override;
    // The policy name the file was created or last opened with, if recorded.
    [[nodiscard]] Result<std::optional<std::string>> recorded_policy() const override;
    // Records the policy in use: always for a file that has none recorded,
    // otherwise only when the caller chose it by name.
    [[nodiscard]] Result<void> note_policy(std::string_view name, bool chosen) const override;

    // The store at a glance (glance.hpp).
    [[nodiscard]] Result<std::vector<quenlith_core::store::StoredSalience>> live_saliences() const override;
    [[nodiscard]] Result<std::vector<quenlith_core::store::ScoringInputs>> live_scoring_inputs() const override;
    [[nodiscard]] Result<std::vector<std::string>> sources(std::uint64_t limit) const override;
    [[nodiscard]] Result<std::uint64_t> count_copies(std::string_view source, std::string_view content) const override;

    // Search by meaning (vector_store.hpp): vectors beside the events, a copy
    // of them in memory for searches, fused with the words (ranking.hpp).
    [[nodiscard]] Result<double> record_with_vector(const quenlith_types::Event& event,
                                                    const quenlith_core::store::Embedding& vector) const override;
    [[nodiscard]] Result<std::vector<double>> record_many_with_vectors(
        std::span<const quenlith_types::Event> events, std::string_view model,
        std::span<const std::vector<float>> vectors, BatchFailure& failure) const override;
    [[nodiscard]] Result<std::vector<quenlith_types::SearchHit>> search_with_vector(
        const quenlith_types::SearchQuery& query, const quenlith_core::store::Embedding& question) const override;
    [[nodiscard]] Result<std::optional<quenlith_core::store::EmbeddingModel>> embedding_model() const override;
    [[nodiscard]] Result<std::uint64_t> vector_count() const override;
    [[nodiscard]] Result<std::uint64_t> drop_vectors() const override;
    [[nodiscard]] Result<std::vector<quenlith_core::store::UnembeddedEvent>> missing_vectors(
        std::uint64_t limit, const std::optional<quenlith_types::Uuid>& after) const override;
    [[nodiscard]] Result<std::uint64_t> store_vectors(
        std::string_view model, std::span<const quenlith_core::store::EventVector> vectors) const override;

    [[nodiscard]] Result<std::vector<quenlith_types::Uuid>> erase(
        std::span<const quenlith_types::Uuid> ids) const override;
    [[nodiscard]] Result<bool> redact(const quenlith_types::Uuid& id, std::string_view replacement) const override;
    [[nodiscard]] Result<quenlith_core::store::PurgeSlice> purge_candidates(
        const quenlith_core::store::PurgeFilter& filter, std::optional<std::int64_t> after,
        std::uint64_t limit) const override;
    [[nodiscard]] Result<void> scrub() const override;

    [[nodiscard]] const quenlith_core::policy::RuntimePolicy& policy() const noexcept override { return policy_; }

    // The store's current instant (the system's, or the replay clock's).
    [[nodiscard]] quenlith_types::UtcDateTime now() const override { return scorer_.clock->now(); }
    [[nodiscard]] bool replaying() const noexcept override { return replay_clock_ != nullptr; }
    // Moves the replay clock; only for a store opened with `replay_start`.
    void replay_to(quenlith_types::UtcDateTime instant) const override {
        if (replay_clock_) replay_clock_->set(instant);
    }

private:
    SqliteRuntime(quenlith_core::salience::HeuristicScorer scorer, quenlith_core::policy::RuntimePolicy policy,
                  std::unique_ptr<Connection> conn);

    quenlith_core::salience::HeuristicScorer scorer_;
    quenlith_core::policy::RuntimePolicy policy_;
    std::unique_ptr<Connection> conn_;
    std::shared_ptr<quenlith_core::clock::ManualClock> replay_clock_;  // also the scorer's clock when set
};

}  // namespace quenlith_sqlite::runtime
