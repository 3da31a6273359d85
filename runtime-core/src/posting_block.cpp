/*
 * Encodes postings as groups of three varints (key gap, half frequency, length) and keeps the
 * block's bounds in step on each append. Decoding reads the bytes back, checking every varint and
 * the key order, and fails with a search error instead of reading past the end.
 */
#include "posting_block.hpp"

#include <algorithm>
#include <limits>

namespace quenlith_core::postings {

namespace {

// Each byte holds seven bits, low bits first, with the high bit set on all but the last byte; for
// example, 300 is written as 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The next varint of `bytes` from `at`; false when it is cut short or longer
// than a 64-bit value.
bool get_varint(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= bytes.size()) return false;
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        // At shift 63 only one bit of the 64 remains, so a final byte above 1 would overflow.
        if ((byte & 0x80) == 0) return shift < 63 || byte <= 1;
    }
    // Reaching here means ten bytes all had the high bit set, which is longer than any 64-bit
    // value.
    return false;
}

error::RuntimeError damaged(const char* what) {
    return error::RuntimeError::search(std::string("a block of the word index is damaged: ") + what);
}

}  // namespace

void append(Block& block, const Posting& posting) {
    const std::int64_t previous = block.count == 0 ? 0 : block.last_key;
    put_varint(block.bytes, static_cast<std::uint64_t>(posting.key - previous));
    put_varint(block.bytes, posting.half_frequency);
    put_varint(block.bytes, posting.length);
    block.max_half_frequency = std::max(block.max_half_frequency, posting.half_frequency);
    // The first posting sets min_length outright; starting from the field's 0 would keep it at 0.
    block.min_length = block.count == 0 ? posting.length : std::min(block.min_length, posting.length);
    block.last_key = posting.key;
    ++block.count;
}

error::Result<std::vector<Posting>> decode(std::string_view bytes) {
    std::vector<Posting> postings;
    std::size_t at = 0;
    std::int64_t key = 0;
    while (at < bytes.size()) {
        std::uint64_t gap = 0;
        std::uint64_t frequency = 0;
        std::uint64_t length = 0;
        if (!get_varint(bytes, at, gap) || !get_varint(bytes, at, frequency) || !get_varint(bytes, at, length)) {
            return error::fail(damaged("a number is cut short"));
        }
        constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
        // Only the first posting may have gap 0 (key 0), since a later 0 is a repeated key. The
        // gap must also leave key + gap within int64.
        if ((gap == 0 && !postings.empty()) ||
            gap > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - key) || frequency > kMax32 ||
            length > kMax32) {
            return error::fail(damaged("a key or count out of range"));
        }
        key += static_cast<std::int64_t>(gap);
        postings.push_back(Posting{key, static_cast<std::uint32_t>(frequency), static_cast<std::uint32_t>(length)});
    }
    return postings;
}

Block encode(const std::vector<Posting>& postings) {
    Block block;
    for (const Posting& posting : postings) append(block, posting);
    return block;
}

}  // namespace quenlith_core::postings
