#pragma once
// Metadata a caller attaches to an event, and filters on it: the one place
// that decides what metadata may be stored and what a filter means. The
// binding hands JSON texts in; the stores write the value back out in its
// compact form and select by the filter's conditions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected.hpp"
#include "quenlith_types.hpp"

namespace quenlith_core::metadata {

// The compact JSON text of one event's metadata may be this long at most.
inline constexpr std::size_t kMaxBytes = 64 * 1024;
// Arrays and objects may nest this deep (a flat object is depth 1).
inline constexpr int kMaxDepth = 16;
// A filter may name this many keys.
inline constexpr std::size_t kMaxFilterKeys = 32;

// Reads the metadata of one event from a JSON text: exactly one value,
// valid UTF-8 (no lone surrogate escapes), nested at most kMaxDepth deep,
// at most kMaxBytes once written compactly. The message says what is wrong,
// e.g. "metadata too large: 70000 bytes (at most 65536)".
[[nodiscard]] quenlith_types::Expected<nlohmann::json, std::string> read(std::string_view text);

// Reads a filter from a JSON text: an object of at most kMaxFilterKeys
// keys whose values are scalars.
[[nodiscard]] quenlith_types::Expected<std::vector<quenlith_types::MetadataMatch>, std::string> read_filter(
    std::string_view text);

// Whether `metadata` is an object that holds every condition of `filter`.
[[nodiscard]] bool matches(const nlohmann::json& metadata, const std::vector<quenlith_types::MetadataMatch>& filter);

// A filter as one JSON object (the form a containment test takes).
[[nodiscard]] std::string filter_object_text(const std::vector<quenlith_types::MetadataMatch>& filter);

}  // namespace quenlith_core::metadata
