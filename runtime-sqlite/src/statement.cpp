/*
 * Wraps SQLite's prepare, bind, step, exec and transaction calls so that each failure becomes a
 * RuntimeError value, and reads columns with type checks. `cause_of` maps extended result codes to
 * a Cause. `last_error` and `make_error` keep Query as Query and report every other kind as
 * Storage. A Statement owns its sqlite3_stmt from the moment prepare returns, and a Transaction
 * rolls back in its destructor unless `commit` has cleared its connection. The column readers
 * return a failure text instead of a RuntimeError.
 */
#include "statement.hpp"

#include <climits>
#include <limits>
#include <new>
#include <utility>

#include "json_text.hpp"

namespace quenlith_sqlite {

using quenlith_core::error::fail;
using quenlith_types::Expected;

Cause cause_of(int result_code) noexcept {
    // The full extended code is compared before masking, because masked it would be
    // SQLITE_CONSTRAINT and fall to Storage.
    if (result_code == SQLITE_CONSTRAINT_FOREIGNKEY) return Cause::NotFound;
    // The low byte is the primary code, so an extended code such as SQLITE_BUSY_SNAPSHOT also
    // counts as Busy.
    switch (result_code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Cause::Busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return Cause::Corrupt;
        case SQLITE_TOOBIG: return Cause::InvalidArgument;
        default: return Cause::Storage;
    }
}

RuntimeError last_error(sqlite3* db, RuntimeError::Kind kind) {
    std::string message = sqlite3_errmsg(db);
    const RuntimeError::Kind shown = kind == RuntimeError::Kind::Query ? kind : RuntimeError::Kind::Storage;
    return RuntimeError::of_kind(shown, std::move(message), cause_of(sqlite3_extended_errcode(db)));
}

namespace {

RuntimeError make_error(RuntimeError::Kind kind, std::string detail, Cause cause = Cause::Storage) {
    const RuntimeError::Kind shown = kind == RuntimeError::Kind::Query ? kind : RuntimeError::Kind::Storage;
    return RuntimeError::of_kind(shown, std::move(detail), cause);
}

}  // namespace

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql, RuntimeError::Kind kind,
                                     std::size_t* consumed) {
    // sqlite3_prepare_v2 takes the length as an int, so longer text is refused before the cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return fail(make_error(kind, "statement text too long"));
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    // `raw` is null after a failure or when the text held only blanks or comments; the Statement
    // then holds null and `has_statement` is false.
    Statement statement(db, raw, kind);  // owns `raw` from here on, on every path
    if (rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        // SQLite gives -1 when the error has no position in the text, and the message is then left
        // as it is.
        const int offset = sqlite3_error_offset(db);
        if (offset >= 0) {
            message.append(" in ").append(sql).append(" at offset ").append(std::to_string(offset));
        }
        return fail(make_error(kind, std::move(message), cause_of(sqlite3_extended_errcode(db))));
    }
    // `tail` points into `sql` just past the first statement: for "SELECT 1; SELECT 2" it gives 9.
    if (consumed) *consumed = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    return statement;
}

// Any nonzero bind code becomes the connection's current error, for example SQLITE_RANGE for an
// index past the statement's parameters.
Result<void> Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    return fail(last_error(db_, kind_));
}

Result<void> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
    return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}

Result<void> Statement::bind_double(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

// A failure takes its message and cause from the connection, so a BUSY that comes back after the
// busy timeout gives Cause::Busy.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(last_error(db_, kind_));
}

Result<void> Statement::run() {
    // Rows are stepped past and dropped, and the first error ends the loop.
    for (;;) {
        auto row = step();
        if (!row) return fail(std::move(row).error());
        if (!row.value()) return {};
    }
}

void Statement::reset() noexcept {
    // Reset rewinds the statement and lets go of its locks; clearing the bindings sets every
    // parameter to NULL, so no value from the last use carries over.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

Result<void> execute(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(last_error(db, RuntimeError::Kind::Storage));
    }
    return {};
}

Result<Transaction> Transaction::begin(sqlite3* db) {
    if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) return fail(std::move(begun).error());
    return Transaction(db);
}

Result<Transaction> Transaction::read(sqlite3* db) {
    if (auto begun = execute(db, "BEGIN"); !begun) return fail(std::move(begun).error());
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Autocommit is nonzero once SQLite has already ended the transaction, for example by rolling it
// back on some errors, so ROLLBACK is sent only while one is still open.
Transaction::~Transaction() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    // On failure `db_` stays set, so the destructor rolls back a transaction that COMMIT left
    // open, as after SQLITE_BUSY.
    if (auto committed = execute(db_, "COMMIT"); !committed) return committed;
    db_ = nullptr;
    return {};
}

namespace column {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::string invalid_type(sqlite3_stmt* stmt, int index, int type) {
    // SQLite can return no name, so it is printed as empty text then.
    const char* name = sqlite3_column_name(stmt, index);
    std::string detail = "Invalid column type ";
    detail.append(type_name(type)).append(" at index: ").append(std::to_string(index));
    detail.append(", name: ").append(name ? name : "");
    return detail;
}

}  // namespace

Expected<std::string_view, std::string> text_view(sqlite3_stmt* stmt, int index) {
    const int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_TEXT) return fail(invalid_type(stmt, index, type));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
    if (!bytes) throw std::bad_alloc();  // SQLite could not allocate the text copy
    const std::string_view value(bytes, size);
    // Bytes that are not valid UTF-8 fail here, and the checker's detail is appended to the index.
    auto valid = quenlith_types::check_utf8(value);
    if (!valid) {
        return fail("Conversion error from type Text at index: " + std::to_string(index) + ", " + valid.error());
    }
    return value;
}

Expected<std::string, std::string> text(sqlite3_stmt* stmt, int index) {
    auto value = text_view(stmt, index);
    if (!value) return fail(std::move(value).error());
    return std::string(value.value());
}

Expected<double, std::string> real(sqlite3_stmt* stmt, int index) {
    const int type = sqlite3_column_type(stmt, index);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt, index);
    // Integers above 2^53 come out rounded, for example 2^53 + 1 reads as 2^53.
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt, index));
    return fail(invalid_type(stmt, index, type));
}

Expected<std::uint64_t, std::string> unsigned_int(sqlite3_stmt* stmt, int index, std::uint64_t max) {
    const int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_INTEGER) return fail(invalid_type(stmt, index, type));
    const sqlite3_int64 value = sqlite3_column_int64(stmt, index);
    // The sign is tested first, so the cast to unsigned never wraps: with max 10, the values -1
    // and 11 both fail and 10 passes.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
        return fail("Integer " + std::to_string(value) + " out of range at index " + std::to_string(index));
    }
    return static_cast<std::uint64_t>(value);
}

bool flag(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) return false;
    const sqlite3_int64 value = sqlite3_column_int64(stmt, index);
    // A nonzero value outside the 32-bit range, such as 2^32, reads as false, while 1 or -1 reads
    // as true.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    return value != 0;
}

}  // namespace column
}  // namespace quenlith_sqlite
