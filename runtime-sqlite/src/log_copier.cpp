#include "log_copier.hpp"

namespace quenlith_sqlite {

std::unique_ptr<LogCopier> LogCopier::start(const std::string& database) noexcept {
    try {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        DbHandle db(raw);
        if (rc != SQLITE_OK) return nullptr;
        // A first read opens the log and its index; before it, a checkpoint
        // on this connection would find no log to copy.
        if (sqlite3_exec(db.get(), "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        std::unique_ptr<LogCopier> copier(new LogCopier(std::move(db)));
        copier->thread_ = std::thread(&LogCopier::run, copier.get());
        return copier;
    } catch (...) {  // no memory or no thread: the sweep copies the log itself
        return nullptr;
    }
}

LogCopier::~LogCopier() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LogCopier::committed() noexcept {
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++announced_;
    } catch (...) {  // the next commit announces this one too
        return;
    }
    changed_.notify_all();
}

void LogCopier::catch_up() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = announced_;
    changed_.wait(lock, [&] { return copied_ >= target; });
}

void LogCopier::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || announced_ > copied_; });
        if (announced_ == copied_) return;  // stopping, with nothing left to copy
        const std::uint64_t covering = announced_;
        lock.unlock();
        // Copies what it can: frames that a reader of an older state still
        // needs stay in the log for a later copy.
        sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        copied_ = covering;
        changed_.notify_all();
    }
}

}  // namespace quenlith_sqlite
