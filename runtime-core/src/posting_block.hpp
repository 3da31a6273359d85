#pragma once
// How a store keeps one word's postings: blocks of up to kBlockPostings, each
// with what bounds its postings (topk.hpp's BlockSummary), so that a search
// can pass over a block without decoding it.
//
// A block's bytes are varints: per posting the gap to the previous key (the
// first posting's gap is from 0), the frequency in halves (a word in the
// content counts 2, in the source 1: ranking.hpp's column weights), and the
// memory's length in tokens. New events have ever higher keys, so a posting
// is added to a block by appending its bytes; the bounds are kept beside
// the bytes and updated with them.
//
// The bytes come from a file anyone may have written: decoding checks every
// varint and every key's order and fails with an error, never reads past
// the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quenlith_core::postings {

inline constexpr std::size_t kBlockPostings = 128;

struct Posting {
    std::int64_t key = 0;
    std::uint32_t half_frequency = 0;  // column-weighted count of the word, x2
    std::uint32_t length = 0;          // the memory's tokens, both columns

    friend bool operator==(const Posting&, const Posting&) = default;
};

// A block as stored: the bytes and their bounds.
struct Block {
    std::int64_t last_key = 0;
    std::uint32_t count = 0;
    std::uint32_t max_half_frequency = 0;
    std::uint32_t min_length = 0;
    std::string bytes;
};

// Adds `posting` (whose key is above the block's last) to `block`.
void append(Block& block, const Posting& posting);

// Every posting of `bytes`, in key order.
[[nodiscard]] error::Result<std::vector<Posting>> decode(std::string_view bytes);

// A block made of `postings` (in key order).
[[nodiscard]] Block encode(const std::vector<Posting>& postings);

}  // namespace quenlith_core::postings
