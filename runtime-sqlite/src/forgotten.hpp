#pragma once
// The forgotten memories a rescoring reads, and its write-back of those the
// policy keeps. Each runs on a connection whose store lock the caller holds.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"
#include "store.hpp"

namespace quenlith_sqlite::forgotten {

using quenlith_core::error::Result;

// Up to `limit` forgotten memories with a memory rowid after `after`, in
// rowid order. A row whose timestamp, kind or importance another program
// wrote unreadably is passed over: it stays forgotten.
[[nodiscard]] Result<std::vector<quenlith_core::store::ForgottenMemory>> read(sqlite3* db,
                                                                             std::optional<std::int64_t> after,
                                                                             std::uint64_t limit);

// Writes the revivals in one transaction, each only while its memory is
// still forgotten; returns how many were written.
[[nodiscard]] Result<std::uint64_t> revive(sqlite3* db, std::span<const quenlith_core::store::Revival> revivals);

}  // namespace quenlith_sqlite::forgotten
