#pragma once
// The parts of SqliteRuntime that its files share (runtime_connection.cpp
// opens the store, runtime_records.cpp records and reads it,
// runtime_sweep.cpp sweeps it, runtime_search.cpp searches it,
// runtime_erasure.cpp forgets on request): the connection with its cache of
// prepared statements, and the helpers every part runs statements through.

#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "limit_rule.hpp"
#include "posting_store.hpp"
#include "runtime.hpp"
#include "search_index.hpp"
#include "shared_file.hpp"
#include "statement.hpp"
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

// A statement text run from more than one file is inline, so that every
// file hands the connection's cache the same address.
inline constexpr std::string_view kInsertSnapshot =
    "INSERT INTO snapshots (timestamp, hot, warm, cold, forgotten) VALUES (?1, ?2, ?3, ?4, ?5)";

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

    // What indexes recorded events into the posting store, made on first use.
    [[nodiscard]] Result<postings::Recorder*> posting_recorder() {
        if (!posting_recorder_) {
            auto made = postings::Recorder::create(db());
            if (!made) return fail(std::move(made).error());
            posting_recorder_ = std::move(made).value();
        }
        return posting_recorder_.get();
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
    std::unique_ptr<postings::Recorder> posting_recorder_;  // also finalized before the close
    search::IndexState search_index_;
    vectors::MemoryCopy vector_copy_;
};

inline RuntimeError storage(std::string detail) { return RuntimeError::storage(std::move(detail)); }

// Steps a one-row statement and reads column 0 as a count within [0, max].
inline Result<std::uint64_t> read_count(Statement& statement,
                                        std::uint64_t max = std::numeric_limits<std::int64_t>::max(),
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

// The occurrence counts a batch has taken, by source and content. Inside
// the batch's one write transaction nobody else adds events, so the next
// copy of a text already counted is one more: a batch of n copies of one
// text counts the stored copies once instead of n times (which made a
// batch of repetitions quadratic). A failed batch rolls back with its tally.
class OccurrenceTally {
public:
    // The count the event just inserted takes, if the batch counted its text already.
    [[nodiscard]] std::optional<std::uint32_t> next(const quenlith_types::Event& event);
    void note(const quenlith_types::Event& event, std::uint32_t count);

private:
    // The source's length, the source, then the content: no two texts share a key.
    [[nodiscard]] static std::string key(const quenlith_types::Event& event);

    std::unordered_map<std::string, std::uint32_t> counts_;
};

// The steps of `record` for one event, inside the caller's transaction.
// `vector`, when given, is stored beside the event (already admitted);
// `tally`, when given, is the batch's counts so far.
[[nodiscard]] Result<double> store_event(Connection& conn, const quenlith_types::Event& event,
                                         const HeuristicScorer& scorer, const RuntimePolicy& policy,
                                         const quenlith_vectors::Quantized* vector = nullptr,
                                         OccurrenceTally* tally = nullptr);

}  // namespace quenlith_sqlite::runtime
