/*
 * Validates event metadata JSON and evaluates filters against it. read() checks raw length, UTF-8,
 * the parse, depth, NUL characters and compact size, in that order. read_filter() reuses read()
 * and then demands an object of scalar values. matches() compares top-level keys by equality, and
 * filter_object_text() writes a filter back as one object.
 */
#include "metadata.hpp"

#include <utility>

#include "json_text.hpp"

namespace quenlith_core::metadata {
namespace {

using quenlith_types::fail;

// The deepest nesting of arrays and objects in `value` (a scalar is 0).
int depth_of(const nlohmann::json& value) {
    // Each container adds one to its deepest child, so an empty array is depth 1 like a flat one,
    // and [[1]] is 2.
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& item : value) {
        const int depth = depth_of(item);
        if (depth > deepest) deepest = depth;
    }
    return deepest + 1;
}

// Whether a text of `value` (a key or a string) holds a NUL character, which
// PostgreSQL's JSON cannot hold and so no store keeps.
bool holds_nul(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            // Keys are checked as well as strings, since a key is stored as text too.
            if (key.find('\0') != std::string::npos || holds_nul(item)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (holds_nul(item)) return true;
        }
    }
    return false;
}

// nlohmann::json counts binary values as primitive, but they have no JSON text, so they are
// excluded here.
bool is_scalar(const nlohmann::json& value) { return value.is_primitive() && !value.is_binary(); }

// Equality of two scalars as a filter means it: numbers by value whatever
// their JSON form, everything else by type and value.
bool same_scalar(const nlohmann::json& stored, const nlohmann::json& wanted) {
    if (stored.is_number() && wanted.is_number()) {
        // If either side is a float both compare as doubles, so a stored 2 matches a wanted 2.0.
        if (stored.is_number_float() || wanted.is_number_float()) return stored.get<double>() == wanted.get<double>();
        return stored == wanted;  // integers exactly, signed or not
    }
    // A shared type is required, so true never equals 1.
    return stored.type() == wanted.type() && stored == wanted;
}

}  // namespace

quenlith_types::Expected<nlohmann::json, std::string> read(std::string_view text) {
    // Text over four times kMaxBytes is refused unparsed, so the later checks only run on bounded
    // input. Shorter text is judged by its compact size at the end, so whitespace does not count.
    if (text.size() > 4 * kMaxBytes) {
        return fail("metadata too large: more than " + std::to_string(kMaxBytes) + " bytes");
    }
    if (auto valid = quenlith_types::check_utf8(text); !valid) return fail("invalid metadata: " + valid.error());
    auto value = quenlith_types::read_json_value(text);
    if (!value) return fail("invalid metadata: " + value.error());
    if (depth_of(*value) > kMaxDepth) {
        return fail("metadata nested too deeply: at most " + std::to_string(kMaxDepth) + " levels of arrays and objects");
    }
    if (holds_nul(*value)) return fail(std::string("invalid metadata: a key or string holds the character U+0000"));
    // Measured on the compact text the stores write: a string of 65536 x's is 65538 bytes with its
    // quotes.
    const std::size_t size = quenlith_types::write_json_compact(*value).size();
    if (size > kMaxBytes) {
        return fail("metadata too large: " + std::to_string(size) + " bytes (at most " + std::to_string(kMaxBytes) +
                    ")");
    }
    return std::move(value).value();
}

quenlith_types::Expected<std::vector<quenlith_types::MetadataMatch>, std::string> read_filter(std::string_view text) {
    auto value = read(text);
    if (!value) return fail(std::move(value).error());
    // read() accepts any JSON value; a filter must also be an object.
    if (!value->is_object()) return fail(std::string("metadata filter must be an object of keys and values"));
    if (value->size() > kMaxFilterKeys) {
        return fail("metadata filter names too many keys: at most " + std::to_string(kMaxFilterKeys));
    }
    std::vector<quenlith_types::MetadataMatch> filter;
    for (auto& [key, wanted] : value->items()) {
        // Arrays and objects are refused, so matches() only ever compares scalars.
        if (!is_scalar(wanted)) {
            return fail("metadata filter value of '" + key +
                        "' must be a string, a number, true, false or null (found " + wanted.type_name() + ")");
        }
        filter.push_back({key, wanted});
    }
    return filter;
}

bool matches(const nlohmann::json& metadata, const std::vector<quenlith_types::MetadataMatch>& filter) {
    // An empty filter matches anything, even null or non-object metadata.
    if (filter.empty()) return true;
    if (!metadata.is_object()) return false;
    for (const auto& condition : filter) {
        const auto found = metadata.find(condition.key);
        // A missing key, a nested value or an unequal scalar fails; every condition must hold.
        if (found == metadata.end() || !is_scalar(*found) || !same_scalar(*found, condition.value)) return false;
    }
    return true;
}

std::string filter_object_text(const std::vector<quenlith_types::MetadataMatch>& filter) {
    nlohmann::json object = nlohmann::json::object();
    // A repeated key would overwrite the earlier condition.
    for (const auto& condition : filter) object[condition.key] = condition.value;
    return quenlith_types::write_json_compact(object);
}

}  // namespace quenlith_core::metadata
