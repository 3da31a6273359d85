#pragma once
// A search by words and meaning fused, decided once for every store. A store
// supplies three things: its best word matches with their relevance (and
// the question's ideal relevance, ranking.hpp), its vectors in a VectorSet
// keyed as those matches are, and a reader that turns keys into the
// memories that pass the query's filters. This file decides the rest:
//
// - the pool: each side (the best word matches, the closest vectors) gives
//   kFusionPoolPerResult candidates per result asked for, at least
//   kMinFusionPool;
// - every word match is weighed with its closeness (when it has a vector),
//   in key order, so that equal scores are offered in one order every time;
// - then the closest vectors that hold no word of the question, closest
//   first, until `pool` of them have passed the filters; the set is asked
//   for kVectorOversampling times the pool, since the filters (forgotten,
//   overridden, source, tier, window) may pass only some of them;
// - the relevance is fused by ranking.hpp, a memory with neither a word nor
//   closeness above the floor is no match, and the results are ordered by
//   score, then salience, then id; one per (source, content) when distinct.
//
// Without a VectorSet (the store holds no vector yet) the word matches rank
// by their words on the fused scale: relevance over the ideal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "policy.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"
#include "topk.hpp"
#include "vectors.hpp"

namespace quenlith_core::fused_search {

inline constexpr std::uint64_t kFusionPoolPerResult = 10;
inline constexpr std::uint64_t kMinFusionPool = 100;
inline constexpr std::uint64_t kVectorOversampling = 4;

// How many candidates each side gives for a search of `limit` results.
[[nodiscard]] std::uint64_t pool_for(std::uint64_t limit) noexcept;

// The best `pool` word matches of the question (before any filter), each
// under the store's key with its relevance, and the question's ideal
// relevance (0 when nothing matched).
struct WordMatches {
    std::map<std::int64_t, double> relevance;  // by key: weighed in key order
    double ideal = 0.0;
};

// The best `pool` word matches as the pruned walk (topk.hpp) offers them:
// by relevance, and among equal relevance the highest key (the newest
// event) first, the order a store's full-text index gives with ORDER BY
// relevance DESC, key DESC. No filter applies here, so the walk's threshold
// is the pool's worst relevance itself: the pool is exact, not a guess, and
// no memory is read to fill it.
class WordPool final : public topk::MatchSink {
public:
    explicit WordPool(std::uint64_t size) noexcept : size_(size) {}

    [[nodiscard]] double relevance_needed() const noexcept override;
    [[nodiscard]] error::Result<void> offer(std::int64_t key, double relevance) override;

    // The pool under its keys, with `ideal` as the question's ideal
    // relevance (0 when nothing matched, as a store reports it).
    [[nodiscard]] WordMatches matches(double ideal) &&;

private:
    std::uint64_t size_;
    std::set<std::pair<double, std::int64_t>> kept_;  // worst first
};

// A memory the store read for the search, having passed the query's filters.
struct Weighable {
    std::string id;  // hyphenated, lower-case: the last tie-break
    std::string source;
    std::string content;
    double salience = 0.0;
};

// Reads the memories under `keys`: one entry per key, in the order given,
// empty for a key whose memory is gone or fails the query's filters.
using ReadWeighable = std::function<error::Result<std::vector<std::optional<Weighable>>>(
    std::span<const std::int64_t> keys)>;

// A chosen result: the store reads its memory by `key`.
struct Chosen {
    std::int64_t key = 0;
    std::string id;
    double salience = 0.0;
    double relevance = 0.0;  // of its words alone
    double score = 0.0;
    std::optional<double> similarity;
    quenlith_types::SearchRanking ranking = quenlith_types::SearchRanking::Words;
};

// The question's vector, checked against the store's model and quantized:
// nothing when the store holds no vector yet (every memory then ranks by
// its words). `mismatch` words the refusal of another model's question.
[[nodiscard]] error::Result<std::optional<quenlith_vectors::Quantized>> question_vector(
    const store::Embedding& question, const std::optional<store::EmbeddingModel>& recorded,
    const std::function<std::string(const store::EmbeddingModel&, std::string_view, std::size_t)>& mismatch);

// The best `query.limit` results, best first. `vectors` and `question` are
// both given or both null.
[[nodiscard]] error::Result<std::vector<Chosen>> rank(const quenlith_types::SearchQuery& query,
                                                      const policy::RuntimePolicy& policy, const WordMatches& words,
                                                      const quenlith_vectors::VectorSet* vectors,
                                                      const quenlith_vectors::Quantized* question,
                                                      const ReadWeighable& read);

}  // namespace quenlith_core::fused_search
