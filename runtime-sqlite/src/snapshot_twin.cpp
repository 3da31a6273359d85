#include "snapshot_twin.hpp"

#include <cstdint>

#include <memory>

namespace quenlith_sqlite {

namespace {

// The twin waits for the file's other connections no longer than this: its
// read waits only while a crashed writer's log is being recovered.
constexpr int kTwinBusyMilliseconds = 1000;

// The connection's count of the changes it has seen others make; reading it
// begins a read transaction when none is open.
std::optional<std::int64_t> data_version(sqlite3* db) noexcept {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(raw, 0);
}

// A connection on `database` inside a read transaction on the latest state,
// while the caller holds the write lock of the file it reads. The name is
// looked up again, so it may by now lead to another file (moved into place
// since), or to one whose locks are not kept: either way the new connection
// could take the write lock itself, and is then not used. It never writes.
std::optional<DbHandle> open_reader(const std::string& database) noexcept {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(db.get(), 0);
    if ((sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) & 0xff) != SQLITE_BUSY) return std::nullopt;
    sqlite3_busy_timeout(db.get(), kTwinBusyMilliseconds);
    if (sqlite3_exec(db.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    if (!data_version(db.get())) return std::nullopt;
    return db;
}

}  // namespace

std::optional<SnapshotTwin> SnapshotTwin::open(sqlite3* db, const std::string& database) noexcept {
    if (database.empty() || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> version = data_version(db);
    std::optional<DbHandle> twin = version ? open_reader(database) : std::nullopt;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!twin) return std::nullopt;
    return SnapshotTwin(std::move(*twin), *version);
}

bool SnapshotTwin::reads_as(sqlite3* db) const noexcept { return data_version(db) == version_; }

SnapshotTwin::~SnapshotTwin() {
    if (db_ && !sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quenlith_sqlite
