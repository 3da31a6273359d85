// PostgresStore: reading a question's words, and what the word search and the search by meaning
// share (search_parts.hpp; the word search itself: word_search.cpp); the forgotten memories a
// rescore revives.

#include "postgres_store.hpp"

#include <algorithm>
#include <utility>

#include "forgotten.hpp"
#include "json_text.hpp"
#include "search_filter.hpp"
#include "search_parts.hpp"
#include "stop_words.hpp"
#include "store_filters.hpp"
#include "store_rows.hpp"

namespace quenlith_postgres {

using quenlith_core::error::fail;
using quenlith_types::ScoredMemory;
using quenlith_types::SearchQuery;

namespace {

// The words of a question as the store's text search reads them: each
// token the configuration turns into a lexeme, lower-cased for the stop
// word list. A hyphenated compound is left out; its parts are words.
constexpr std::string_view kQueryWords =
    "SELECT pg_catalog.lower(token), lexemes[1] FROM pg_catalog.ts_debug('quenlith', $1)\n"
    " WHERE alias NOT IN ('asciihword', 'hword', 'numhword') AND pg_catalog.cardinality(lexemes) > 0";

constexpr std::size_t kMaxQueryWords = 64;
// PostgreSQL indexes no word of 2047 bytes or more ("word is too long to be
// indexed") and refuses one in a tsquery ("word is too long in tsquery").
constexpr std::size_t kLongestLexeme = 2046;

struct QueryWord {
    std::string folded;
    std::string lexeme;
};

// The distinct words of the question, in order, stop words left out unless
// there is nothing else (as the SQLite store reads a question).
Result<std::vector<QueryWord>> query_words(Connection& conn, const std::string& text) {
    auto rows = conn.run(kQueryWords, Params().text(text), Kind::Search);
    if (!rows) return fail(std::move(rows).error());
    std::vector<QueryWord> words;
    std::vector<QueryWord> stop_words;
    for (int row = 0; row < rows->size() && words.size() < kMaxQueryWords; ++row) {
        if (rows->null(row, 0) || rows->null(row, 1)) continue;
        QueryWord word{std::string(rows->text(row, 0)), std::string(rows->text(row, 1))};
        if (word.lexeme.empty()) continue;
        auto& list = quenlith_core::stop_words::is_stop_word(word.folded) ? stop_words : words;
        const bool seen = std::any_of(list.begin(), list.end(),
                                      [&](const QueryWord& other) { return other.folded == word.folded; });
        if (!seen) list.push_back(std::move(word));
    }
    if (words.empty()) {
        words = std::move(stop_words);
        if (words.size() > kMaxQueryWords) words.resize(kMaxQueryWords);
    }
    return words;
}

}  // namespace

// ---------------------------------------------------------------------------
// Search

// PostgresStore::search: word_search.cpp

Result<std::uint64_t> PostgresStore::reindex() const { return count(); }

Result<std::vector<quenlith_core::store::ForgottenMemory>> PostgresStore::forgotten_memories(
    std::optional<std::int64_t> after, std::uint64_t limit) const {
    return conn_->with([&](Connection& conn) { return forgotten::read(conn, after, limit); });
}

Result<std::uint64_t> PostgresStore::revive(std::span<const quenlith_core::store::Revival> revivals) const {
    return conn_->with([&](Connection& conn) { return forgotten::revive(conn, revivals); });
}

// ---------------------------------------------------------------------------
// Shared with the search by meaning (search_parts.hpp)

namespace search_parts {

Result<QuestionWords> question_words(Connection& conn, const std::string& text) {
    auto words = quenlith_postgres::query_words(conn, text);
    if (!words) return fail(std::move(words).error());
    if (words->empty()) {
        return fail(RuntimeError::search("the text has no words to search for, only spaces or punctuation",
                                         Cause::InvalidArgument));
    }
    QuestionWords read;
    read.asked = words->size();
    for (QueryWord& word : *words) {
        if (word.lexeme.size() <= kLongestLexeme) read.lexemes.push_back(std::move(word.lexeme));
        read.folded.push_back(std::move(word.folded));
    }
    return read;
}

std::string memory_select() {
    return QUENLITH_MEMORY_SELECT ", EXISTS (SELECT 1 FROM overrides o3 WHERE o3.source_id = e.id)" QUENLITH_MEMORY_FROM;
}

Result<ScoredMemory> read_memory(const Rows& rows, int row) { return quenlith_postgres::read_memory(rows, row); }

Result<std::vector<quenlith_types::Uuid>> corrections_of(Connection& conn, const std::string& id) {
    return overridden_by(conn, id);
}

// Each of the search's conditions (search_filter.hpp) as SQL, its value a
// parameter. NaN compares above every number in PostgreSQL, so a NaN bound
// keeps nothing here too; timestamps are "C"-collated texts, compared as
// bytes; metadata by jsonb equality, as metadata.hpp defines a match.
void append_filters(std::string& sql, Params& params, const SearchQuery& query) {
    using quenlith_core::search_filter::Condition;
    Placeholders placeholder;
    for (std::size_t taken = 0; taken < params.size(); ++taken) (void)placeholder.next();
    for (const quenlith_core::search_filter::Term& term : quenlith_core::search_filter::terms(query)) {
        switch (term.condition) {
            case Condition::NotForgotten:
                sql.append(" AND m.tier <> 'forgotten'");
                break;
            case Condition::NotOverridden:
                sql.append(" AND NOT EXISTS (SELECT 1 FROM overrides o2 WHERE o2.target_id = e.id)");
                break;
            case Condition::SourceIs:
                sql.append(" AND e.source = ").append(placeholder.next());
                params.text(term.text);
                break;
            case Condition::TierIs:
                sql.append(" AND m.tier = ").append(placeholder.next());
                params.text(quenlith_types::to_text(term.tier));
                break;
            case Condition::SalienceAtLeast:
                sql.append(" AND m.salience >= ").append(placeholder.next()).append("::double precision");
                params.real(term.number);
                break;
            case Condition::AtOrAfter:
                sql.append(" AND e.\"timestamp\" >= ").append(placeholder.next());
                params.text(term.text);
                break;
            case Condition::Before:
                sql.append(" AND e.\"timestamp\" < ").append(placeholder.next());
                params.text(term.text);
                break;
            case Condition::MetadataHas:
                sql.append(" AND (e.metadata::jsonb -> ").append(placeholder.next()).append("::text) = ");
                sql.append(placeholder.next()).append("::jsonb");
                params.text(term.match->key).text(quenlith_types::write_json_compact(term.match->value));
                break;
        }
    }
}

}  // namespace search_parts

}  // namespace quenlith_postgres
