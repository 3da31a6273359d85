#pragma once
// The one rule for every `limit` a call takes (query, query_page, search,
// get_snapshots), on every backend: the databases take a limit as a signed
// 64-bit integer, so a larger one is refused before any work, always with the
// same message, as an error of the call's own kind.

#include <cstdint>
#include <limits>
#include <string_view>

#include "error.hpp"

namespace quenlith_core::limits {

inline constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// How many memories a listing (query, query_page) returns when the call
// names no limit.
inline constexpr std::uint64_t kDefaultListingLimit = 20;
inline constexpr std::string_view kLimitTooLarge = "out of range integral type conversion attempted";

// Nothing when `limit` can be given to the database; else the error, of `kind`.
[[nodiscard]] error::Result<void> check_limit(std::uint64_t limit, error::RuntimeError::Kind kind);

}  // namespace quenlith_core::limits
