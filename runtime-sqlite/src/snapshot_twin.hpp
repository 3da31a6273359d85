#pragma once
// A second connection that reads exactly the state of the file that a first
// connection reads, so that one large read can be split over two threads.
//
// SQLite gives each read transaction the latest committed state when it
// begins. The twin begins its read while the first connection holds the
// write lock, so nobody can commit in between and both see that state. The
// first connection then lets go of the lock and begins its own read; had
// another connection committed (or started the log over) meanwhile, the first
// connection's count of changes (PRAGMA data_version) has moved, `reads_as`
// says so, and the caller reads alone.

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "shared_file.hpp"

namespace quenlith_sqlite {

class SnapshotTwin {
public:
    // Opens a twin on `database` (as SQLite names the file of `db`) in a read
    // transaction on the latest state, holding the write lock on `db`, which
    // must be in no transaction, for that moment. Empty when none can be had.
    [[nodiscard]] static std::optional<SnapshotTwin> open(sqlite3* db, const std::string& database) noexcept;

    SnapshotTwin(SnapshotTwin&&) noexcept = default;
    SnapshotTwin& operator=(SnapshotTwin&&) noexcept = default;
    ~SnapshotTwin();  // ends the twin's read transaction

    // Whether `db`, inside a read transaction begun after `open`, reads the
    // same state as the twin.
    [[nodiscard]] bool reads_as(sqlite3* db) const noexcept;

    // Used by one thread at a time.
    [[nodiscard]] sqlite3* db() const noexcept { return db_.get(); }

private:
    SnapshotTwin(DbHandle db, std::int64_t version) noexcept : db_(std::move(db)), version_(version) {}
    DbHandle db_;
    std::int64_t version_;  // the first connection's data_version while it held the lock
};

}  // namespace quenlith_sqlite
