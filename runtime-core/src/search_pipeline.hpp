#pragma once
// A search as callers see it, over a store's ranked word (and meaning)
// search: what is written once for every store.
//
// - Corrections carry what they correct. The store is asked for overridden
//   memories too; a match on an overridden memory is answered by the current
//   correction of its chain (the newest one nothing corrects), ranked by the
//   match's relevance and the correction's own salience, with the memories
//   it corrects in `corrects`. So the words of an error find its fix, and the
//   agent sees both. A correction found by its own words carries them too.
//   With `include_overridden` the history is listed as it is, each memory
//   for itself.
// - Time in the question. The time expressions of the text ("last week",
//   "since Monday", "before the release") narrow the search to the events
//   of that window (intersected with `since`/`until`) and are not searched
//   for as words. "before/after the <event>" takes its date from the best
//   match of the event's words; when nothing matches them (or the phrase
//   names no event: "after her move"), they stay search words.
//   A question about a time and nothing else ("what happened yesterday?"),
//   or whose words match nothing in the window ("what broke yesterday?"
//   when the error says "fails"), lists the window's strongest memories
//   instead, with a relevance of 0.
// - Source weights multiply the scores of the memories of the sources they
//   name ({"user": 1.5} lifts what the user said), before the final order.
// - The final order: score, then salience, then id.

#include <optional>
#include <vector>

#include "error.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"
#include "time_words.hpp"

namespace quenlith_core::search_pipeline {

// A search with the time read out of its text.
struct PreparedSearch {
    quenlith_types::SearchQuery query;  // the text without its time expressions, the window narrowed
    std::optional<time_words::AnchorRequest> anchor;
    bool timed = false;  // the text spoke of a time
};

// Reads the time expressions of `query.text` as of `now`, the store's clock.
[[nodiscard]] PreparedSearch prepare(const quenlith_types::SearchQuery& query, quenlith_types::UtcDateTime now);

// Whether the text has any word a search can look for: the vector of a
// text without one is no question.
[[nodiscard]] bool has_words(std::string_view text);

// The search prepared; `question`, when given, is the vector of its text,
// and the memories are ranked by words and meaning fused.
[[nodiscard]] error::Result<std::vector<quenlith_types::SearchHit>> run(const store::Store& store,
                                                                       const PreparedSearch& search,
                                                                       const store::Embedding* question);

}  // namespace quenlith_core::search_pipeline
