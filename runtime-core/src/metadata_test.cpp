/*
 * Pins the metadata limits and the filter semantics through read, read_filter and matches. Values
 * at each limit pass, and one past fails with its exact message. A table of metadata and filter
 * pairs fixes how top-level equality treats types, case and numbers.
 */
#include "metadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quenlith_core::metadata::kMaxBytes;
using quenlith_core::metadata::matches;
using quenlith_core::metadata::read;
using quenlith_core::metadata::read_filter;

// nested(2) is "[[]]", depth 2.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Metadata, ReadsAnyJsonValueWithinTheLimits) {
    EXPECT_EQ(read(R"({"a": [1, {"b": null}], "c": "é"})").value(),
              nlohmann::json::parse(R"({"a":[1,{"b":null}],"c":"é"})"));
    // Sixteen levels is exactly kMaxDepth.
    EXPECT_TRUE(read(nested(16)));
    // kMaxBytes - 2 characters plus two quotes is exactly kMaxBytes compact bytes.
    EXPECT_TRUE(read("\"" + std::string(kMaxBytes - 2, 'x') + "\""));
}

TEST(Metadata, RefusesWhatCannotBeStoredWhole) {
    EXPECT_EQ(read(nested(17)).error(), "metadata nested too deeply: at most 16 levels of arrays and objects");
    // kMaxBytes characters plus quotes is 65538, two over the limit. The text is under four times
    // the limit, so it reaches the compact-size check.
    EXPECT_EQ(read("\"" + std::string(kMaxBytes, 'x') + "\"").error(),
              "metadata too large: 65538 bytes (at most 65536)");
    // Far past the depth limit, this text fails with the invalid-metadata prefix, not the nesting
    // message.
    EXPECT_TRUE(read(nested(100000)).error().starts_with("invalid metadata: "));
    // A lone surrogate escape, NaN, a raw byte that is not UTF-8, and two values in one text all
    // fail with the same prefix.
    EXPECT_TRUE(read(R"("\ud800")").error().starts_with("invalid metadata: "));
    EXPECT_TRUE(read("NaN").error().starts_with("invalid metadata: "));
    EXPECT_TRUE(read("{\"a\": \"\xff\"}").error().starts_with("invalid metadata: "));
    EXPECT_EQ(read(R"({"a\u0000": 1})").error(), "invalid metadata: a key or string holds the character U+0000");
    EXPECT_TRUE(read("{} {}").error().starts_with("invalid metadata: "));
}

TEST(MetadataFilter, TakesAnObjectOfScalars) {
    // null counts as a scalar a filter may name.
    EXPECT_EQ(read_filter(R"({"n": 1, "s": "x", "b": true, "z": null})").value().size(), 4U);
    EXPECT_EQ(read_filter("[1]").error(), "metadata filter must be an object of keys and values");
    EXPECT_EQ(read_filter(R"({"tags": ["a"]})").error(),
              "metadata filter value of 'tags' must be a string, a number, true, false or null (found array)");
}

struct MatchCase {
    const char* metadata;
    const char* filter;
    bool expected;
};

class Matching : public testing::TestWithParam<MatchCase> {};

TEST_P(Matching, ComparesTopLevelKeysByEquality) {
    const MatchCase& c = GetParam();
    // Each row's filter text goes through read_filter, so the table also checks that every filter
    // is accepted.
    EXPECT_EQ(matches(nlohmann::json::parse(c.metadata), read_filter(c.filter).value()), c.expected)
        << c.metadata << " " << c.filter;
}

INSTANTIATE_TEST_SUITE_P(Metadata, Matching,
                         testing::Values(MatchCase{R"({"t":"A-1","n":2})", R"({"t":"A-1"})", true},
                                         MatchCase{R"({"t":"A-1","n":2})", R"({"t":"A-1","n":2.0})", true},
                                         MatchCase{R"({"t":"A-1","n":2})", R"({"t":"A-1","n":3})", false},
                                         MatchCase{R"({"t":"A-1"})", R"({"t":"a-1"})", false},
                                         MatchCase{R"({"b":true})", R"({"b":1})", false},
                                         MatchCase{R"({"n":1})", R"({"n":true})", false},
                                         MatchCase{R"({"z":null})", R"({"z":null})", true},
                                         MatchCase{R"({})", R"({"z":null})", false},
                                         MatchCase{R"({"t":["A-1"]})", R"({"t":"A-1"})", false},
                                         MatchCase{R"({"o":{"t":"A-1"}})", R"({"t":"A-1"})", false},
                                         MatchCase{R"(null)", R"({"t":"A-1"})", false},
                                         MatchCase{R"(null)", R"({})", true}));

}  // namespace
