#pragma once
// One sweep of a file at a time, across threads and processes.
//
// A sweep writes in slices, each its own transaction, so SQLite's write lock
// alone does not keep two sweeps apart. The sweep lock is an advisory lock
// (flock) on a file beside the database, "<database>-sweep", which exists
// only while a sweep holds it. The operating system drops the lock when its
// holder dies, so a killed sweep never blocks the next one. The database file
// itself is not used: closing a second descriptor of it would drop SQLite's
// own POSIX locks of this process.

#include <chrono>
#include <string>

#include "error.hpp"

namespace quenlith_sqlite {

class SweepLock {
public:
    // Takes the lock of the database file `database` (an absolute path, as
    // SQLite names the file), waiting up to `wait` for another sweep to end.
    // An empty name (a database in memory, or a private temporary one) needs
    // no lock. Fails with "another sweep of this file is still running" when
    // the wait runs out, or with the system's reason when the lock file
    // cannot be made.
    [[nodiscard]] static quenlith_core::error::Result<SweepLock> take(const std::string& database,
                                                                      std::chrono::milliseconds wait);

    // Whether another connection (of this process or another) holds the
    // lock of `database` now. A lock file left by a killed sweep is not held.
    [[nodiscard]] static bool is_held(const char* database) noexcept;

    SweepLock(SweepLock&& other) noexcept;
    SweepLock& operator=(SweepLock&&) = delete;
    SweepLock(const SweepLock&) = delete;
    SweepLock& operator=(const SweepLock&) = delete;
    ~SweepLock();  // removes the lock file, then lets go of the lock

private:
    SweepLock() = default;
    SweepLock(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

}  // namespace quenlith_sqlite
