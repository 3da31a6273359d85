/*
 * Checks that a block built by encode and then append round-trips through decode with the right
 * bounds, and that damaged bytes fail.
 */
#include "posting_block.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quenlith_core::postings;

TEST(PostingBlock, AppendedPostingsDecodeAsWrittenWithTheirBounds) {
    // Keys up to 2^40 and counts near the uint32 limit exercise multi-byte varints at both ends of
    // the range.
    const std::vector<Posting> postings = {
        {1, 2, 7}, {2, 1, 3}, {300, 9, 40}, {1LL << 40, 2, 1}, {(1LL << 40) + 1, 4000000000U, 4000000000U}};
    Block block = encode({postings[0], postings[1]});
    for (std::size_t i = 2; i < postings.size(); ++i) append(block, postings[i]);
    EXPECT_EQ(block.count, postings.size());
    EXPECT_EQ(block.last_key, (1LL << 40) + 1);
    EXPECT_EQ(block.max_half_frequency, 4000000000U);
    EXPECT_EQ(block.min_length, 1U);
    auto decoded = decode(block.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), postings);
}

TEST(PostingBlock, DamagedBytesAreAnError) {
    const std::string whole = encode({{5, 2, 3}, {9, 2, 3}}).bytes;
    // Each input trips a different check: a varint cut short, a zero gap after the first posting,
    // a tenth continuation byte, and a count above uint32.
    for (const std::string& bytes : {whole.substr(0, whole.size() - 1),   // cut short
                                     std::string("\x05\x02\x03\x00\x02\x03", 6),  // a key repeated
                                     std::string(11, '\xff'),              // a number past 64 bits
                                     std::string("\x01\xff\xff\xff\xff\x7f\x01", 7)}) {  // a count past 32 bits
        auto decoded = decode(bytes);
        EXPECT_FALSE(decoded);
    }
}

}  // namespace
