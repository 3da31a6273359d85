#include "store.hpp"

#include <charconv>
#include <cstring>

namespace quenlith_core::store {

// Sixteen hexadecimal digits of the salience's bits, a colon, the id: exact
// for every double, infinities included, and unambiguous.
std::string format_cursor(const PageCursor& cursor) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &cursor.salience, sizeof bits);
    char digits[16];
    for (int i = 15; i >= 0; --i) {
        digits[i] = "0123456789abcdef"[bits & 0xF];
        bits >>= 4;
    }
    return std::string(digits, sizeof digits) + ":" + cursor.id;
}

quenlith_types::Expected<PageCursor, std::string> parse_cursor(std::string_view text) {
    constexpr std::string_view kWhy = "not a cursor returned by query_page";
    if (text.size() < 18 || text[16] != ':') return quenlith_types::fail(std::string(kWhy));
    std::uint64_t bits = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + 16, bits, 16);
    if (ec != std::errc{} || end != text.data() + 16) return quenlith_types::fail(std::string(kWhy));
    auto id = quenlith_types::parse_uuid(text.substr(17));
    if (!id) return quenlith_types::fail(std::string(kWhy));
    PageCursor cursor;
    std::memcpy(&cursor.salience, &bits, sizeof bits);
    if (cursor.salience != cursor.salience) return quenlith_types::fail(std::string(kWhy));  // NaN
    cursor.id = id->to_hyphenated();
    return cursor;
}

}  // namespace quenlith_core::store
