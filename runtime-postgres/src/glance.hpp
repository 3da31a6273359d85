#pragma once
// The store at a glance: the reads an overview of a large store makes (every
// live memory's salience, or what it is made of), the distinct sources and
// the copies of one content. Each runs inside the caller's `Connection::with`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "store.hpp"

namespace quenlith_postgres::glance {

[[nodiscard]] Result<std::vector<quenlith_core::store::StoredSalience>> live_saliences(Connection& conn);
[[nodiscard]] Result<std::vector<quenlith_core::store::ScoringInputs>> live_scoring_inputs(Connection& conn);
[[nodiscard]] Result<std::vector<std::string>> sources(Connection& conn, std::uint64_t limit);
[[nodiscard]] Result<std::uint64_t> count_copies(Connection& conn, std::string_view source, std::string_view content);

}  // namespace quenlith_postgres::glance
