#pragma once
// PostgresStore: the memory store in a PostgreSQL database, one schema per
// store (named by the URL's `store` parameter), over one libpq connection.
//
// It gives the same results as the SQLite store for the same calls: the
// same scorer and tier rule, the same occurrence counts, overrides, sweeps,
// snapshots, filters, paging, pins and restores. Where the two must differ
// (the words full-text search finds, its relevance), the comments say so.
//
// Concurrency: several processes on several hosts may record into one store
// at once. A record serialises only with records of the same (source,
// content), through a row lock on their hash, so that each counts the
// repeats committed before it; a batch takes the locks of all its events
// first, in one order, so two batches never deadlock. One sweep of a store
// runs at a time (an advisory lock per schema), in one transaction; records
// go on meanwhile. `inspect` and the other reads are single statements or
// repeatable-read transactions: one consistent state each.
//
// Thread safety: every operation takes the store's mutex; the caller's lock
// is let go of first (connection.hpp).
//
// The files, by job (as the SQLite store's runtime_*.cpp): store_schema.cpp
// (the tables, opening, the recorded policy), store_rows.* (row decoding and
// the statements several operations share), store_filters.* (listing and
// search filters), store_records.cpp (record, batches, restore),
// store_lookups.cpp (listings, pages, lookups by id, pins), store_sweep.cpp,
// store_search.cpp (a question's words, what the searches share),
// word_search.cpp with word_postings.* (the word search), meaning_*.cpp
// (vectors and search by meaning), store_erasure.cpp with erasure.cpp,
// forgotten.cpp, glance.cpp.

#include <memory>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "connection.hpp"
#include "policy.hpp"
#include "salience.hpp"
#include "store.hpp"
#include "vector_copy.hpp"

namespace quenlith_postgres {

using quenlith_core::store::BatchFailure;
using quenlith_core::store::Contents;
using quenlith_core::store::MemoryDetail;
using quenlith_core::store::OpenOptions;
using quenlith_core::store::Page;
using quenlith_core::store::PageQuery;
using quenlith_core::store::RestoredMemory;
using quenlith_core::store::RestoreOutcome;
using quenlith_core::store::Snapshot;
using quenlith_core::store::SweepResult;
using quenlith_core::store::TierCounts;

class PostgresStore final : public quenlith_core::store::Store {
public:
    // Connects to the database the URL names and creates the store's schema
    // when it is missing (in one transaction, under an advisory lock, so
    // that clients opening an empty database together create it once).
    [[nodiscard]] static Result<std::unique_ptr<PostgresStore>> open(std::string_view url,
                                                                     quenlith_core::policy::RuntimePolicy policy,
                                                                     OpenOptions options = {});
    ~PostgresStore() override;

    [[nodiscard]] Result<double> record(const quenlith_types::Event& event) const override;
    [[nodiscard]] Result<std::vector<double>> record_many(std::span<const quenlith_types::Event> events,
                                                          BatchFailure& failure) const override;
    [[nodiscard]] Result<std::vector<quenlith_types::ScoredMemory>> query(
        const quenlith_types::MemoryQuery& query) const override;
    [[nodiscard]] Result<Page> query_page(const PageQuery& query) const override;
    [[nodiscard]] Result<Contents> read_all() const override;
    [[nodiscard]] Result<std::uint64_t> count() const override;

    [[nodiscard]] Result<SweepResult> sweep(const std::function<bool(const SweepResult&)>& before_commit = {},
                                            const std::function<bool()>& pause = {}) const override;
    [[nodiscard]] Result<TierCounts> inspect() const override;
    [[nodiscard]] Result<std::vector<Snapshot>> get_snapshots(std::uint64_t limit) const override;
    [[nodiscard]] Result<std::vector<double>> get_salience_distribution() const override;

    // Words as PostgreSQL's text search reads them (English Snowball
    // stemming, no stop words), ranked by ranking.hpp's BM25 x coverage
    // through the pruned walk over the store's posting blocks
    // (word_search.cpp, word_postings.hpp).
    [[nodiscard]] Result<std::vector<quenlith_types::SearchHit>> search(
        const quenlith_types::SearchQuery& query) const override;
    // The index is a generated column, always current: returns the count.
    [[nodiscard]] Result<std::uint64_t> reindex() const override;
    [[nodiscard]] Result<std::vector<quenlith_core::store::ForgottenMemory>> forgotten_memories(
        std::optional<std::int64_t> after, std::uint64_t limit) const override;
    [[nodiscard]] Result<std::uint64_t> revive(std::span<const quenlith_core::store::Revival> revivals) const override;

    [[nodiscard]] Result<std::optional<MemoryDetail>> get(const quenlith_types::Uuid& id) const override;
    [[nodiscard]] Result<std::optional<std::vector<MemoryDetail>>> lineage(
        const quenlith_types::Uuid& id) const override;
    [[nodiscard]] Result<std::optional<MemoryDetail>> pin(const quenlith_types::Uuid& id) const override;
    [[nodiscard]] Result<std::optional<MemoryDetail>> unpin(const quenlith_types::Uuid& id) const override;
    [[nodiscard]] Result<RestoreOutcome> restore(std::span<const RestoredMemory> memories,
                                                 std::span<const Snapshot> snapshots,
                                                 BatchFailure& failure) const override;

    [[nodiscard]] Result<std::optional<std::string>> recorded_policy() const override;
    [[nodiscard]] Result<void> note_policy(std::string_view name, bool chosen) const override;

    // The store at a glance (glance.hpp).
    [[nodiscard]] Result<std::vector<quenlith_core::store::StoredSalience>> live_saliences() const override;
    [[nodiscard]] Result<std::vector<quenlith_core::store::ScoringInputs>> live_scoring_inputs() const override;
    [[nodiscard]] Result<std::vector<std::string>> sources(std::uint64_t limit) const override;
    [[nodiscard]] Result<std::uint64_t> count_copies(std::string_view source, std::string_view content) const override;

    [[nodiscard]] Result<std::vector<quenlith_types::Uuid>> erase(
        std::span<const quenlith_types::Uuid> ids) const override;
    [[nodiscard]] Result<bool> redact(const quenlith_types::Uuid& id, std::string_view replacement) const override;
    [[nodiscard]] Result<quenlith_core::store::PurgeSlice> purge_candidates(
        const quenlith_core::store::PurgeFilter& filter, std::optional<std::int64_t> after,
        std::uint64_t limit) const override;
    [[nodiscard]] Result<void> scrub() const override { return {}; }

    // Search by meaning (meaning_search.cpp; the vectors: meaning_store.hpp).
    // Word matches are the best of the walk `search` runs, and the question's
    // ideal relevance is ranking.hpp's, from its words' idf.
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

    [[nodiscard]] const quenlith_core::policy::RuntimePolicy& policy() const noexcept override { return policy_; }
    [[nodiscard]] quenlith_types::UtcDateTime now() const override { return scorer_.clock->now(); }
    [[nodiscard]] bool replaying() const noexcept override { return replay_clock_ != nullptr; }
    void replay_to(quenlith_types::UtcDateTime instant) const override {
        if (replay_clock_) replay_clock_->set(instant);
    }

private:
    PostgresStore(quenlith_core::salience::HeuristicScorer scorer, quenlith_core::policy::RuntimePolicy policy,
                  std::unique_ptr<Connection> conn, std::string store_name);

    [[nodiscard]] Result<double> record_event(const quenlith_types::Event& event,
                                              const quenlith_core::store::Embedding* vector) const;
    [[nodiscard]] Result<std::vector<double>> record_events(std::span<const quenlith_types::Event> events,
                                                            std::string_view model,
                                                            std::span<const std::vector<float>> vectors,
                                                            BatchFailure& failure) const;

    quenlith_core::salience::HeuristicScorer scorer_;
    quenlith_core::policy::RuntimePolicy policy_;
    std::unique_ptr<Connection> conn_;
    std::string store_name_;
    std::shared_ptr<quenlith_core::clock::ManualClock> replay_clock_;  // also the scorer's clock when set
    // The vectors in memory for searches by meaning, used under the
    // connection's mutex; made by the first such search.
    mutable std::unique_ptr<quenlith_core::vector_copy::VectorCopy> vector_cache_;
};

}  // namespace quenlith_postgres
