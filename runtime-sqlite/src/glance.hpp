#pragma once
// The store at a glance: the reads an overview of a large store makes (every
// live memory's salience, or what it is made of), the distinct sources and
// the copies of one content. Each runs on a connection whose store lock the
// caller holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"
#include "store.hpp"

namespace quenlith_sqlite::glance {

using quenlith_core::error::Result;

[[nodiscard]] Result<std::vector<quenlith_core::store::StoredSalience>> live_saliences(sqlite3* db);
[[nodiscard]] Result<std::vector<quenlith_core::store::ScoringInputs>> live_scoring_inputs(sqlite3* db);
[[nodiscard]] Result<std::vector<std::string>> sources(sqlite3* db, std::uint64_t limit);
[[nodiscard]] Result<std::uint64_t> count_copies(sqlite3* db, std::string_view source, std::string_view content);

}  // namespace quenlith_sqlite::glance
