#pragma once
// The filters of a search, written once for every backend: which exist,
// what each keeps, and what keeps everything when it is not given. A store
// applies them to the memories its words (or its vectors) matched, either
// by testing each memory here (`keeps`) or by translating `terms` into its
// own language (SQL text on a server); the meaning stays the one below.
//
//   - a forgotten memory only with `include_forgotten`;
//   - a memory another event overrides only with `include_overridden`;
//   - `source`: the event's source, byte for byte;
//   - `tier`: the memory's tier;
//   - `min_salience`: a stored salience at or above it (a NaN bound keeps
//     nothing: no salience compares with it);
//   - `since` (inclusive) and `until` (exclusive): the event's stored
//     timestamp, a UTC text of one shape, compared as bytes; a timestamp the
//     store cannot read is outside every window;
//   - `metadata`: every match holds (metadata.hpp).
//
// A new filter is a new Condition: every switch over it (the stores'
// translations) then fails to build until it says what the filter means
// there.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenlith_types.hpp"

namespace quenlith_core::search_filter {

enum class Condition {
    NotForgotten,
    NotOverridden,
    SourceIs,         // text
    TierIs,           // tier
    SalienceAtLeast,  // number
    AtOrAfter,        // text: a stored timestamp
    Before,           // text: a stored timestamp
    MetadataHas,      // match
};

struct Term {
    Condition condition = Condition::NotForgotten;
    std::string_view text;  // views into the query, which outlives the terms
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Hot;
    double number = 0.0;
    const quenlith_types::MetadataMatch* match = nullptr;
};

// The conditions of `query`, all of which a kept memory meets, in the order
// above.
[[nodiscard]] std::vector<Term> terms(const quenlith_types::SearchQuery& query);

// What the filters read of one memory, as the store holds it.
struct Facts {
    std::string_view source;
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Hot;
    double salience = 0.0;
    bool overridden = false;
    std::optional<std::string_view> timestamp;  // nothing: unreadable (or not read: see needs_timestamp)
};

// Whether the query has a window, so that the timestamp must be read.
[[nodiscard]] bool needs_timestamp(const quenlith_types::SearchQuery& query) noexcept;

// Whether a memory with `facts` meets every condition but the metadata's;
// `keeps_metadata` tests those (a store reads the metadata only when the
// query has any).
[[nodiscard]] bool keeps(const quenlith_types::SearchQuery& query, const Facts& facts) noexcept;
[[nodiscard]] bool keeps_metadata(const quenlith_types::SearchQuery& query, const nlohmann::json& metadata);

}  // namespace quenlith_core::search_filter
