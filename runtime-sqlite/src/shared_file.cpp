#include "shared_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "log_copier.hpp"
#include "statement.hpp"
#include "sweep_lock.hpp"

namespace quenlith_sqlite {

using quenlith_core::error::fail;
using quenlith_core::error::Result;
using quenlith_core::error::RuntimeError;

namespace {

// Checkpoints. SQLite's own automatic checkpoint (PASSIVE, from 1000 frames,
// about 4 MiB) copies what it can without waiting for anybody, and the next
// writer starts the log over once everything is copied. It cannot start over
// while any reader still uses the log, so under a steady stream of readers
// the log would grow without bound: from kRestartFrames on, the checkpoint
// waits briefly for the readers of the moment to finish (readers that begin
// meanwhile read the database file and are no obstacle) so that the log
// starts over. Writers wait for that checkpoint, so it waits no longer than
// kRestartWait; when it gives up, it is tried again once the log has grown
// by another quarter of the bound. The file is cut back to the journal size
// limit (shared_file.hpp) whenever the log starts over.
constexpr int kPassiveFrames = 1000;
constexpr int kRestartFrames = 4000;
constexpr std::chrono::milliseconds kRestartWait{250};

// While a sweep runs, its connection keeps the log small (see log_copier.hpp)
// and the commits of other connections leave the copying to it: a slice's
// thousands of pages would otherwise be copied, and the disk synced, in the
// time of whichever agent's record came next.
int checkpoint_after_commit(void* context, sqlite3* db, const char* schema, int frames) noexcept {
    auto& wait = *static_cast<BusyWait*>(context);
    wait.log_frames = frames;
    if (frames < kRestartFrames) wait.next_restart_at = kRestartFrames;
    if (frames < kPassiveFrames) return SQLITE_OK;
    if (wait.log_copier != nullptr) {
        wait.log_copier->committed();
        return SQLITE_OK;
    }
    if (!wait.sweeping && SweepLock::is_held(sqlite3_db_filename(db, schema))) return SQLITE_OK;
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (frames >= wait.next_restart_at && !wait.sweeping) restart_log(db, wait);
    // The commit has happened whatever the checkpoint did: an error here
    // would make the committed statement report a failure.
    return SQLITE_OK;
}

// Waiting out another connection's lock. SQLite's own busy timeout sleeps
// ever longer between retries (up to 100 ms at a time), so under sustained
// load a waiter keeps missing the short gaps between other writers'
// transactions and gives up; retrying every millisecond for the same time
// finds them.
int retry_while_busy(void* context, int attempts) noexcept {
    auto& wait = *static_cast<BusyWait*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) wait.started = now;
    const auto limit = wait.cap ? std::min(*wait.cap, wait.timeout) : wait.timeout;
    if (now - wait.started >= limit) return 0;
    sqlite3_sleep(1);
    return 1;
}

// A file name as the path part of a "file:" URI.
std::string uri_path(const char* file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char* c = file; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '%' || byte == '?' || byte == '#') {
            escaped.push_back('%');
            escaped.push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0xf]);
        } else {
            escaped.push_back(*c);
        }
    }
    return escaped;
}

bool cannot_set_up_the_log_index(int rc) noexcept {
    return rc == SQLITE_READONLY_DIRECTORY || rc == SQLITE_READONLY_CANTINIT || (rc & 0xff) == SQLITE_CANTOPEN;
}

}  // namespace

Result<DbHandle> open_connection(const std::string& path, int flags, BusyWait& wait) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    DbHandle db(raw);  // closes a half-opened connection on every failure path
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        if ((rc & 0xff) == SQLITE_CANTOPEN) message.append(": ").append(path);
        return fail(RuntimeError::storage(std::move(message), cause_of(rc)));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_handler(db.get(), retry_while_busy, &wait);
    return db;
}

Result<void> configure_connection(sqlite3* db) {
    if (auto sized = execute(db, kPageCacheSetting); !sized) return sized;
    // Freed space zeroed on every change, not only while erasing: a row
    // rewritten earlier (a posting block, the posting tail folded, an FTS5
    // segment merged) would otherwise leave a copy of its words in free
    // space that erasing the memory later never reaches. Debian's SQLite
    // does this by default; a library built otherwise is made to.
    if (auto secure = execute(db, "PRAGMA secure_delete = ON"); !secure) return secure;
    // Debian's SQLite leaves foreign keys off by default; the schema relies on them.
    int enabled = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || !enabled) {
        return fail(last_error(db, RuntimeError::Kind::Storage));
    }
    return {};
}

DbHandle readable_connection(DbHandle db, BusyWait& wait) {
    const int rc = sqlite3_exec(db.get(), "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    if (!cannot_set_up_the_log_index(rc)) return db;
    const char* file = sqlite3_db_filename(db.get(), "main");
    if (file == nullptr || *file == '\0') return db;
    // A log with frames in it holds commits the database file may lack yet:
    // reading the file alone would show an older state.
    struct stat log {};
    if (::stat(sqlite3_filename_wal(file), &log) == 0 && log.st_size > 0) return db;
    auto reopened = open_connection("file:" + uri_path(file) + "?immutable=1",
                                    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, wait);
    if (!reopened) return db;
    return std::move(reopened).value();
}

void use_write_ahead_log(sqlite3* db, BusyWait& wait) {
    // FULL: in write-ahead-log mode a commit is one append to the log and one
    // sync of it, and a call that returned has its change on the disk. (NORMAL
    // would skip that sync and lose the last commits to a power cut.)
    (void)execute(db, "PRAGMA synchronous = FULL");
    sqlite3_wal_hook(db, checkpoint_after_commit, &wait);
    wait.next_restart_at = kRestartFrames;
    if (sqlite3_db_readonly(db, "main") != 0) return;
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return;  // in memory, or a private temporary file
    (void)execute(db, "PRAGMA journal_mode = WAL");
    (void)execute(db, kJournalSizeLimit);
}

namespace {

bool start_log_over(sqlite3* db, BusyWait& wait, int mode) noexcept {
    wait.cap = kRestartWait;
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
    wait.cap.reset();
    if (rc != SQLITE_OK) {
        wait.next_restart_at = wait.log_frames + kRestartFrames / 4;
        return false;
    }
    // The next commit writes the log from its start.
    wait.next_restart_at = kRestartFrames;
    wait.log_frames = 0;
    return true;
}

}  // namespace

void restart_log(sqlite3* db, BusyWait& wait) noexcept { (void)start_log_over(db, wait, SQLITE_CHECKPOINT_RESTART); }

bool truncate_log(sqlite3* db, BusyWait& wait) noexcept { return start_log_over(db, wait, SQLITE_CHECKPOINT_TRUNCATE); }

bool uses_write_ahead_log(sqlite3* db) {
    auto statement = Statement::prepare(db, "PRAGMA journal_mode", RuntimeError::Kind::Storage);
    if (!statement) return false;
    auto row = statement->step();
    if (!row || !row.value()) return false;
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
    return mode != nullptr && std::string_view(mode) == "wal";
}

}  // namespace quenlith_sqlite
