#pragma once
// How one store file is shared by connections in several threads and
// processes: the busy wait, the write-ahead log and its checkpoints, and
// reading a file that this process cannot write.
//
// Files opened for writing are put into write-ahead-log mode once; the mode
// stays with the file. Readers then never wait for a writer and a writer
// waits only for another writer. Commits are synchronous (FULL): every
// commit reaches the disk before the call that made it returns.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "error.hpp"

namespace quenlith_sqlite {

// SQLite's default page cache (2 MiB) is smaller than the pages one query of
// a large store touches, so every query would reread them from the operating
// system; 8 MiB holds them.
inline constexpr const char* kPageCacheSetting = "PRAGMA cache_size = -8192";
// When the log starts over, its file is cut back to this size.
inline constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 16777216";

// While a sweep writes: a page cache that holds the memory table and its
// salience indexes of a store of a million live memories (each page a slice
// changes would otherwise be read again by a later slice), and a log file
// that is never cut back between the sweep's own restarts (each cut would
// have the next slices grow the file again, block by block, and each sync
// write the file system's record of its size). Both are set back when the
// sweep ends; the cache's pages are allocated only as they are read.
inline constexpr const char* kSweepPageCacheSetting = "PRAGMA cache_size = -524288";
inline constexpr const char* kSweepJournalSizeLimit = "PRAGMA journal_size_limit = 268435456";

class LogCopier;

// While a sweep writes, the log may grow to about this many frames (64 MiB of
// 4 KiB pages, a few slices) before the sweep lets its copier catch up and
// starts the log over.
inline constexpr int kSweepLogFrames = 16000;

// The state of a connection's busy wait and of its share of the log's
// upkeep; it must outlive the connection.
struct BusyWait {
    explicit BusyWait(std::chrono::milliseconds limit) noexcept : timeout(limit) {}

    std::chrono::milliseconds timeout;
    // While set, a wait ends after this long instead: a checkpoint that holds
    // other writers back must give up soon rather than make them wait.
    std::optional<std::chrono::milliseconds> cap;
    std::chrono::steady_clock::time_point started;
    // The log size (in frames) at which the next restarting checkpoint is tried.
    int next_restart_at = 0;
    // The log size after this connection's last commit.
    int log_frames = 0;
    // Set while this connection sweeps: it keeps the log small for everyone,
    // through `log_copier` when it has one, by its own checkpoints otherwise.
    bool sweeping = false;
    LogCopier* log_copier = nullptr;
};

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// Opens `path` with `flags`, extended result codes and the busy wait. On
// failure nothing is left open; a "cannot open" message names the path.
[[nodiscard]] quenlith_core::error::Result<DbHandle> open_connection(const std::string& path, int flags,
                                                                     BusyWait& wait);

// The settings every store connection has: the page cache, foreign keys.
[[nodiscard]] quenlith_core::error::Result<void> configure_connection(sqlite3* db);

// A file in write-ahead-log mode is read through its -shm index, which SQLite
// must be able to create; in a directory this process cannot write, it
// cannot. When `db` cannot read its file for that reason alone, and no
// write-ahead log with commits lies beside the file, returns a read-only
// connection that reads the database file as it stands (SQLite's
// "immutable"); otherwise returns `db` unchanged, to fail as it would.
[[nodiscard]] DbHandle readable_connection(DbHandle db, BusyWait& wait);

// Puts a file this connection can write into write-ahead-log mode, and sets
// what every connection needs to keep the log small: synchronous commits and
// the checkpoint after commits. Never fails: a file that cannot change its
// mode now (a read-only directory, another connection busy past the wait)
// keeps its rollback journal, and the next opening tries again.
void use_write_ahead_log(sqlite3* db, BusyWait& wait);

// Copies the whole log into the database file and starts it over, waiting
// briefly for the readers of the moment (not for the whole busy wait: other
// writers wait meanwhile). Tried again later when readers stay.
void restart_log(sqlite3* db, BusyWait& wait) noexcept;

// The same, and the log file cut to nothing, so that none of the old frames
// stays on the disk. False when a reader kept it (the next truncating
// checkpoint clears it then).
bool truncate_log(sqlite3* db, BusyWait& wait) noexcept;

// Whether the file of `db` is in write-ahead-log mode.
[[nodiscard]] bool uses_write_ahead_log(sqlite3* db);

}  // namespace quenlith_sqlite
