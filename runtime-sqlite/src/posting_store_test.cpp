/*
 * Checks that the posting store gives exactly the matches and relevances of the FTS5 index's own
 * relevance function, for many questions, as events are caught up, recorded, erased and redacted.
 * Each test fills an events table with skewed random texts and indexes them into both indexes.
 * by_fts5 reads relevances from an FTS5 MATCH. by_postings runs find_matches over one
 * StoredPostings cursor per word, with each word's inverse document frequency and the mean length
 * taken from totals. expect_same_as_fts5 requires equal maps without a limit, and the same best
 * keys at limits 1 and 10. The remaining tests cover the tail's folds, zeroed bytes after erasure,
 * read-ahead batches and a damaged block.
 */
#include "posting_store.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ranking.hpp"
#include "search_index.hpp"

namespace {

namespace postings = quenlith_sqlite::postings;
namespace search = quenlith_sqlite::search;
namespace topk = quenlith_core::topk;
using Relevances = std::map<std::int64_t, double>;

// sqlite3_close_v2 lets the connection close even while statements are still unfinalized; it then
// closes once they are finalized.
struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// An ASSERT in a void helper returns only from this helper, so a failing statement is reported but
// the calling test continues.
void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
}

// An in-memory database with the search functions registered, which the FTS5 index and its
// relevance function need. EXPECT is used because a function that returns a value cannot use
// ASSERT.
Db store() {
    sqlite3* opened = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
    Db db(opened);
    EXPECT_TRUE(search::register_functions(db.get()));
    exec(db.get(), "CREATE TABLE events (content TEXT, source TEXT)");
    return db;
}

// Texts with inflections the stemmer folds, diacritics, repeats, punctuation,
// a few very common words and empty or missing columns.
void add_events(sqlite3* db, std::uint32_t seed, int count) {
    // Thirty words, with inflections of one stem, an accented and an unaccented spelling, common
    // words and a hyphenated token.
    static const std::vector<std::string> words = {
        "deploy", "deployed", "deploying", "deployments", "cache", "caching", "Café", "cafe", "the", "in",
        "flaky", "test", "tests", "checksum", "mismatch", "layer", "login", "page", "agent", "ran",
        "area-7", "error", "errors", "fixed", "fix", "schema", "migration", "release", "notes", "x"};
    std::mt19937 random(seed);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
    for (int i = 0; i < count; ++i) {
        std::string content;
        // Between 0 and 13 words, so some events have empty content.
        const int length = static_cast<int>(random() % 14);
        for (int w = 0; w < length; ++w) {
            // Skewed: the first words of the list are picked far more often.
            const std::size_t pick = std::min<std::size_t>(words.size() - 1, random() % 4 == 0 ? random() % words.size() : random() % 9);
            // About one word in five is followed by a comma, so punctuation sits next to the
            // words.
            content += words[pick] + (random() % 5 == 0 ? ", " : " ");
        }
        // One source in seven, "cache agent", shares words with the contents, so a question's word
        // can match in the half-weighted source column.
        const std::string source = random() % 7 == 0 ? "cache agent" : "agent-" + std::to_string(random() % 4);
        sqlite3_bind_text(insert, 1, content.c_str(), -1, SQLITE_TRANSIENT);
        // About one event in fifty has a NULL source, a missing column.
        if (random() % 50 == 0) {
            sqlite3_bind_null(insert, 2);
        } else {
            sqlite3_bind_text(insert, 2, source.c_str(), -1, SQLITE_TRANSIENT);
        }
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // The reset lets the same statement insert again; both parameters are bound anew on each
        // pass.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
}

// The question split into words as the search reads them; on failure it is an empty list and the
// test is marked failed.
std::vector<std::string> question_words(sqlite3* db, const std::string& question) {
    auto words = search::query_words(db, question);
    EXPECT_TRUE(words);
    return words ? words.value() : std::vector<std::string>{};
}

// What the FTS5 index's own relevance function says of every match.
Relevances by_fts5(sqlite3* db, const std::vector<std::string>& words) {
    // FTS5 is brought up to date first, so that it holds the same events as the posting store it
    // is compared with.
    EXPECT_TRUE(search::bring_file_index_up_to_date(db));
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rowid, quenlith_relevance(memory_search) FROM main.memory_search"
                                 " WHERE memory_search MATCH ?1",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    const std::string expression = search::match_expression(words);
    sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    Relevances relevances;
    while (sqlite3_step(stmt) == SQLITE_ROW) relevances[sqlite3_column_int64(stmt, 0)] = sqlite3_column_double(stmt, 1);
    sqlite3_finalize(stmt);
    return relevances;
}

// Takes every match offered; with a limit, keeps the best by relevance and
// says what the next must reach.
class Keep final : public topk::MatchSink {
public:
    // `limit` is how many of the best relevances decide what a new match must reach.
    explicit Keep(std::size_t limit) : limit_(limit) {}
    [[nodiscard]] double relevance_needed() const noexcept override {
        // Until `limit` matches have been offered, any relevance is enough. With the largest
        // size_t as the limit, this never changes and nothing is pruned.
        if (best_.size() < limit_) return -std::numeric_limits<double>::infinity();
        return best_.top();
    }
    // Every offer is kept in `kept_`, not only the best ones, so callers compare best() of it
    // rather than the whole map.
    [[nodiscard]] topk::Result<void> offer(std::int64_t key, double relevance) override {
        kept_[key] = relevance;
        best_.push(relevance);
        if (best_.size() > limit_) best_.pop();
        return {};
    }
    Relevances kept_;

private:
    std::size_t limit_;
    std::priority_queue<double, std::vector<double>, std::greater<>> best_;  // the best `limit_`, weakest on top
};

// The matches as the stored postings give them.
topk::Result<Relevances> by_postings(sqlite3* db, const std::vector<std::string>& words, std::size_t limit) {
    // The totals include the tail, just as the FTS5 row and token counts include every indexed
    // event.
    auto totals = postings::totals(db);
    if (!totals) return quenlith_core::error::fail(std::move(totals).error());
    std::vector<std::unique_ptr<postings::StoredPostings>> cursors;
    std::vector<topk::QueryTerm> terms;
    for (const std::string& word : words) {
        auto form = postings::indexed_form(db, word);
        if (!form) return quenlith_core::error::fail(std::move(form).error());
        // The cursor is opened on the stemmed form, which is how the word's rows are keyed.
        auto cursor = postings::StoredPostings::open(db, form.value());
        if (!cursor) return quenlith_core::error::fail(std::move(cursor).error());
        const double idf = quenlith_core::ranking::inverse_document_frequency(
            static_cast<double>(totals->documents), static_cast<double>((*cursor)->documents()));
        // The term holds a raw pointer. `cursors` owns the cursor and outlives find_matches.
        terms.push_back(topk::QueryTerm{cursor->get(), idf});
        cursors.push_back(std::move(cursor).value());
    }
    // With no documents, the mean length is set to zero rather than dividing by zero.
    const double average = totals->documents > 0
                               ? static_cast<double>(totals->tokens) / static_cast<double>(totals->documents)
                               : 0.0;
    Keep keep(limit);
    auto found = topk::find_matches(std::move(terms), words.size(), average, keep);
    if (!found) return quenlith_core::error::fail(std::move(found).error());
    return keep.kept_;
}

// The best `limit` keys by relevance, ties to the newest.
std::vector<std::int64_t> best(const Relevances& relevances, std::size_t limit) {
    std::vector<std::pair<double, std::int64_t>> ranked;
    for (const auto& [key, relevance] : relevances) ranked.emplace_back(relevance, key);
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < std::min(limit, ranked.size()); ++i) keys.push_back(ranked[i].second);
    return keys;
}

// The questions cover a stem-folded inflection, a plural with a diacritic, a word found in the
// source, a very common word, a word no event holds, a long question and a hyphenated token.
const std::vector<std::string> kQuestions = {
    "checksum", "deploying the cache", "fixed flaky tests in the login page", "cafés", "agent", "the",
    "nothing matches zebra", "errors in schema migration release notes deployed", "x area-7"};

// Without a limit, the maps must be equal, so doubles are compared with ==. With a limit, only the
// best keys are compared, because pruned runs may also keep weaker matches offered before the bar
// rose.
void expect_same_as_fts5(sqlite3* db) {
    for (const std::string& question : kQuestions) {
        SCOPED_TRACE(question);
        const auto words = question_words(db, question);
        const Relevances expected = by_fts5(db, words);
        auto every = by_postings(db, words, std::numeric_limits<std::size_t>::max());
        ASSERT_TRUE(every) << every.error().display();
        EXPECT_EQ(every.value(), expected);  // the same matches, relevance bit for bit
        for (const std::size_t limit : {1UL, 10UL}) {
            auto pruned = by_postings(db, words, limit);
            ASSERT_TRUE(pruned) << pruned.error().display();
            EXPECT_EQ(best(pruned.value(), limit), best(expected, limit));
        }
    }
}

// The first catch_up indexes all 2500 events, the second only the 700 added after them, and a
// third indexes none because the mark is at the newest event.
TEST(PostingStore, ScoresEveryMatchAsTheFts5IndexDoesAndCatchesUpByItsMark) {
    Db db = store();
    add_events(db.get(), 1, 2500);
    auto first = postings::catch_up(db.get());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first.value(), 2500U);
    expect_same_as_fts5(db.get());

    // Events another program added: appended to the words' last blocks.
    add_events(db.get(), 2, 700);
    auto second = postings::catch_up(db.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), 700U);
    EXPECT_EQ(postings::catch_up(db.get()).value(), 0U);
    expect_same_as_fts5(db.get());

    // Events renumbered below the mark: the index starts again.
    exec(db.get(), "DELETE FROM events");
    exec(db.get(), "INSERT INTO memory_search(memory_search) VALUES ('delete-all')");
    exec(db.get(), "UPDATE memory_search_state SET indexed_upto = 0");
    add_events(db.get(), 3, 300);
    auto again = postings::catch_up(db.get());
    ASSERT_TRUE(again);
    // 300 rather than 3300 shows that the store started again from nothing.
    EXPECT_EQ(postings::totals(db.get()).value().documents, 300);
    expect_same_as_fts5(db.get());
}

struct Event {
    std::int64_t key;
    std::string content;
    std::string source;
};

// coalesce turns missing columns into empty texts, so sqlite3_column_text gives a string for each
// column.
std::vector<Event> events_of(sqlite3* db) {
    std::vector<Event> events;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, coalesce(content, ''), coalesce(source, '') FROM events", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        events.push_back(Event{sqlite3_column_int64(stmt, 0), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                               reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))});
    }
    sqlite3_finalize(stmt);
    return events;
}

// ?2 takes the content given, which for a redaction differs from the event's own content; ?1 and
// ?3 are the event's key and source.
void run_sql(sqlite3* db, const char* sql, const Event& event, const std::string& content) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_int64(stmt, 1, event.key);
    sqlite3_bind_text(stmt, 2, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, event.source.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
}

// Erasure and redaction are applied to both indexes with the texts each event was indexed with,
// because both the FTS5 'delete' command and remove need them.
TEST(PostingStore, ErasedAndRedactedEventsLeaveWhatTheFts5IndexLeaves) {
    Db db = store();
    add_events(db.get(), 5, 1500);
    ASSERT_TRUE(search::bring_file_index_up_to_date(db.get()));
    ASSERT_TRUE(postings::catch_up(db.get()));
    std::vector<Event> events = events_of(db.get());
    events.pop_back();  // the newest stays: below it, neither index starts again
    std::mt19937 random(6);
    std::shuffle(events.begin(), events.end(), random);
    // Of the 300 shuffled events, the first 200 are erased and the other 100 are redacted.
    for (std::size_t i = 0; i < 300; ++i) {
        const Event& event = events[i];
        run_sql(db.get(), "INSERT INTO memory_search (memory_search, rowid, content, source) VALUES ('delete', ?1, ?2, ?3)",
                event, event.content);
        if (i < 200) {  // erased
            ASSERT_TRUE(postings::remove(db.get(), event.key, event.content, event.source));
            exec(db.get(), "DELETE FROM events WHERE rowid = " + std::to_string(event.key));
        } else {  // redacted: a new content under the same key
            // Even-numbered redactions get new words, and odd-numbered ones get empty content with
            // the source kept.
            const std::string replacement = i % 2 == 0 ? "redacted checksum cache" : "";
            run_sql(db.get(), "INSERT INTO memory_search (rowid, content, source) VALUES (?1, ?2, ?3)", event,
                    replacement);
            ASSERT_TRUE(postings::remove(db.get(), event.key, event.content, event.source));
            ASSERT_TRUE(postings::insert(db.get(), event.key, replacement, event.source));
            run_sql(db.get(), "UPDATE events SET content = ?2 WHERE rowid = ?1 AND ?3 IS NOT NULL", event, replacement);
        }
    }
    // 1500 minus the 200 erased; redacted events still count as documents.
    EXPECT_EQ(postings::totals(db.get()).value().documents, 1300);
    expect_same_as_fts5(db.get());
}

std::int64_t tail_rows(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM memory_postings_tail", -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::int64_t rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return rows;
}

// Indexes the events past the first `known` as a record does: the FTS5
// index and its mark, and the posting store through the connection's recorder.
void index_as_recorded(sqlite3* db, postings::Recorder& recorder, std::size_t known) {
    const std::vector<Event> events = events_of(db);
    for (std::size_t i = known; i < events.size(); ++i) {
        const Event& event = events[i];
        run_sql(db, "INSERT INTO memory_search (rowid, content, source) VALUES (?1, ?2, ?3)", event, event.content);
        exec(db, "UPDATE memory_search_state SET indexed_upto = " + std::to_string(event.key));
        auto indexed = recorder.index_added(event.key, event.content, event.source);
        ASSERT_TRUE(indexed) << indexed.error().display();
    }
}

void record_events(sqlite3* db, postings::Recorder& recorder, std::uint32_t seed, int count) {
    // The number of events already present is counted before the new ones are added, so only the
    // new ones are indexed.
    const std::size_t known = events_of(db).size();
    add_events(db, seed, count);
    index_as_recorded(db, recorder, known);
}

// A store of `count` events, indexed, and the recorder a connection holds.
struct Recording {
    Db db;
    std::unique_ptr<postings::Recorder> recorder;
};

// Only the FTS5 index is brought up to date here; the posting store is reached through the
// recorder alone.
Recording recording_store(std::uint32_t seed, int count) {
    Recording made{store(), nullptr};
    add_events(made.db.get(), seed, count);
    EXPECT_TRUE(search::bring_file_index_up_to_date(made.db.get()));
    auto recorder = postings::Recorder::create(made.db.get());
    EXPECT_TRUE(recorder) << recorder.error().display();
    if (recorder) made.recorder = std::move(recorder).value();
    return made;
}

class RecordedEvents : public testing::TestWithParam<int> {};

// Recorded events wait in the tail, folded every kTailEvents: a search reads
// them after the blocks, and erasure folds them first.
TEST_P(RecordedEvents, AreSearchedFromTheTailAndErasedFromIt) {
    auto [db, recorder] = recording_store(11, 600);
    ASSERT_TRUE(recorder);
    record_events(db.get(), *recorder, 12, GetParam());
    // Each full tail of kTailEvents is folded. For example, 300 recorded events fold twice, at 128
    // and 256, and leave 44 rows; 128 leaves none.
    EXPECT_EQ(tail_rows(db.get()), GetParam() % postings::kTailEvents);
    EXPECT_EQ(postings::totals(db.get()).value().documents, 600 + GetParam());
    expect_same_as_fts5(db.get());

    // The newest recorded event and one of the blocks, erased.
    std::vector<Event> events = events_of(db.get());
    // The newest event, which may still be in the tail, and an older one from among the first 600.
    for (const Event& event : {events.back(), events[17]}) {
        run_sql(db.get(), "INSERT INTO memory_search (memory_search, rowid, content, source) VALUES ('delete', ?1, ?2, ?3)",
                event, event.content);
        ASSERT_TRUE(postings::remove(db.get(), event.key, event.content, event.source));
        exec(db.get(), "DELETE FROM events WHERE rowid = " + std::to_string(event.key));
    }
    // The newest event was deleted, so both marks are lowered, because SQLite may give its key to
    // the next event.
    ASSERT_TRUE(postings::lower_mark(db.get()));
    exec(db.get(), "UPDATE memory_search_state SET indexed_upto = (SELECT MAX(rowid) FROM events)");
    // No tail rows remain after erasure, because the tail is folded before the blocks change.
    EXPECT_EQ(tail_rows(db.get()), 0);
    expect_same_as_fts5(db.get());
    record_events(db.get(), *recorder, 13, 5);
    EXPECT_EQ(tail_rows(db.get()), 5);
    expect_same_as_fts5(db.get());
}

TEST(PostingStore, AnEventOfManyWordsIsFoldedAtOnce) {
    // Its words would make a fold of a full tail write without bound.
    auto [db, recorder] = recording_store(14, 200);
    ASSERT_TRUE(recorder);
    record_events(db.get(), *recorder, 15, 3);
    EXPECT_EQ(tail_rows(db.get()), 3);
    std::string content;
    // A thousand distinct words, well past kTailEventBytes, so index_added folds at once.
    for (int i = 0; i < 1000; ++i) content += "word" + std::to_string(i) + " ";
    exec(db.get(), "INSERT INTO events VALUES ('" + content + "', 'agent-1')");
    // 203 is the 200 events of the store plus the 3 just recorded, so only the long event is
    // indexed here.
    index_as_recorded(db.get(), *recorder, 203);
    EXPECT_EQ(tail_rows(db.get()), 0);
    EXPECT_EQ(postings::totals(db.get()).value().documents, 204);
    expect_same_as_fts5(db.get());
}

// 1 and 127 stay in the tail, 128 folds exactly once, and 300 folds twice and leaves a remainder.
INSTANTIATE_TEST_SUITE_P(PostingStore, RecordedEvents,
                         testing::Values(1, static_cast<int>(postings::kTailEvents) - 1,
                                         static_cast<int>(postings::kTailEvents), 300));

// The database lives in a file so that its raw bytes can be searched after the word is erased.
TEST(PostingStore, AnErasedWordLeavesNoBytesInTheFile) {
    const std::string path = testing::TempDir() + "posting_store_erasure.db";
    std::remove(path.c_str());
    const std::string secret = "zqxvjkwordsecret";
    {
        sqlite3* opened = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &opened), SQLITE_OK);
        Db db(opened);
        ASSERT_TRUE(search::register_functions(db.get()));
        // secure_delete makes SQLite zero freed content, which the remove contract relies on.
        exec(db.get(), "PRAGMA secure_delete = ON");
        exec(db.get(), "CREATE TABLE events (content TEXT, source TEXT)");
        exec(db.get(), "BEGIN");
        add_events(db.get(), 7, 2000);
        // After the 2000 events before it, the secret event gets rowid 2001, the key erased below.
        exec(db.get(), "INSERT INTO events VALUES ('the " + secret + " is here', 'agent-1')");
        add_events(db.get(), 8, 2000);
        ASSERT_TRUE(postings::catch_up(db.get()));
        exec(db.get(), "COMMIT");
        const Event event{2001, "the " + secret + " is here", "agent-1"};
        exec(db.get(), "BEGIN");
        ASSERT_TRUE(postings::remove(db.get(), event.key, event.content, event.source));
        exec(db.get(), "DELETE FROM events WHERE rowid = 2001");
        exec(db.get(), "COMMIT");
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
    std::fclose(file);
    // The file is searched for the secret's first ten characters.
    EXPECT_EQ(bytes.find(secret.substr(0, 10)), std::string::npos);
    std::remove(path.c_str());
}

TEST(PostingStore, AWordOfMoreBlocksThanAreReadAheadIsWalkedWhole) {
    // 300 blocks of a word every event holds, probed for a rarer word's
    // memories spread over all of them: the bounds are read ahead in
    // several batches.
    Db db = store();
    exec(db.get(), "BEGIN");
    // All 38400 events hold 'common', and every 397th also holds 'rare' (96 events). The zero to
    // three fillers vary the lengths, so blocks differ in their bounds.
    exec(db.get(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 38400)"
         " INSERT INTO events SELECT 'common ' || CASE WHEN i % 397 = 0 THEN 'rare ' ELSE '' END ||"
         " substr('filler filler filler ', 1, 7 * (i % 4)), 'agent' FROM n");
    ASSERT_TRUE(postings::catch_up(db.get()));
    exec(db.get(), "COMMIT");
    for (const std::string question : {"rare common", "common"}) {
        SCOPED_TRACE(question);
        const auto words = question_words(db.get(), question);
        const Relevances expected = by_fts5(db.get(), words);
        // A limit of 200 is above the number of rare events, so that run keeps pruning less than
        // the smaller limits do.
        for (const std::size_t limit : {1UL, 10UL, 200UL}) {
            auto pruned = by_postings(db.get(), words, limit);
            ASSERT_TRUE(pruned) << pruned.error().display();
            EXPECT_EQ(best(pruned.value(), limit), best(expected, limit));
        }
    }
}

TEST(PostingStore, ADamagedBlockIsAnErrorNotAWrongAnswer) {
    Db db = store();
    add_events(db.get(), 4, 400);
    ASSERT_TRUE(postings::catch_up(db.get()));
    // Overwrites every block row of the word 'cach'; the search for "cache" must read one of them.
    exec(db.get(), "UPDATE memory_postings SET postings = x'ffffffff' WHERE word = 'cach'");
    auto found = by_postings(db.get(), question_words(db.get(), "cache"), 10);
    ASSERT_FALSE(found);
    // The error must say the block is damaged, rather than the search giving an answer decoded
    // from bad bytes.
    EXPECT_NE(found.error().display().find("damaged"), std::string::npos);
}

}  // namespace
