#pragma once
// The pure parts of the PostgreSQL store, kept apart so that tests can drive
// them without a server: reading the location URL, the store's name, keeping
// passwords out of messages, and the text forms of values handed to libpq.

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"

namespace quenlith_postgres::codec {

using quenlith_types::Expected;

// The store used when the URL names none.
inline constexpr std::string_view kDefaultStoreName = "quenlith";
inline constexpr std::size_t kMaxStoreNameLength = 48;

// A `postgresql://` or `postgres://` location taken apart.
struct Location {
    // The URL for libpq: the location less its `store` parameter.
    std::string conninfo;
    // The store's name, which is also its PostgreSQL schema.
    std::string store_name;
    // Every form in which a password the URL carries could show up in a
    // message (as written and percent-decoded); empty when it has none.
    std::vector<std::string> secrets;
};

// Reads a location. The error never quotes the location (it may hold a
// password); it names what is wrong.
[[nodiscard]] Expected<Location, std::string> parse_location(std::string_view url);

// Why `name` cannot name a store, or nothing when it can: 1 to 48 of
// [a-z0-9_-], starting with a letter.
[[nodiscard]] std::optional<std::string> check_store_name(std::string_view name);

// `name` (already checked) as a double-quoted SQL identifier.
[[nodiscard]] std::string quote_identifier(std::string_view name);

// `text` with every secret replaced by "***".
[[nodiscard]] std::string scrub(std::string text, std::span<const std::string> secrets);

// %XX sequences decoded; a malformed one is kept as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// PostgreSQL text cannot hold a NUL character, and SQLite's store keeps one
// exactly; so texts are stored with NUL written as two noncharacters
// (U+10FFFF U+10FFFE) and U+10FFFF itself doubled. Every text without either
// (all but contrived ones) is stored unchanged; `decode_text` undoes it.
[[nodiscard]] std::string encode_text(std::string_view text);
[[nodiscard]] std::string decode_text(std::string_view stored);

// ASCII letters lowered, other bytes kept: how SQLite's LIKE folds case.
[[nodiscard]] std::string fold_ascii(std::string_view text);

// A double as PostgreSQL reads it back exactly: the shortest round-trip
// decimal, or NaN, Infinity, -Infinity.
[[nodiscard]] std::string format_double(double value);
// PostgreSQL's text form of a float8 (or of an integer) as a double.
[[nodiscard]] Expected<double, std::string> parse_double(std::string_view text);
// PostgreSQL's text form of an integer as `Integer`: the whole text, in
// range; nothing otherwise.
template <class Integer>
[[nodiscard]] std::optional<Integer> parse_integer(std::string_view text) {
    Integer value{};
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A one-dimensional array literal of texts, each element double-quoted.
[[nodiscard]] std::string text_array(std::span<const std::string> elements);

// A tsquery matching any of `lexemes`, each a quoted lexeme, so that no text
// is ever read as a tsquery operator.
[[nodiscard]] std::string any_lexeme_query(std::span<const std::string> lexemes);

// 64-bit FNV-1a of the parts, with a separator between them: a stable key
// for the advisory locks.
[[nodiscard]] std::int64_t lock_key(std::initializer_list<std::string_view> parts);

}  // namespace quenlith_postgres::codec
