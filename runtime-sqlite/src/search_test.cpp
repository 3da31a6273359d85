/*
 * Checks how a question becomes an FTS5 query: query_words is run on a fresh in-memory connection
 * per call through words_of, and match_expression's quoting is checked on its own, with no
 * connection.
 */
#include "search_index.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quenlith_sqlite::search::match_expression;
using quenlith_sqlite::search::query_words;
using Words = std::vector<std::string>;

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

std::unique_ptr<sqlite3, DbCloser> memory_db() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    return std::unique_ptr<sqlite3, DbCloser>(db);
}

Words words_of(std::string_view text) {
    auto db = memory_db();
    auto words = query_words(db.get(), text);
    EXPECT_TRUE(words) << (words ? "" : words.error().display());
    // On failure the error's display text is reported and an empty list returned, so the
    // comparison fails instead of reading an absent value.
    return words ? words.value() : Words{};
}

TEST(QueryWords, FoldsCaseAndDiacriticsDropsFunctionWordsAndRepeats) {
    EXPECT_EQ(words_of("What did we decide about CACHING after the restart bug?"),
              (Words{"decide", "caching", "restart", "bug"}));
    EXPECT_EQ(words_of("Café  cafe\tCAFÉ"), (Words{"cafe"}));
    EXPECT_EQ(words_of("who was it?"), (Words{"who", "was", "it"}));  // nothing else to go on
    EXPECT_EQ(words_of("?!  -- \"\" *"), Words{});
    // The explicit length keeps the embedded NUL, which must split the words rather than end the
    // text.
    EXPECT_EQ(words_of(std::string("nul\0byte", 8)), (Words{"nul", "byte"}));
}

TEST(QueryWords, AnEndlessTextIsCutShort) {
    std::string text;
    // 1000 distinct words, far beyond kMaxQueryWords (64), so exactly 64 must come back.
    for (int i = 0; i < 1000; ++i) text += "w" + std::to_string(i) + " ";
    EXPECT_EQ(words_of(text).size(), quenlith_sqlite::search::kMaxQueryWords);
}

TEST(MatchExpression, EveryWordIsAQuotedString) {
    EXPECT_EQ(match_expression({"cache", "and", "near"}), R"("cache" OR "and" OR "near")");
    // A quote inside a word is doubled, as FTS5 strings escape it.
    EXPECT_EQ(match_expression({R"(a"b)"}), R"("a""b")");
}

}  // namespace
