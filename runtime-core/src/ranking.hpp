#pragma once
// The search ranking, written once for every store: a store measures how
// well a memory's words match (the pieces of BM25 below) and this file turns
// that and the memory's salience into the score a search sorts by.
//
//   relevance = bm25 x coverage
//   score     = relevance x (1 + kSalienceWeight x s / (s + hot_threshold))
//
// bm25 sums, over the query's words found in the memory, idf x saturated
// frequency (Robertson's BM25 with k1 = 1.2, b = 0.75; the source column
// counts half as much as the content). coverage is the square root of the
// share of the query's distinct words the memory contains, so matching more
// of the question counts, not only the rarity of one word (the root keeps
// one missing word of a long question from costing as much as BM25 gives). The salience factor lies in
// [1, 1 + kSalienceWeight): among equal matches the stronger memory wins,
// but salience alone never outweighs a clearly better match.
//
// With a question vector (search by meaning) the relevance is fused from the
// words and the meaning before the same salience factor applies:
//
//   words     = relevance / ideal
//   meaning   = (cosine - kMinSimilarity) / (kFullSimilarity - kMinSimilarity),
//               0 at or below kMinSimilarity, 1 at or above kFullSimilarity
//   relevance = words x (1 + kCloseness x meaning)   for a memory with a word of the question
//             = meaning                               for one found by its meaning alone
//             = words                                 for a memory that has no vector
//
// `ideal` is the relevance of a memory holding each of the question's words
// once at the mean length (the sum of their idf, coverage 1), so `words` is
// on an absolute scale: about 1 for a memory with all the question's words,
// near 0 for one with a single common word, whatever the question. `meaning`
// is on the same scale: 0 at the floor, 1 at kFullSimilarity, above what the
// small default model gives a sentence and its paraphrase (0.3 to 0.8 on the
// paraphrase set), so a memory found by meaning alone ranks with the word
// matches of about its strength: a paraphrase passes memories that share
// one common word with the question, never one holding all of its words
// unless it is nearly the same sentence, and then only as much as one
// holding every word (closer than kFullSimilarity is no more evidence). Neither part is normalised by its
// question's best result: a question whose words match nothing well does
// not promote its best weak match to a full score. A store with no vectors
// ranks exactly as by words.
//
// Why meaning only breaks near ties among the word matches (at most
// kCloseness more): in conversations nearly every turn on the topic of a
// question (the assistant's long answers above all) is 0.3 to 0.6 close to
// it, while the turn that holds the fact asked for is often no closer, and
// below the floor as often as not. A weighted sum of the word score and the
// cosine (this file's formula before) moved such turns past the evidence
// and ranked below words alone on LongMemEval-S; adding meaning to the
// words with any weight that kept the paraphrases did too, and so did rank
// fusion at 10 results. What the words found keeps their order, give or
// take a near tie; what they missed comes in by its closeness. Measured in
// BENCHMARKS.md ("Search by meaning").
//
// The floor: a small model finds every text a little close to every
// question (unrelated sentences score about 0.0 to 0.25), so closeness at or
// below kMinSimilarity is no evidence. A memory that shares no word with the
// question and is not closer than that is no match at all: when nothing
// clears the floor, a search by meaning answers with nothing rather than
// with the least unrelated memories.
//
// Recall over the whole history: forgotten memories are searched too (unless
// the caller asks for live ones only). Their salience is low, so the factor
// above is near 1 for them: among about equal matches the live and salient
// win, but a forgotten memory that clearly matches still comes back. A
// correction found through the memory it corrects keeps that memory's
// relevance and takes its own salience (rescaled_score).

#include <cstddef>

#include "policy.hpp"

namespace quenlith_core::ranking {

inline constexpr double kTermSaturation = 1.2;       // BM25 k1
inline constexpr double kLengthNormalisation = 0.75;  // BM25 b
inline constexpr double kContentWeight = 1.0;
inline constexpr double kSourceWeight = 0.5;
inline constexpr double kSalienceWeight = 0.5;
// The largest factor salience can apply; bounds what a memory whose words
// match less can still reach, so a search may stop reading candidates.
inline constexpr double kMaxSalienceFactor = 1.0 + kSalienceWeight;

// ln(1 + (N - n + 0.5) / (n + 0.5)): always positive, so a word that most
// memories contain still counts a little.
[[nodiscard]] double inverse_document_frequency(double rows, double rows_with_word);

// BM25's saturated frequency of one word in one memory: `frequency` is the
// column-weighted count of the word, `length` the memory's token count.
[[nodiscard]] double saturated_frequency(double frequency, double length, double average_length);

// Square root of the share of the query's distinct words found, in [0, 1];
// 0 for no words.
[[nodiscard]] double coverage(std::size_t matched_words, std::size_t query_words);

// 1 + kSalienceWeight x s / (s + hot_threshold), with a NaN or negative
// salience counting as none and an infinite one as the most.
[[nodiscard]] double salience_factor(double salience, const policy::RuntimePolicy& policy);

[[nodiscard]] double search_score(double relevance, double salience, const policy::RuntimePolicy& policy);

inline constexpr double kMinSimilarity = 0.3;
inline constexpr double kFullSimilarity = 0.85;
inline constexpr double kCloseness = 0.1;

// The relevance of a memory holding each query word once at the mean
// length, from the words' idf.
[[nodiscard]] double ideal_relevance(const double* idf, std::size_t words);

// The fused relevance above; `cosine` absent for a memory without a vector.
// A non-positive or NaN `ideal` counts the words as no match, a NaN cosine
// as no closeness.
[[nodiscard]] double fused_relevance(double relevance, double ideal, const double* cosine);

// A score computed for a memory of salience `from`, as it would be for the
// same relevance at salience `to`.
[[nodiscard]] double rescaled_score(double score, double from, double to, const policy::RuntimePolicy& policy);

}  // namespace quenlith_core::ranking
