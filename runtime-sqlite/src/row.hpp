#pragma once
// One row of the join of `events` and `memory_state` as stored, and its
// conversion into a ScoredMemory. Queries and the sweep read rows this way.

#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "error.hpp"
#include "quenlith_types.hpp"

namespace quenlith_sqlite {

// The twelve selected columns, in SELECT order, read by the column rules
// but not copied: valid until the statement steps again.
struct RowView {
    std::string_view id;
    std::string_view timestamp;
    std::string_view source;
    std::string_view kind;
    std::string_view content;
    std::string_view metadata;
    std::string_view importance;
    double salience = 0.0;
    std::string_view tier;
    std::uint32_t occurrence_count = 0;
    std::string_view last_accessed;
    bool is_overridden = false;
};

// What a sweep keeps of one row: what its rescoring reads. Of the event only
// the id, timestamp, kind and importance are set; the row's other texts are
// checked as a query checks them, and not kept.
struct SweepRow {
    quenlith_types::Event event;
    double salience = 0.0;
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Hot;
    std::uint32_t occurrence_count = 0;
};

// The twelve selected columns, in SELECT order, as stored.
struct RawRow {
    std::string id;
    std::string timestamp;
    std::string source;
    std::string kind;
    std::string content;
    std::string metadata;
    std::string importance;
    double salience = 0.0;
    std::string tier;
    std::uint32_t occurrence_count = 0;
    std::string last_accessed;
    bool is_overridden = false;

    // Parses every stored text; a value that does not parse is a Storage
    // error carrying the parser's description.
    [[nodiscard]] quenlith_core::error::Result<quenlith_types::ScoredMemory> into_scored_memory() &&;
};

// Reads the current row of `stmt` by the column rules. On failure the error
// is the detail text of the failed column read.
[[nodiscard]] quenlith_types::Expected<RawRow, std::string> read_raw_row(sqlite3_stmt* stmt);
[[nodiscard]] quenlith_types::Expected<RowView, std::string> read_row_view(sqlite3_stmt* stmt);

// Parses and checks a row's texts as `into_scored_memory` does, with the same
// errors, keeping only what a sweep needs.
[[nodiscard]] quenlith_core::error::Result<SweepRow> into_sweep_row(const RowView& row);

}  // namespace quenlith_sqlite
