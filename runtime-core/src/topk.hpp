#pragma once
// The best word matches of a question without scoring every memory that holds
// one of its words: MaxScore over posting lists, with block maxima.
//
// A store supplies, per distinct word of the question, a cursor over the
// word's postings in ascending key order (the event rowid): the word's
// column-weighted frequency in the memory and the memory's length, and for
// any key the summary of the block of postings that would hold it (its last
// key, its largest frequency and its shortest length) without decoding it.
// From a summary the largest contribution any posting of the block can make
// follows, since BM25's saturated frequency grows with the frequency and
// shrinks with the length.
//
// The relevance is ranking.hpp's: bm25 x coverage, coverage the root of the
// share of the question's words matched. Coverage is what makes this more
// than textbook MaxScore: a memory that can only hold words of a set T is
// bounded by sum(bound of t in T) x coverage(|T|), which grows with T, so the
// bound of "any of these words" is that of all of them at once.
//
// Whoever consumes the matches (the sink) says the smallest relevance that
// can still enter its results. The sink folds the salience factor's maximum
// into it (a memory of relevance r scores at most r x kMaxSalienceFactor),
// so that no memory whose final score could reach the results is skipped:
// the results are exactly those of scoring everything, in the documented
// order (score, then salience, then id). Memories the sink rejects (filters)
// just leave its threshold where it was.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "error.hpp"

namespace quenlith_core::topk {

using error::Result;

// The key of an exhausted cursor.
inline constexpr std::int64_t kEndKey = std::numeric_limits<std::int64_t>::max();

// What bounds the postings of a block (or of a whole list).
struct BlockSummary {
    std::int64_t last_key = kEndKey;  // the block's last key
    double max_frequency = 0.0;       // the largest column-weighted frequency in it
    double min_length = 0.0;          // the shortest memory in it, in tokens
};

class PostingCursor {
public:
    PostingCursor() = default;
    PostingCursor(const PostingCursor&) = delete;
    PostingCursor& operator=(const PostingCursor&) = delete;
    virtual ~PostingCursor() = default;

    // The current posting's key, kEndKey once past the last one.
    [[nodiscard]] virtual std::int64_t key() const noexcept = 0;
    // The current posting's column-weighted frequency and memory length.
    [[nodiscard]] virtual double frequency() const noexcept = 0;
    [[nodiscard]] virtual double length() const noexcept = 0;

    [[nodiscard]] virtual Result<void> next() = 0;
    // Moves to the first posting whose key is at least `target` (never back).
    [[nodiscard]] virtual Result<void> advance_to(std::int64_t target) = 0;
    // The summary of the first block whose last key is at least `target`
    // (a block with last_key kEndKey and nothing in it past the list's end),
    // read without moving the cursor or decoding postings.
    [[nodiscard]] virtual Result<BlockSummary> block_at(std::int64_t target) = 0;
    // The summary of the whole list.
    [[nodiscard]] virtual BlockSummary list() const noexcept = 0;
};

// One distinct word of the question: its postings and its idf.
struct QueryTerm {
    PostingCursor* postings = nullptr;
    double idf = 0.0;
};

class MatchSink {
public:
    MatchSink() = default;
    MatchSink(const MatchSink&) = delete;
    MatchSink& operator=(const MatchSink&) = delete;
    virtual ~MatchSink() = default;

    // The smallest relevance a memory needs to have any chance of entering the
    // results; -infinity while there are fewer results than asked for.
    [[nodiscard]] virtual double relevance_needed() const noexcept = 0;
    // A memory whose relevance may enter the results, with that relevance
    // (bit for bit what ranking.hpp's formula gives, the words summed in the
    // question's order).
    [[nodiscard]] virtual Result<void> offer(std::int64_t key, double relevance) = 0;
};

// How much of the work pruning spared, for benchmarks and tests.
struct TopkCounters {
    std::uint64_t considered = 0;  // keys taken from the words that must be read
    std::uint64_t offered = 0;     // memories scored in full and offered
    std::uint64_t blocks_passed = 0;  // ranges of keys passed on their blocks' bounds alone
};

// Offers to `sink` every memory that holds a word of `terms` and whose
// relevance reaches sink.relevance_needed() at the time; `query_words` is the
// number of distinct words of the question (coverage's denominator, words
// without postings included), `average_length` the store's mean length.
[[nodiscard]] Result<TopkCounters> find_matches(std::vector<QueryTerm> terms, std::size_t query_words,
                                                double average_length, MatchSink& sink);

}  // namespace quenlith_core::topk
