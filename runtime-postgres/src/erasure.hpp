#pragma once
// Forgetting on request in a PostgreSQL store. Each runs inside the
// caller's `Connection::with`.
//
// The rows go in the transaction; what PostgreSQL keeps of them afterwards
// is its own: the dead row versions stay in the table's and the indexes'
// pages until VACUUM (or autovacuum) reclaims them, and the server's
// write-ahead log, its archive and any backup hold them for as long as
// those are kept. No client can reach those, so a scrub has nothing to do here;
// the README says what an operator can do.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "store.hpp"

namespace quenlith_postgres::erasure {

[[nodiscard]] Result<std::vector<quenlith_types::Uuid>> erase(Connection& conn,
                                                              std::span<const quenlith_types::Uuid> ids);
[[nodiscard]] Result<bool> redact(Connection& conn, const quenlith_types::Uuid& id, std::string_view replacement);
// Keys are the events' `seq`.
[[nodiscard]] Result<quenlith_core::store::PurgeSlice> purge_candidates(Connection& conn,
                                                                        const quenlith_core::store::PurgeFilter& filter,
                                                                        std::optional<std::int64_t> after,
                                                                        std::uint64_t limit);

}  // namespace quenlith_postgres::erasure
