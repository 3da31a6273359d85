// PostgresStore: forgetting on request (erasure.hpp).

#include "postgres_store.hpp"

#include "erasure.hpp"

namespace quenlith_postgres {

// Like every operation of the store, this runs under the store's mutex through the connection's
// `with`, so an erasure never interleaves with another call on this connection; the work itself is
// erasure::erase's.
Result<std::vector<quenlith_types::Uuid>> PostgresStore::erase(std::span<const quenlith_types::Uuid> ids) const {
    return conn_->with([&](Connection& conn) { return erasure::erase(conn, ids); });
}

// The same pattern as `erase`: only the locking is added here.
Result<bool> PostgresStore::redact(const quenlith_types::Uuid& id, std::string_view replacement) const {
    return conn_->with([&](Connection& conn) { return erasure::redact(conn, id, replacement); });
}

Result<quenlith_core::store::PurgeSlice> PostgresStore::purge_candidates(
    const quenlith_core::store::PurgeFilter& filter, std::optional<std::int64_t> after, std::uint64_t limit) const {
    // The filter, `after` and `limit` reach erasure::purge_candidates unchanged.
    return conn_->with([&](Connection& conn) { return erasure::purge_candidates(conn, filter, after, limit); });
}

}  // namespace quenlith_postgres
