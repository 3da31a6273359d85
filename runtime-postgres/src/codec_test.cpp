#include "codec.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace quenlith_postgres::codec {
namespace {

TEST(Location, DefaultStoreAndUrlKeptAsGiven) {
    auto location = parse_location("postgresql://user@db.example:5432/memories?sslmode=require");
    ASSERT_TRUE(location) << location.error();
    EXPECT_EQ(location->store_name, "quenlith");
    EXPECT_EQ(location->conninfo, "postgresql://user@db.example:5432/memories?sslmode=require");
    EXPECT_TRUE(location->secrets.empty());
}

TEST(Location, StoreParameterIsTakenOutWherever) {
    auto first = parse_location("postgres://h/db?store=agent-7&sslmode=disable");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->store_name, "agent-7");
    EXPECT_EQ(first->conninfo, "postgres://h/db?sslmode=disable");
    auto only = parse_location("POSTGRESQL:///db?store=a_1");
    ASSERT_TRUE(only) << only.error();
    EXPECT_EQ(only->store_name, "a_1");
    EXPECT_EQ(only->conninfo, "POSTGRESQL:///db");
    auto last = parse_location("postgresql:///postgres?host=/tmp/x&user=postgres&st%6Fre=b%2D2");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->store_name, "b-2");
    EXPECT_EQ(last->conninfo, "postgresql:///postgres?host=/tmp/x&user=postgres");
}

TEST(Location, BadStoreNamesAreRefused) {
    for (const char* url : {"postgresql:///db?store=", "postgresql:///db?store=Agent", "postgresql:///db?store=7up",
                            "postgresql:///db?store=a%22%3B%20DROP%20SCHEMA%20public%3B--",
                            "postgresql:///db?store=a.b", "postgresql:///db?store=pg_catalog",
                            "postgresql:///db?store=information_schema",
                            "postgresql:///db?store=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                            "postgresql:///db?store=a&store=b"}) {
        auto location = parse_location(url);
        EXPECT_FALSE(location) << url;
    }
    EXPECT_TRUE(check_store_name("a b"));
    EXPECT_FALSE(check_store_name(std::string(48, 'a')));
    EXPECT_NE(check_store_name("Bad")->find("use 1 to 48 of a-z, 0-9, _ and -"), std::string::npos);
}

TEST(Location, OnlyPostgresSchemes) {
    EXPECT_FALSE(parse_location("mysql://h/db"));
    EXPECT_FALSE(parse_location("/tmp/file.db"));
}

TEST(Location, PasswordsAreFoundAndScrubbed) {
    auto location = parse_location("postgresql://alice:s3cr%40t@host/db?password=other&store=x");
    ASSERT_TRUE(location) << location.error();
    const std::string message = "FATAL: password s3cr%40t for alice (s3cr@t) failed; other";
    const std::string clean = scrub(message, location->secrets);
    EXPECT_EQ(clean.find("s3cr"), std::string::npos) << clean;
    EXPECT_EQ(clean.find("other"), std::string::npos) << clean;
    EXPECT_NE(clean.find("alice"), std::string::npos) << clean;
    // A password with '?' or '/' before the '@' is still the password.
    auto odd = parse_location("postgresql://bob:a?b@host/db");
    ASSERT_TRUE(odd) << odd.error();
    ASSERT_EQ(odd->secrets.size(), 1U);
    EXPECT_EQ(odd->secrets[0], "a?b");
    EXPECT_EQ(odd->conninfo, "postgresql://bob:a?b@host/db");
}

TEST(Location, ErrorsNeverQuoteTheUrl) {
    auto location = parse_location("postgresql://u:topsecret@h/db?store=BAD");
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error().find("topsecret"), std::string::npos);
}

TEST(Identifier, QuotedAlways) {
    EXPECT_EQ(quote_identifier("agent-7"), "\"agent-7\"");
    EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST(Text, NulAndTheEscapeRoundTrip) {
    const std::string plain = "caf\u00e9 \u2603";
    EXPECT_EQ(encode_text(plain), plain);
    for (const std::string& text : {std::string("a\0b", 3), std::string("\0", 1), std::string("x\xF4\x8F\xBF\xBFy"),
                                   std::string("\xF4\x8F\xBF\xBF\0\xF4\x8F\xBF\xBE", 9)}) {
        const std::string stored = encode_text(text);
        EXPECT_EQ(stored.find('\0'), std::string::npos);
        EXPECT_EQ(decode_text(stored), text);
    }
}

TEST(Text, FoldOnlyAscii) { EXPECT_EQ(fold_ascii("AbC \xC3\x89"), "abc \xC3\x89"); }

TEST(Numbers, DoublesRoundTrip) {
    for (double value : {0.0, -0.0, 1.0 / 3.0, 2.5e-300, 1e300, 0.1}) {
        auto back = parse_double(format_double(value));
        ASSERT_TRUE(back);
        EXPECT_EQ(back.value(), value);
    }
    EXPECT_EQ(format_double(1.0 / 0.0), "Infinity");
    EXPECT_TRUE(std::isnan(parse_double("NaN").value()));
    EXPECT_FALSE(parse_double("1x"));
}

TEST(Numbers, IntegersWholeAndInRange) {
    EXPECT_EQ(parse_integer<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_integer<std::uint32_t>("4294967295"), 4294967295U);
    for (const std::string_view refused : {"", "4294967296", "-1", "12 ", " 12", "1.0", "0x10", "+1"}) {
        EXPECT_FALSE(parse_integer<std::uint32_t>(refused)) << refused;
    }
}

TEST(Literals, ArraysAndQueriesQuoteEverything) {
    const std::vector<std::string> words = {"a", "b\"c", "d\\e", "it's"};
    EXPECT_EQ(text_array(words), R"({"a","b\"c","d\\e","it's"})");
    EXPECT_EQ(any_lexeme_query(words), R"('a' | 'b"c' | 'd\\e' | 'it''s')");
}

TEST(LockKey, StableAndSeparated) {
    EXPECT_EQ(lock_key({"s", "ab"}), lock_key({"s", "ab"}));
    EXPECT_NE(lock_key({"s", "ab", "c"}), lock_key({"s", "a", "bc"}));
}

}  // namespace
}  // namespace quenlith_postgres::codec
