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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// A caller's reranker (a function of the question and the results' texts,
// giving one score per text) re-orders the best kRerankDepth results of the
// ranking above: by its score, highest first, equal scores in the ranking's
// order. Results past those keep their order below them. The list is cut to
// the limit asked for afterwards, so a reranker can lift into the answer a
// result that the ranking alone placed just outside it.
inline constexpr std::uint64_t kRerankDepth = 20;

// How many results to rank for a search of `limit` that a reranker re-orders.
[[nodiscard]] std::uint64_t rerank_candidates(std::uint64_t limit) noexcept;

// How many of `results` ranked results the reranker scores.
[[nodiscard]] std::size_t reranked_count(std::size_t results) noexcept;

// Re-orders the first scores.size() of `hits` by `scores` (one per hit,
// finite), each noted in the hit, then keeps the first `limit`.
void rerank(std::vector<quenlith_types::SearchHit>& hits, std::span<const double> scores, std::uint64_t limit);

}  // namespace quenlith_core::search_pipeline
