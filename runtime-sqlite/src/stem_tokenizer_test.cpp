/*
 * Tests the English stemming tokenizer through real FTS5 tables in a database in memory.
 * indexed_db registers the store's search functions, then creates a table naming quenlith_english;
 * that only succeeds if the tokenizer is known by then. Most cases insert one text and read its
 * terms back through an fts5vocab table in the order they appear. Others run MATCH queries against
 * stored rows, or create a table that names a tokenizer that does not exist.
 */
#include "stem_tokenizer.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search_index.hpp"
#include "statement.hpp"

namespace {

using quenlith_sqlite::Statement;
using Words = std::vector<std::string>;
using Kind = quenlith_sqlite::RuntimeError::Kind;

// sqlite3_close_v2 is the deleter, so the handle is given up even if a statement of it is still
// open; SQLite then finishes the close once those statements are finalized.
struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A failed ASSERT here returns from this helper only; the calling test goes on running.
void run(sqlite3* db, const std::string& sql) {
    auto done = quenlith_sqlite::execute(db, sql);
    ASSERT_TRUE(done) << done.error().display();
}

// A connection with the tokenizer and a table reading words as the store's
// index does, with its vocabulary readable.
Db indexed_db() {
    sqlite3* raw = nullptr;
    // These checks are EXPECT rather than ASSERT because gtest's fatal assertions can only return
    // from a function that returns void, and this one returns the connection.
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    Db db(raw);
    auto registered = quenlith_sqlite::search::register_functions(db.get());
    EXPECT_TRUE(registered) << (registered ? "" : registered.error().display());
    run(db.get(), "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='quenlith_english unicode61 remove_diacritics 2')");
    // An 'instance' vocabulary has one row per occurrence of a term, with its offset, so ordering
    // by offset gives the words in the order of the text.
    run(db.get(), "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance')");
    return db;
}

// The words `text` is indexed under, in order.
Words indexed_words(std::string_view text) {
    auto db = indexed_db();
    auto insert = Statement::prepare(db.get(), "INSERT INTO t(x) VALUES (?1)", Kind::Storage);
    EXPECT_TRUE(insert);
    EXPECT_TRUE(insert->bind_all(std::string(text)));
    EXPECT_TRUE(insert->run());
    auto read = Statement::prepare(db.get(), "SELECT term FROM v ORDER BY offset", Kind::Storage);
    EXPECT_TRUE(read);
    Words words;
    // step yields an error or whether a row came; the loop stops on an error, and the break stops
    // it once the rows run out.
    while (auto row = read->step()) {
        if (!row.value()) break;
        words.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read->get(), 0)));
    }
    return words;
}

TEST(StemTokenizer, FoldsAsUnicode61ThenStemsEachWord) {
    // Case folding and stemming meet here: each of the four forms, whatever its case or suffix, is
    // indexed as "deploy".
    EXPECT_EQ(indexed_words("Deployments DEPLOYED, deploying: deploy"), (Words{"deploy", "deploy", "deploy", "deploy"}));
    EXPECT_EQ(indexed_words("Café CAFÉS naïve"), (Words{"cafe", "cafe", "naiv"}));
    // unicode61 splits at the underscore, the dot and the dashes, so "test_cache" gives "test" and
    // the stem "cach", and "v1.2" gives "v1" and "2".
    EXPECT_EQ(indexed_words("test_cache v1.2 2024-05-01"), (Words{"test", "cach", "v1", "2", "2024", "05", "01"}));
    // Text made only of punctuation yields no terms at all.
    EXPECT_EQ(indexed_words("?! -- \"\""), Words{});
}

TEST(StemTokenizer, AnOverlongWordIsKeptAsItIs) {
    // This is one byte over the bound, so it is indexed unstemmed, while "running" after it still
    // becomes "run".
    const std::string long_word(quenlith_sqlite::stem_tokenizer::kMaxStemmedBytes + 1, 's');
    EXPECT_EQ(indexed_words(long_word + " running"), (Words{long_word, "run"}));
}

TEST(StemTokenizer, AQueryIsStemmedByTheSameTokenizer) {
    auto db = indexed_db();
    run(db.get(), "INSERT INTO t(rowid, x) VALUES (1, 'deploy the connection'), (2, 'flaky tests')");
    // group_concat gives NULL when no row matches, which is why the result is checked for null
    // before it is compared.
    auto match = Statement::prepare(db.get(), "SELECT group_concat(rowid) FROM t WHERE t MATCH ?1", Kind::Storage);
    ASSERT_TRUE(match);
    for (const auto& [query, rowids] : std::vector<std::pair<std::string, std::string>>{
             {"\"deployments\"", "1"}, {"\"connected\"", "1"}, {"\"flakiness\"", "2"}, {"\"testing\"", "2"}}) {
        // The statement is reset before each new binding, so it can be stepped again from the
        // start.
        match->reset();
        ASSERT_TRUE(match->bind_all(query));
        auto row = match->step();
        ASSERT_TRUE(row && row.value()) << query;
        const auto* found = reinterpret_cast<const char*>(sqlite3_column_text(match->get(), 0));
        EXPECT_EQ(found ? std::string(found) : std::string(), rowids) << query;
    }
}

TEST(StemTokenizer, AnUnknownWrappedTokenizerIsRefused) {
    auto db = indexed_db();
    auto created = quenlith_sqlite::execute(
        db.get(), "CREATE VIRTUAL TABLE u USING fts5(x, tokenize='quenlith_english no_such_tokenizer')");
    EXPECT_FALSE(created);
}

}  // namespace
