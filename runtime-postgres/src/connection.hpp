#pragma once
// The one libpq connection of a PostgreSQL store, behind its mutex: its
// prepared statements, its transactions, and the server's failures as
// values.
//
// Every operation runs through `with`: the caller's lock (the Python
// interpreter lock) is let go of first, then the mutex is taken, so that no
// network round trip ever happens while the caller's lock is held. A
// connection found broken when an operation starts (the server restarted,
// the connection dropped) is re-established then, its session settings set
// again and its statements prepared anew; the operation that met the break
// has already failed with a clear error, and its transaction with it.
//
// Messages never quote the URL, and any password the URL carries is
// scrubbed out of the server's and libpq's messages.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "codec.hpp"
#include "error.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_postgres {

using quenlith_core::error::Result;
using quenlith_core::error::RuntimeError;
using quenlith_core::store::CallerLock;
using quenlith_core::store::CallerStepsAside;
using Kind = RuntimeError::Kind;
using quenlith_core::error::Cause;

// How every failure caused by a lost connection begins (after "storage error: ").
inline constexpr std::string_view kConnectionLost = "connection to the PostgreSQL server was lost";

[[nodiscard]] inline bool connection_lost(const RuntimeError& error) noexcept {
    return error.cause() == Cause::Unavailable && error.detail().starts_with(kConnectionLost);
}

// Parameters of one statement, in text form; nothing is ever written into
// the statement's text.
class Params {
public:
    // Texts go as stored (codec::encode_text): PostgreSQL holds no NUL.
    Params& text(std::string_view value) {
        values_.push_back(codec::encode_text(value));
        nulls_.push_back(false);
        return *this;
    }
    Params& integer(std::int64_t value) { return text(std::to_string(value)); }
    Params& real(double value) { return text(codec::format_double(value)); }
    Params& null() {
        values_.emplace_back();
        nulls_.push_back(true);
        return *this;
    }
    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
    // The pointers libpq reads, valid while this lives unchanged.
    [[nodiscard]] std::vector<const char*> pointers() const {
        std::vector<const char*> out;
        out.reserve(values_.size());
        for (std::size_t i = 0; i < values_.size(); ++i) out.push_back(nulls_[i] ? nullptr : values_[i].c_str());
        return out;
    }

private:
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
};

struct ResultClear {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

// The rows a statement returned, read as texts.
class Rows {
public:
    Rows() = default;
    explicit Rows(PGresult* result) : result_(result) {}
    [[nodiscard]] int size() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }
    [[nodiscard]] bool null(int row, int column) const noexcept {
        return PQgetisnull(result_.get(), row, column) != 0;
    }
    [[nodiscard]] std::string_view text(int row, int column) const noexcept {
        return std::string_view(PQgetvalue(result_.get(), row, column),
                                static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
    }
    // A boolean column ("t"/"f").
    [[nodiscard]] bool flag(int row, int column) const noexcept {
        return !null(row, column) && text(row, column) == "t";
    }
    // The number of rows an INSERT, UPDATE or DELETE changed.
    [[nodiscard]] std::uint64_t changed() const noexcept {
        const char* count = result_ ? PQcmdTuples(result_.get()) : "";
        return count[0] == '\0' ? 0 : std::strtoull(count, nullptr, 10);
    }

private:
    std::unique_ptr<PGresult, ResultClear> result_;
};

class Connection {
public:
    // Connects with the location's URL and sets up the session: the store's
    // schema as the search path, the lock wait, UTF-8 texts.
    [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const codec::Location& location,
                                                                  std::chrono::milliseconds busy_timeout,
                                                                  CallerLock caller_lock);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One whole operation: the caller's lock is let go of before the mutex
    // is taken and taken back after the mutex is released.
    template <class F>
    auto with(F&& operation) -> decltype(operation(std::declval<Connection&>())) {
        const CallerStepsAside aside(caller_lock_);
        return lock_.run([&]() -> decltype(operation(*this)) {
            if (auto ready = ensure_connected(); !ready) return quenlith_types::fail(std::move(ready).error());
            return operation(*this);
        });
    }

    // Runs one of the store's fixed statements (its text a constant, whose
    // address keys the cache), prepared on first use on this session.
    [[nodiscard]] Result<Rows> run(std::string_view sql, const Params& params = {}, Kind kind = Kind::Storage);
    // One of the fixed statements with its parameters, for `run_pipelined`.
    struct Queued {
        std::string_view sql;
        Params params;
    };
    // Runs the statements in order, sending many before reading their
    // results (libpq's pipeline mode): a batch costs a few round trips, not
    // one per statement. Stops at the first failure, whose index goes to
    // `failed_at`; the statements after it do not run.
    // The rows of each statement go to `results`, when given, in order.
    [[nodiscard]] Result<void> run_pipelined(std::span<const Queued> statements, std::size_t& failed_at,
                                             std::vector<Rows>* results = nullptr);
    // Runs a statement built for one call (its text holds no values).
    [[nodiscard]] Result<Rows> run_once(const std::string& sql, const Params& params = {}, Kind kind = Kind::Storage);
    // A statement without parameters and rows (BEGIN, COMMIT, DDL).
    [[nodiscard]] Result<void> command(const std::string& sql);

    // Connects anew when the connection is broken, trying until it succeeds
    // or the busy timeout has passed (a server restarting comes back in a
    // moment); nothing when it is connected.
    [[nodiscard]] Result<void> reconnect_within_busy_timeout();

    // Ends an open transaction, ignoring any failure (the connection may
    // be gone, which ends it too).
    void rollback() noexcept;
    [[nodiscard]] bool in_transaction() const noexcept;

    [[nodiscard]] const std::string& schema() const noexcept { return schema_; }
    [[nodiscard]] const CallerLock& caller_lock() const noexcept { return caller_lock_; }

private:
    Connection(PGconn* conn, codec::Location location, std::chrono::milliseconds busy_timeout,
               CallerLock caller_lock);

    [[nodiscard]] Result<void> ensure_connected();
    [[nodiscard]] Result<void> set_up_session();
    [[nodiscard]] Result<Rows> take(PGresult* result, Kind kind);
    // The name `sql` is prepared under on this session, preparing it first.
    [[nodiscard]] Result<const std::string*> prepared(std::string_view sql, Kind kind);
    [[nodiscard]] RuntimeError failure(const PGresult* result, Kind kind) const;
    [[nodiscard]] std::string clean(std::string message) const;

    quenlith_core::store::OperationLock lock_;
    CallerLock caller_lock_;
    std::chrono::milliseconds busy_timeout_;
    codec::Location location_;
    std::string schema_;  // the store's name as a quoted identifier
    PGconn* conn_ = nullptr;
    std::unordered_map<const char*, std::string> prepared_;  // by statement text address
};

// One transaction on a connection: rolled back unless committed.
class Transaction {
public:
    // A transaction already begun on `conn` (by a pipelined BEGIN), or being
    // begun: whatever happened, it is rolled back unless committed.
    [[nodiscard]] static Transaction adopt(Connection& conn) noexcept { return Transaction(conn); }
    // Marks it ended by a COMMIT the caller ran.
    void committed() noexcept { conn_ = nullptr; }
    // `begin` is the statement that starts it ("BEGIN", or with an isolation level).
    [[nodiscard]] static Result<Transaction> begin(Connection& conn, const char* begin = "BEGIN");
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (conn_) conn_->rollback();
    }
    [[nodiscard]] Result<void> commit();

private:
    explicit Transaction(Connection& conn) noexcept : conn_(&conn) {}
    Connection* conn_;
};

}  // namespace quenlith_postgres
