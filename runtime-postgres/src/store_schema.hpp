#pragma once
// The PostgreSQL store's schema: its tables, their creation and the checks
// of an existing store's version (store_schema.cpp), and the advisory locks
// other operations take by the store's key.

#include <cstdint>
#include <string_view>

namespace quenlith_postgres {

// The classes of the two-key advisory locks; the second key is the store's.
inline constexpr std::int32_t kSchemaLockClass = 0x716c0001;
inline constexpr std::int32_t kSweepLockClass = 0x716c0002;

inline constexpr std::string_view kReadSetting = "SELECT value FROM store_settings WHERE name = $1";

// The second key of the store's advisory locks.
[[nodiscard]] std::int32_t store_key(std::string_view store_name);

}  // namespace quenlith_postgres
