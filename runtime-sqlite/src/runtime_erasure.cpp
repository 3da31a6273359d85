// SqliteRuntime: forgetting on request (erasure.hpp).
#include "runtime_connection.hpp"

#include <thread>

#include "erasure.hpp"
#include "pacing.hpp"

namespace quenlith_sqlite::runtime {

using quenlith_core::pacing::kBetweenSlices;
using quenlith_core::pacing::kSliceWork;

// ---------------------------------------------------------------------------
// forgetting on request (erasure.hpp)

namespace {

// A private in-memory copy of the index (kept while the file could not be
// written) still holds what was just deleted or replaced: it is dropped,
// and the next search finds the file's index or makes a new copy.
Result<void> forget_private_index(Connection& conn) {
    if (conn.search_index().placement != search::Placement::Memory) return {};
    conn.search_index() = search::IndexState{};
    return execute(conn.db(), "DROP TABLE IF EXISTS temp.memory_search_copy");
}

}  // namespace

Result<std::vector<quenlith_types::Uuid>> SqliteRuntime::erase(std::span<const quenlith_types::Uuid> ids) const {
    return conn_->with([&](Connection& conn) -> Result<std::vector<quenlith_types::Uuid>> {
        auto erased = erasure::erase(conn.db(), ids);
        if (!erased) return erased;
        if (auto dropped = forget_private_index(conn); !dropped) return fail(std::move(dropped).error());
        return erased;
    });
}

Result<bool> SqliteRuntime::redact(const quenlith_types::Uuid& id, std::string_view replacement) const {
    return conn_->with([&](Connection& conn) -> Result<bool> {
        auto replaced = erasure::redact(conn.db(), id, replacement);
        if (!replaced) return replaced;
        if (auto dropped = forget_private_index(conn); !dropped) return fail(std::move(dropped).error());
        return replaced;
    });
}

Result<quenlith_core::store::PurgeSlice> SqliteRuntime::purge_candidates(const quenlith_core::store::PurgeFilter& filter,
                                                                         std::optional<std::int64_t> after,
                                                                         std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return erasure::purge_candidates(conn.db(), filter, after, limit); });
}

Result<void> SqliteRuntime::scrub() const {
    auto plan = conn_->with([](Connection& conn) { return erasure::begin_scrub(conn.db()); });
    if (!plan) return fail(std::move(plan).error());
    // Between steps the connection is free for this runtime's other callers
    // and the write lock for other processes, as between a sweep's slices.
    while (plan->has_value()) {
        std::this_thread::sleep_for(kBetweenSlices);
        auto done = conn_->with([&](Connection& conn) { return erasure::scrub_step(conn.db(), **plan, kSliceWork); });
        if (!done) return fail(std::move(done).error());
        if (done.value()) break;
    }
    // Best effort: a reader that holds the log is no failure of this call.
    conn_->with([](Connection& conn) { (void)truncate_log(conn.db(), conn.busy_wait()); });
    return {};
}

}  // namespace quenlith_sqlite::runtime
