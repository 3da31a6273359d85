/*
 * Tests SnapshotTwin on real SQLite files in a fresh temporary directory. A twin opened on a
 * write-ahead-log store keeps reading the state it began on while another connection commits. A
 * commit landing between `open` and the first connection's BEGIN makes `reads_as` false. `open`
 * returns empty when the name now leads to a different file, when the name is empty, or when
 * another writer holds the lock, and it leaves the first connection outside any transaction each
 * time.
 */
#include "snapshot_twin.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using quenlith_sqlite::DbHandle;
using quenlith_sqlite::SnapshotTwin;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // The counter and the process id together keep each name distinct between the TempDirs of
        // one run and between test processes running side by side.
        static std::atomic<int> made{0};
        path_ = std::filesystem::temp_directory_path() /
                ("snapshot-twin-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The file is created when absent; a failed open is only recorded by EXPECT_EQ, and the test goes
// on with whatever handle SQLite gave back.
DbHandle open(const std::string& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    return DbHandle(raw);
}

// ASSERT_EQ inside a helper returns only from the helper, so a failure marks the test failed while
// the caller carries on; the SQL text is printed with the failure.
void run(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

long long count_rows(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const long long count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return count;
}

// A file with one row, in write-ahead-log mode unless told otherwise, and
// its first connection.
struct Store {
    explicit Store(const std::string& path, bool log = true) : path(path), db(open(path)) {
        if (log) run(db.get(), "PRAGMA journal_mode = WAL");
        run(db.get(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    }
    std::string path;
    DbHandle db;
};

TEST(SnapshotTwin, ReadsTheStateTheFirstConnectionReadsWhileOthersCommit) {
    const TempDir dir;
    Store store(dir.file("a.db"));
    auto twin = SnapshotTwin::open(store.db.get(), store.path);
    ASSERT_TRUE(twin.has_value());
    run(store.db.get(), "BEGIN");
    // This BEGIN is deferred, so the read transaction starts at the data_version query inside
    // `reads_as`; nothing has committed since `open`, so both counts match.
    EXPECT_TRUE(twin->reads_as(store.db.get()));

    const DbHandle other = open(store.path);
    run(other.get(), "INSERT INTO t VALUES (2)");
    // Both connections still count 1 row: store.db's read began before the insert, and the twin's
    // began inside `open`.
    EXPECT_EQ(count_rows(store.db.get()), 1);
    EXPECT_EQ(count_rows(twin->db()), 1);
    // The twin never writes.
    EXPECT_NE(sqlite3_exec(twin->db(), "INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK);
    run(store.db.get(), "ROLLBACK");
}

TEST(SnapshotTwin, ACommitBeforeTheFirstConnectionReadsIsNoticed) {
    const TempDir dir;
    Store store(dir.file("a.db"));
    auto twin = SnapshotTwin::open(store.db.get(), store.path);
    ASSERT_TRUE(twin.has_value());
    const DbHandle other = open(store.path);
    run(other.get(), "INSERT INTO t VALUES (2)");
    run(store.db.get(), "BEGIN");
    // The other connection committed after `open` but before store.db began its read, so
    // store.db's data_version has moved past the one the twin kept.
    EXPECT_FALSE(twin->reads_as(store.db.get()));
    EXPECT_EQ(count_rows(store.db.get()), 2);
    EXPECT_EQ(count_rows(twin->db()), 1);
    run(store.db.get(), "ROLLBACK");
}

TEST(SnapshotTwin, NoneWhenTheNameLeadsToAnotherFile) {
    const TempDir dir;
    Store store(dir.file("a.db"));
    // The open file moves away and another takes its name (one with a
    // rollback journal, so that it does not take up the first one's log).
    std::filesystem::rename(store.path, dir.file("moved.db"));
    const Store stranger(store.path, false);
    // The BEGIN IMMEDIATE on the moved file succeeds, but the name now opens the stranger, whose
    // BEGIN IMMEDIATE succeeds instead of reporting BUSY, so `open` gives no twin.
    EXPECT_FALSE(SnapshotTwin::open(store.db.get(), store.path).has_value());
    EXPECT_TRUE(sqlite3_get_autocommit(store.db.get()));
}

TEST(SnapshotTwin, NoneWithoutAFileOrWhileAnotherWriterHoldsTheLock) {
    const TempDir dir;
    Store store(dir.file("a.db"));
    // An empty name is refused before any lock is taken.
    EXPECT_FALSE(SnapshotTwin::open(store.db.get(), "").has_value());

    const DbHandle writer = open(store.path);
    run(writer.get(), "BEGIN IMMEDIATE");
    // store.db's BEGIN IMMEDIATE finds the lock held; no busy timeout was set on it, so it fails
    // at once.
    EXPECT_FALSE(SnapshotTwin::open(store.db.get(), store.path).has_value());
    EXPECT_TRUE(sqlite3_get_autocommit(store.db.get()));
    run(writer.get(), "ROLLBACK");
}

}  // namespace
