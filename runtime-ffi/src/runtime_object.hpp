#pragma once
// The Runtime instance as the binding sees it: the object header, the store
// (constructed in place once the object is allocated), the caller's
// embedder and reranker, and the number of calls currently using it; how a
// call borrows it; and the interpreter lock around store calls.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "embedding.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"
#include "vector_backlog.hpp"

namespace quenlith_runtime {

using StoreOwner = std::unique_ptr<quenlith_core::store::Store>;

inline constexpr char kClosedMessage[] = "this Runtime is closed; open a new Runtime to use the store again";

struct RuntimeObject {
    using Backlog = quenlith_core::vector_backlog::Backlog;

    PyObject_HEAD
    alignas(StoreOwner) std::byte owner_bytes[sizeof(StoreOwner)];
    std::size_t borrows;
    bool closed;  // the store has been destroyed; set and read with the interpreter lock held
    // Search by meaning: the callable and the model name (a str), both null
    // without an embedder. Strong references, visited by the collector.
    PyObject* embedder;
    PyObject* embedder_name;
    // The caller's reranker, or null. A strong reference, visited too.
    PyObject* reranker;
    // With an embedder that recording does not wait for, what was left
    // without a vector (constructed in place; trivially destroyed).
    bool embeds_later;
    alignas(Backlog) std::byte backlog_bytes[sizeof(Backlog)];

    StoreOwner& owner() noexcept { return *std::launder(reinterpret_cast<StoreOwner*>(owner_bytes)); }
    quenlith_core::store::Store& store() noexcept { return *owner(); }
    Backlog& backlog() noexcept { return *std::launder(reinterpret_cast<Backlog*>(backlog_bytes)); }
};
static_assert(std::is_trivially_destructible_v<quenlith_core::vector_backlog::Backlog>);

inline RuntimeObject& as_runtime(PyObject* object) noexcept { return *reinterpret_cast<RuntimeObject*>(object); }

// Shared access to a Runtime for the length of one call. No call ever needs
// exclusive access, so a call in progress never blocks another; the counter
// only records how many are running.
class SharedAccess {
public:
    explicit SharedAccess(PyObject* self) noexcept : object_(as_runtime(self)) {
        ++object_.borrows;
        if (t_depth < t_active.size()) t_active[t_depth] = &object_;
        ++t_depth;
    }
    ~SharedAccess() {
        --t_depth;
        --object_.borrows;
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

    [[nodiscard]] const quenlith_core::store::Store& store() const noexcept { return object_.store(); }
    [[nodiscard]] bool closed() const noexcept { return object_.closed; }
    [[nodiscard]] const RuntimeObject& object() const noexcept { return object_; }
    // For the state a call may change besides the store (the backlog).
    [[nodiscard]] RuntimeObject& runtime() const noexcept { return object_; }

    // Whether this thread is inside a call on `object` (user code run during
    // a call, such as an iterable of events, might close the Runtime).
    [[nodiscard]] static bool inside_call_on(const RuntimeObject& object) noexcept {
        const std::size_t known = t_depth < t_active.size() ? t_depth : t_active.size();
        for (std::size_t i = 0; i < known; ++i) {
            if (t_active[i] == &object) return true;
        }
        return false;
    }

private:
    static constexpr std::size_t kTrackedDepth = 8;
    static thread_local inline std::array<const RuntimeObject*, kTrackedDepth> t_active{};
    static thread_local inline std::size_t t_depth = 0;

    RuntimeObject& object_;
};

// ---------------------------------------------------------------------------
// The interpreter lock around store calls.
//
// Lock order: a thread lets go of the interpreter lock before it waits for
// the store's mutex (or for SQLite's file locks, or for another sweep), and
// takes the interpreter lock back only after letting go of the mutex, with
// one exception: the sweep's result is built inside the sweep, mutex held
// (InterpreterHeld). That cannot deadlock, because no thread ever waits for
// the mutex while holding the interpreter lock.


inline thread_local PyThreadState* t_released_state = nullptr;

inline void release_interpreter() noexcept { t_released_state = PyEval_SaveThread(); }

inline void reacquire_interpreter() noexcept { PyEval_RestoreThread(std::exchange(t_released_state, nullptr)); }

inline constexpr quenlith_core::store::CallerLock kInterpreterLock{release_interpreter, reacquire_interpreter};

// The interpreter lock, taken back for a while inside a store call.
class InterpreterHeld {
public:
    InterpreterHeld() noexcept { reacquire_interpreter(); }
    ~InterpreterHeld() { release_interpreter(); }
    InterpreterHeld(const InterpreterHeld&) = delete;
    InterpreterHeld& operator=(const InterpreterHeld&) = delete;
};

[[nodiscard]] inline quenlith_types::Failure<CallError> closed_error() {
    return runtime_error(kClosedMessage, Cause::Closed);
}

// The Runtime's embedder for one call, or nothing.
[[nodiscard]] inline CallResult<std::optional<Embedder>> embedder_of(RuntimeObject& runtime) {
    if (runtime.embedder == nullptr) return std::optional<Embedder>();
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(runtime.embedder_name, &size);
    if (name == nullptr) return python_error_set();
    return std::optional<Embedder>(Embedder{borrow(runtime.embedder), std::string(name, static_cast<std::size_t>(size)),
                                            runtime.embeds_later ? &runtime.backlog() : nullptr});
}

}  // namespace quenlith_runtime
