#pragma once
// The one error type of the model and the store. Every fallible operation
// returns Result<T>: its value or a RuntimeError, never an exception.
//
// An error carries two separate things: its Kind, which only chooses the
// prefix of the message ("storage error: ..."), and its Cause, which says
// what went wrong in terms a caller can act on (retry, fix the argument,
// give up). The binding raises one Python class per cause; the message is
// the same whatever the cause.

#include <string>
#include <utility>

#include "expected.hpp"

namespace quenlith_core::error {

// What a caller can do about an error. Set where the error is born: from
// SQLite's result code, from libpq's connection status and SQLSTATE, or by
// the check that refused an argument. A broken invariant is not a cause:
// it is an exception (quenlith_types::InternalFault), never a value.
enum class Cause {
    Storage,          // the store failed, nothing more specific is known
    InvalidArgument,  // a value the caller passed is refused; the same call fails again
    NotFound,         // a memory or event the call names does not exist
    Busy,             // a lock wait ran out (busy timeout, lock timeout); safe to retry later
    Unavailable,      // the server cannot be reached or the connection dropped; nothing was changed
    CommitUnknown,    // the connection dropped during a commit: whether it was stored is unknown
    NotSupported,     // this store or this Runtime lacks the feature asked for
    Closed,           // a call on a closed Runtime
    Corrupt,          // the file is damaged, or is not a store of this runtime
};

class RuntimeError {
public:
    enum class Kind { Storage, Query, Search };

    static RuntimeError storage(std::string detail, Cause cause = Cause::Storage) {
        return {Kind::Storage, cause, std::move(detail)};
    }
    static RuntimeError query(std::string detail, Cause cause = Cause::Storage) {
        return {Kind::Query, cause, std::move(detail)};
    }
    static RuntimeError search(std::string detail, Cause cause = Cause::Storage) {
        return {Kind::Search, cause, std::move(detail)};
    }
    static RuntimeError of_kind(Kind kind, std::string detail, Cause cause = Cause::Storage) {
        return {kind, cause, std::move(detail)};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] Cause cause() const noexcept { return cause_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

    // The same error with another cause (where a layer above knows better
    // than the one that made it, e.g. a wait that ran out).
    [[nodiscard]] RuntimeError with_cause(Cause cause) && {
        cause_ = cause;
        return std::move(*this);
    }

    // "storage error: {}", "query error: {}" or "search error: {}".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

private:
    RuntimeError(Kind kind, Cause cause, std::string detail) : kind_(kind), cause_(cause), detail_(std::move(detail)) {}

    Kind kind_;
    Cause cause_;
    std::string detail_;
};

template <class T>
using Result = quenlith_types::Expected<T, RuntimeError>;

using quenlith_types::fail;

}  // namespace quenlith_core::error
