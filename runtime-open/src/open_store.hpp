#pragma once
// Picks the backend for a location, once, when a store is opened: a
// `postgresql://` or `postgres://` URL names a PostgreSQL database, any
// other text a SQLite file (or SQLite URI). Only this target knows the
// backends; the binding sees the Store interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "policy.hpp"
#include "store.hpp"

namespace quenlith_open {

// Whether `location` names a PostgreSQL database rather than a file.
[[nodiscard]] bool is_postgres_location(std::string_view location) noexcept;

// Whether `location` starts as a libpq connection string does ("host=...",
// "dbname = ..."; a keyword of libpq's, then "="), which is refused rather
// than taken for a file name. "./host=x.db" names a file.
[[nodiscard]] bool looks_like_connection_string(std::string_view location) noexcept;

// How many events the first open of `location` for writing will index
// before it answers (a SQLite file written before its full-text index
// existed, or with an older one): 0 for a PostgreSQL database, which indexes
// as it records, and for a file that is current, missing or unreadable.
[[nodiscard]] std::uint64_t events_to_index(std::string_view location) noexcept;

// The policy name the store at `location` was created or last opened with,
// read without writing anything; nothing when it records none or cannot be
// read now.
[[nodiscard]] std::optional<std::string> recorded_policy_at(std::string_view location) noexcept;

[[nodiscard]] quenlith_core::error::Result<std::unique_ptr<quenlith_core::store::Store>> open_store(
    std::string_view location, quenlith_core::policy::RuntimePolicy policy,
    quenlith_core::store::OpenOptions options = {});

}  // namespace quenlith_open
