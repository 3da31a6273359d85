#pragma once
// The PostgreSQL store's rows: the columns a memory is read from, the
// statements and limits several of its operations share, and the decoding of
// rows into the core's values (rows that another program wrote badly fail
// as a storage error naming the column, as the SQLite store's do).
//
// Used only by the store's own files (store_*.cpp).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "json_text.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_postgres {

// Names are unqualified: the session's search path is the store's schema
// (with pg_catalog searched first, as always).
//
// The columns of a memory row: 0-11 as SQLite's query rows, 12 the order
// events were recorded in, 13 whether the memory is pinned.
#define QUENLITH_MEMORY_SELECT                                                                    \
    "SELECT e.id, e.\"timestamp\", e.source, e.kind, e.content, e.metadata, e.importance,\n" \
    "       m.salience, m.tier, m.occurrence_count, m.last_accessed,\n"                         \
    "       EXISTS (SELECT 1 FROM overrides o WHERE o.target_id = e.id), e.seq,\n"              \
    "       COALESCE(p.pinned, false)"
#define QUENLITH_MEMORY_FROM                         \
    "\n  FROM events e\n"                           \
    "  JOIN memory_state m ON m.event_id = e.id\n"   \
    "  LEFT JOIN memory_pins p ON p.event_id = e.id"
#define QUENLITH_MEMORY_COLUMNS QUENLITH_MEMORY_SELECT QUENLITH_MEMORY_FROM

inline constexpr std::string_view kMemoryColumns = QUENLITH_MEMORY_COLUMNS;
inline constexpr std::string_view kById = QUENLITH_MEMORY_COLUMNS " WHERE e.id = $1";
inline constexpr int kSeqColumn = 12;
inline constexpr int kPinnedColumn = 13;

inline constexpr std::string_view kPin =
    "INSERT INTO memory_pins (event_id, pinned, floor_tier, held_salience, decay_from) VALUES ($1, true, $2, $3, $4)\n"
    "  ON CONFLICT (event_id) DO UPDATE SET pinned = true, floor_tier = excluded.floor_tier,\n"
    "     held_salience = excluded.held_salience,\n"
    "     decay_from = COALESCE(excluded.decay_from, memory_pins.decay_from)";

inline constexpr const char* kReadOnly = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
inline constexpr auto kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

[[nodiscard]] RuntimeError storage(std::string detail);

template <class Enum, std::size_t N>
quenlith_types::Expected<Enum, std::string> read_enum(std::string_view stored,
                                                      const std::array<std::string_view, N>& forms) {
    auto index = quenlith_types::read_json_variant(stored, forms);
    if (!index) return quenlith_core::error::fail(std::move(index).error());
    return static_cast<Enum>(index.value());
}

[[nodiscard]] quenlith_types::Expected<std::uint64_t, std::string> read_unsigned(std::string_view text,
                                                                                std::uint64_t max);
[[nodiscard]] Result<std::uint64_t> count_at(const Rows& rows, int row, int column);

// Columns 0-11 of a memory row.
[[nodiscard]] Result<quenlith_types::ScoredMemory> read_memory(const Rows& rows, int row);
[[nodiscard]] std::int64_t seq_at(const Rows& rows, int row);
// Whether (a, a_seq) comes before (b, b_seq): by timestamp, then by the order
// the events were recorded in.
[[nodiscard]] bool earlier(const quenlith_types::UtcDateTime& a, std::int64_t a_seq,
                           const quenlith_types::UtcDateTime& b, std::int64_t b_seq);

// The events that override `id`, oldest first (by timestamp, then by the
// order they were recorded in).
[[nodiscard]] Result<std::vector<quenlith_types::Uuid>> overridden_by(Connection& conn, const std::string& id);

// A memory row with its links and pin.
[[nodiscard]] Result<quenlith_core::store::MemoryDetail> read_detail_row(Connection& conn, const Rows& rows, int row);

struct Linked {
    quenlith_core::store::MemoryDetail detail;
    std::int64_t seq = 0;
};

[[nodiscard]] Result<std::optional<Linked>> read_linked(Connection& conn, const std::string& id);

// Collects the ids reachable from `start` by `sql`, `start` excluded.
[[nodiscard]] Result<void> follow(Connection& conn, std::string_view sql, const std::string& start,
                                  std::set<std::string>& seen);

// A pin's stored tier and instant; nothing when absent or unreadable.
[[nodiscard]] std::optional<quenlith_types::MemoryTier> stored_tier(const Rows& rows, int row, int column);
[[nodiscard]] std::optional<quenlith_types::UtcDateTime> stored_instant(const Rows& rows, int row, int column);

// The newest `limit` snapshots, oldest first.
[[nodiscard]] Result<std::vector<quenlith_core::store::Snapshot>> read_snapshots(Connection& conn,
                                                                                 std::uint64_t limit);

}  // namespace quenlith_postgres
