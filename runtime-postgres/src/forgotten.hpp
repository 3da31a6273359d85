#pragma once
// The forgotten memories a rescoring reads, and its write-back of those the
// policy keeps. Each runs inside the caller's `Connection::with`.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "connection.hpp"
#include "store.hpp"

namespace quenlith_postgres::forgotten {

// Up to `limit` forgotten memories with a `seq` after `after`, in `seq`
// order. A row whose timestamp, kind or importance another program wrote
// unreadably is passed over: it stays forgotten.
[[nodiscard]] Result<std::vector<quenlith_core::store::ForgottenMemory>> read(Connection& conn,
                                                                             std::optional<std::int64_t> after,
                                                                             std::uint64_t limit);

// Writes the revivals in one transaction, each only while its memory is
// still forgotten; returns how many were written.
[[nodiscard]] Result<std::uint64_t> revive(Connection& conn, std::span<const quenlith_core::store::Revival> revivals);

}  // namespace quenlith_postgres::forgotten
