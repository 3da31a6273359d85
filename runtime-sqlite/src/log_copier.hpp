#pragma once
// A sweep's checkpoints, on a thread of their own.
//
// Each slice of a sweep of a large store changes thousands of pages, which its
// commit appends to the write-ahead log; copying them on into the database
// file and syncing it takes about as long again, most of it waiting for the
// disk. A LogCopier does that copying on a connection and thread of its own
// while the sweep writes its next slice. A copying checkpoint (PASSIVE) waits
// for nobody and holds no lock that a reader or writer needs.
//
// The log only starts over once every frame in it has been copied, so the
// sweep lets the copier catch up whenever the log has grown past a bound.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared_file.hpp"

namespace quenlith_sqlite {

class LogCopier {
public:
    // A copier for the database file `database` (as SQLite names it), or null
    // when none can be had (no thread, or the file does not open again); the
    // sweep then checkpoints after each of its commits itself.
    [[nodiscard]] static std::unique_ptr<LogCopier> start(const std::string& database) noexcept;

    LogCopier(const LogCopier&) = delete;
    LogCopier& operator=(const LogCopier&) = delete;
    ~LogCopier();  // copies what was committed before, then stops

    // Commits were added to the log; the copier copies them soon.
    void committed() noexcept;
    // Waits until a copy that began after the last `committed` has ended.
    void catch_up();

private:
    explicit LogCopier(DbHandle db) noexcept : db_(std::move(db)) {}
    void run();

    DbHandle db_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t announced_ = 0;  // commits announced so far
    std::uint64_t copied_ = 0;     // commits that the last finished copy covered
    bool stopping_ = false;
    std::thread thread_;  // started once everything above is set up
};

}  // namespace quenlith_sqlite
