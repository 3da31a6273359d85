#include "connection.hpp"

#include <algorithm>
#include <thread>

namespace quenlith_postgres {

using quenlith_core::error::fail;

namespace {

// Generated columns came with PostgreSQL 12.
constexpr int kOldestServer = 120000;

// The server's notices ("relation already exists, skipping") go nowhere;
// libpq would print them on standard error.
void ignore_notice(void* /*arg*/, const char* /*message*/) {}

// The first line of a libpq message, without the severity the server put
// in front ("FATAL:  terminating connection ...").
std::string first_line(std::string message) {
    message = message.substr(0, message.find('\n'));
    for (std::string_view severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
        if (message.starts_with(severity)) message.erase(0, severity.size());
    }
    return message;
}

// What a SQLSTATE other than a lost connection means to the caller. A lock
// wait past lock_timeout (55P03), a deadlock (40P01) and a serialization
// failure (40001) each ended a transaction that changed nothing and may simply
// run again.
Cause cause_of_state(std::string_view state) noexcept {
    if (state == "55P03" || state == "40P01" || state == "40001") return Cause::Busy;
    if (state == "53300") return Cause::Unavailable;  // too many connections: the server refuses one more for now
    if (state == "0A000") return Cause::NotSupported;
    if (state == "XX001" || state == "XX002") return Cause::Corrupt;
    return Cause::Storage;
}

// libpq's messages end in a newline and continue on tab-indented lines.
std::string one_line(const std::string& message) {
    std::string line;
    line.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\n') {
            line.push_back(message[i]);
            continue;
        }
        while (i + 1 < message.size() && (message[i + 1] == '\t' || message[i + 1] == ' ')) ++i;
        if (i + 1 < message.size()) line.push_back(' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

Connection::Connection(PGconn* conn, codec::Location location, std::chrono::milliseconds busy_timeout,
                       CallerLock caller_lock)
    : caller_lock_(caller_lock),
      busy_timeout_(busy_timeout),
      location_(std::move(location)),
      schema_(codec::quote_identifier(location_.store_name)),
      conn_(conn) {}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

Result<std::unique_ptr<Connection>> Connection::open(const codec::Location& location,
                                                     std::chrono::milliseconds busy_timeout,
                                                     CallerLock caller_lock) {
    // Keywords are read in order, the URL expanded in place of `dbname`: it
    // may set the ones before it, not the one after (texts are UTF-8 always).
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding", nullptr};
    const char* values[] = {"10", "quenlith", location.conninfo.c_str(), "UTF8", nullptr};
    PGconn* raw = PQconnectdbParams(keywords, values, 1);
    if (raw == nullptr) throw std::bad_alloc();
    if (PQstatus(raw) != CONNECTION_OK) {
        std::string message = one_line(PQerrorMessage(raw));
        PQfinish(raw);
        return fail(RuntimeError::storage(
            "could not connect to the PostgreSQL server: " + codec::scrub(std::move(message), location.secrets),
            Cause::Unavailable));
    }
    PQsetNoticeProcessor(raw, ignore_notice, nullptr);
    std::unique_ptr<Connection> conn(new Connection(raw, location, busy_timeout, caller_lock));
    if (PQserverVersion(raw) < kOldestServer) {
        return fail(RuntimeError::storage(
            "quenlith needs PostgreSQL 12 or later; the server is version " + std::to_string(PQserverVersion(raw)),
            Cause::NotSupported));
    }
    if (auto ready = conn->set_up_session(); !ready) return fail(std::move(ready).error());
    return conn;
}

Result<void> Connection::set_up_session() {
    // A lock timeout of 0 would mean no limit; a busy timeout of 0 means none.
    const auto wait = std::max<std::int64_t>(busy_timeout_.count(), 1);
    Params params;
    params.text(schema_).text(std::to_string(wait) + "ms");
    auto set = run_once(
        "SELECT pg_catalog.set_config('search_path', $1, false), pg_catalog.set_config('lock_timeout', $2, false)",
        params);
    if (!set) return fail(std::move(set).error());
    return {};
}

Result<void> Connection::ensure_connected() {
    if (PQstatus(conn_) == CONNECTION_OK) return {};
    prepared_.clear();
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
        return fail(RuntimeError::storage("could not reconnect to the PostgreSQL server: " +
                                              clean(PQerrorMessage(conn_)),
                                          Cause::Unavailable));
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    return set_up_session();
}

Result<void> Connection::reconnect_within_busy_timeout() {
    constexpr std::chrono::milliseconds kBetweenAttempts{100};
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
    for (;;) {
        auto ready = ensure_connected();
        if (ready || std::chrono::steady_clock::now() + kBetweenAttempts > deadline) return ready;
        std::this_thread::sleep_for(kBetweenAttempts);
    }
}

std::string Connection::clean(std::string message) const {
    return codec::scrub(one_line(std::move(message)), location_.secrets);
}

RuntimeError Connection::failure(const PGresult* result, Kind kind) const {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state_field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view state = state_field ? state_field : "";
    std::string message = clean(primary ? std::string(primary) : first_line(PQerrorMessage(conn_)));
    if (PQstatus(conn_) != CONNECTION_OK || state.starts_with("08") || state == "57P01" || state == "57P02" ||
        state == "57P03") {
        return RuntimeError::storage(std::string(kConnectionLost) + ": " + message, Cause::Unavailable);
    }
    // The SQLite store's messages where the cause is the same.
    if (state == "23503") return RuntimeError::storage("FOREIGN KEY constraint failed", Cause::NotFound);
    if (state == "23505") {
        const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
        if (constraint && std::string_view(constraint) == "events_id_key") {
            return RuntimeError::storage("UNIQUE constraint failed: events.id");
        }
    }
    if (state == "55P03") message = "database is locked: " + message;
    return RuntimeError::of_kind(kind == Kind::Query ? Kind::Query : Kind::Storage, std::move(message),
                                 cause_of_state(state));
}

Result<Rows> Connection::take(PGresult* result, Kind kind) {
    if (result == nullptr) return fail(failure(nullptr, kind));
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Rows(result);
    RuntimeError error = failure(result, kind);
    PQclear(result);
    return fail(std::move(error));
}

Result<const std::string*> Connection::prepared(std::string_view sql, Kind kind) {
    auto found = prepared_.find(sql.data());
    if (found == prepared_.end()) {
        std::string name = "quenlith_" + std::to_string(prepared_.size());
        const std::string text(sql);
        auto done = take(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr), kind);
        if (!done) return fail(std::move(done).error());
        found = prepared_.emplace(sql.data(), std::move(name)).first;
    }
    return &found->second;
}

Result<Rows> Connection::run(std::string_view sql, const Params& params, Kind kind) {
    auto name = prepared(sql, kind);
    if (!name) return fail(std::move(name).error());
    const auto values = params.pointers();
    return take(PQexecPrepared(conn_, (*name)->c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 0),
                kind);
}

Result<void> Connection::run_pipelined(std::span<const Queued> statements, std::size_t& failed_at,
                                       std::vector<Rows>* results) {
    // Few enough per sync that neither side's socket buffer fills with
    // results the other is not reading yet.
    constexpr std::size_t kPerSync = 256;
    for (const Queued& queued : statements) {
        if (auto name = prepared(queued.sql, Kind::Storage); !name) {
            failed_at = static_cast<std::size_t>(&queued - statements.data());
            return fail(std::move(name).error());
        }
    }
    for (std::size_t start = 0; start < statements.size(); start += kPerSync) {
        const std::size_t end = std::min(statements.size(), start + kPerSync);
        if (PQenterPipelineMode(conn_) != 1) {
            failed_at = start;
            return fail(failure(nullptr, Kind::Storage));
        }
        std::optional<RuntimeError> error;
        std::size_t sent = start;
        for (; sent < end; ++sent) {
            const Queued& queued = statements[sent];
            const auto values = queued.params.pointers();
            if (PQsendQueryPrepared(conn_, prepared_.at(queued.sql.data()).c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0) != 1) {
                error = failure(nullptr, Kind::Storage);
                failed_at = sent;
                break;
            }
        }
        if (PQstatus(conn_) != CONNECTION_OK || PQpipelineSync(conn_) != 1) {
            if (!error) {
                error = failure(nullptr, Kind::Storage);
                failed_at = sent;
            }
            return fail(std::move(*error));  // the connection is gone; the next call starts a new one
        }
        // Each statement's results end with a null; the sync's result ends all.
        std::size_t index = start;
        for (;;) {
            PGresult* result = PQgetResult(conn_);
            if (result == nullptr) {
                if (PQstatus(conn_) != CONNECTION_OK) {
                    if (!error) {
                        error = failure(nullptr, Kind::Storage);
                        failed_at = std::min(index, end - 1);
                    }
                    return fail(std::move(*error));
                }
                ++index;
                continue;
            }
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(result);
                break;
            }
            if (status == PGRES_FATAL_ERROR && !error) {
                error = failure(result, Kind::Storage);
                failed_at = index;
            }
            if (results && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
                results->emplace_back(result);
            } else {
                PQclear(result);
            }
        }
        PQexitPipelineMode(conn_);
        if (error) return fail(std::move(*error));
    }
    return {};
}

Result<Rows> Connection::run_once(const std::string& sql, const Params& params, Kind kind) {
    const auto values = params.pointers();
    return take(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0),
                kind);
}

Result<void> Connection::command(const std::string& sql) {
    auto done = take(PQexec(conn_, sql.c_str()), Kind::Storage);
    if (!done) return fail(std::move(done).error());
    return {};
}

bool Connection::in_transaction() const noexcept {
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

void Connection::rollback() noexcept {
    if (PQstatus(conn_) != CONNECTION_OK || !in_transaction()) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
}

Result<Transaction> Transaction::begin(Connection& conn, const char* begin) {
    if (auto begun = conn.command(begin); !begun) return fail(std::move(begun).error());
    return Transaction(conn);
}

Result<void> Transaction::commit() {
    if (auto committed = conn_->command("COMMIT"); !committed) return committed;
    conn_ = nullptr;
    return {};
}

}  // namespace quenlith_postgres
