#include "sweep_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace quenlith_sqlite {

using quenlith_core::error::fail;
using quenlith_core::error::Result;
using quenlith_core::error::RuntimeError;

namespace {

constexpr std::chrono::milliseconds kPoll{2};

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

RuntimeError system_error(const std::string& what, const std::string& path) {
    return RuntimeError::storage(what + " " + path + ": " + std::strerror(errno));
}

// The lock file is made with the database file's permissions, so that every
// user who may write the store may sweep it. A lock needs only a descriptor
// open for reading.
mode_t lock_file_mode(const std::string& database) {
    struct stat file {};
    if (::stat(database.c_str(), &file) != 0) return 0644;
    return file.st_mode & 0666;
}

}  // namespace

Result<SweepLock> SweepLock::take(const std::string& database, std::chrono::milliseconds wait) {
    if (database.empty()) return SweepLock();
    const std::string path = database + "-sweep";
    const mode_t mode = lock_file_mode(database);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.get() < 0) return fail(system_error("cannot open the sweep lock", path));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // The holder before us removes the file before it lets go: a lock
            // on a file that is no longer the one at `path` is worth nothing.
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                return SweepLock(fd.release(), path);
            }
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(system_error("cannot lock", path));
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(RuntimeError::storage("another sweep of this file is still running",
                                              quenlith_core::error::Cause::Busy));
        }
        std::this_thread::sleep_for(kPoll);
    }
}

bool SweepLock::is_held(const char* database) noexcept {
    if (database == nullptr || *database == '\0') return false;
    try {
        const Descriptor fd(::open((std::string(database) + "-sweep").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return false;
        // A shared lock is granted unless a sweep holds the exclusive one;
        // closing the descriptor lets go of it at once.
        return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    } catch (...) {  // no memory for the name: as if no sweep ran
        return false;
    }
}

SweepLock::SweepLock(SweepLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SweepLock::~SweepLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace quenlith_sqlite
