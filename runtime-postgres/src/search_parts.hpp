#pragma once
// What the store's word search and its search by meaning share, written in
// store_search.cpp beside the word search: how a question is read into
// lexemes, a memory row read, the corrections of a memory found, and the
// filters of a search written into its statement.

#include <cstddef>
#include <string>
#include <vector>

#include "connection.hpp"
#include "quenlith_types.hpp"

namespace quenlith_postgres::search_parts {

struct QuestionWords {
    std::size_t asked = 0;              // the distinct words asked for (the coverage's denominator)
    std::vector<std::string> folded;    // each word, lower-cased
    std::vector<std::string> lexemes;   // those the index can hold, in the question's order
};

// The question's words as the word search reads them; no word at all is the
// word search's refusal.
[[nodiscard]] Result<QuestionWords> question_words(Connection& conn, const std::string& text);

// "SELECT <memory columns 0-13>, <whether it overrides another> FROM events e
// JOIN memory_state m LEFT JOIN memory_pins p", to which a WHERE is appended.
[[nodiscard]] std::string memory_select();
inline constexpr int kOverridesColumn = 14;
inline constexpr int kSeqColumn = 12;

[[nodiscard]] Result<quenlith_types::ScoredMemory> read_memory(const Rows& rows, int row);
[[nodiscard]] Result<std::vector<quenlith_types::Uuid>> corrections_of(Connection& conn, const std::string& id);

// " AND ..." for every filter of the query, its values appended to `params`
// (the placeholders continue after those already there).
void append_filters(std::string& sql, Params& params, const quenlith_types::SearchQuery& query);

}  // namespace quenlith_postgres::search_parts
