/*
 * Ranks a search by fusing word relevance with vector closeness. A WordPool collects the best word
 * matches as the pruned walk offers them, and matches() hands them over as WordMatches. rank()
 * reads those memories through the store's reader and weighs each one, then reads the closest
 * unmatched vectors a pool at a time. weigh() fuses each candidate's relevance and offers it to a
 * BestCandidates collector, which keeps the limit and the distinct rule. question_vector() runs
 * first so that rank gets a quantized question, or none when the store has recorded no model.
 */
#include "fused_search.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "candidates.hpp"
#include "ranking.hpp"

namespace quenlith_core::fused_search {

using error::fail;
using quenlith_types::SearchRanking;

namespace {

using Collector = ranking::BestCandidates<Chosen, ranking::candidate_ranks_before<Chosen>>;

// Offers the memory when its fused relevance is a match at all.
void weigh(std::int64_t key, Weighable memory, double relevance, double ideal, std::optional<double> cosine,
           const policy::RuntimePolicy& policy, Collector& collector) {
    // A null pointer stands for no closeness at all, kept apart from a cosine that happens to be
    // 0; it also picks the Words ranking below.
    const double* closeness = cosine ? &*cosine : nullptr;
    const double fused = ranking::fused_relevance(relevance, ideal, closeness);
    // Written as a negation so that a NaN fused value is dropped as well.
    if (!(fused > 0.0)) return;  // neither a word nor any closeness: no match
    // No closeness means words alone; closeness with a positive word relevance is Hybrid;
    // closeness with relevance 0, as every vector-only candidate is weighed, is Meaning.
    const SearchRanking ranking = closeness == nullptr ? SearchRanking::Words
                                  : relevance > 0.0    ? SearchRanking::Hybrid
                                                       : SearchRanking::Meaning;
    // The score combines the fused relevance with salience under the policy, while the similarity
    // kept is the raw cosine, not the fused value.
    Chosen chosen{key,       std::move(memory.id), memory.salience, relevance, ranking::search_score(fused, memory.salience, policy),
                  cosine, ranking};
    // Source and content are passed beside Chosen, which has no field for them, for the
    // collector's one-per-(source, content) rule.
    collector.offer(std::move(chosen), memory.source, memory.content);
}

}  // namespace

// A zero-size pool asks for infinite relevance so that nothing is offered; until it is full it
// takes anything; once full, the worst kept relevance is the bar.
double WordPool::relevance_needed() const noexcept {
    if (size_ == 0) return std::numeric_limits<double>::infinity();
    if (kept_.size() < size_) return -std::numeric_limits<double>::infinity();
    // A later key of equal relevance still enters: it outranks the worst.
    return kept_.begin()->first;
}

// Keeps the size_ greatest (relevance, key) pairs. A newcomer replaces the worst only if it
// compares greater, so on equal relevance the higher key wins: with (2.0, 5) worst, (2.0, 9)
// enters and (2.0, 3) does not. The Result is always success.
error::Result<void> WordPool::offer(std::int64_t key, double relevance) {
    if (size_ == 0) return {};
    std::pair<double, std::int64_t> entry(relevance, key);
    if (kept_.size() < size_) {
        kept_.insert(entry);
    } else if (*kept_.begin() < entry) {
        kept_.erase(kept_.begin());
        kept_.insert(entry);
    }
    return {};
}

// Consumes the pool. An empty pool returns ideal 0 whatever is passed. Otherwise the map re-sorts
// the pool by key for rank's key-order weighing.
WordMatches WordPool::matches(double ideal) && {
    WordMatches matches;
    if (kept_.empty()) return matches;
    matches.ideal = ideal;
    for (const auto& [relevance, key] : kept_) matches.relevance.emplace(key, relevance);
    return matches;
}

std::uint64_t pool_for(std::uint64_t limit) noexcept {
    // The limit is clamped to 2^20 before multiplying so the product cannot overflow. For example,
    // limit 25 gives 250, and limit 5 gives 50, which is lifted to 100.
    return std::max(kMinFusionPool, std::min<std::uint64_t>(limit, 1U << 20) * kFusionPoolPerResult);
}

error::Result<std::optional<quenlith_vectors::Quantized>> question_vector(
    const store::Embedding& question, const std::optional<store::EmbeddingModel>& recorded,
    const std::function<std::string(const store::EmbeddingModel&, std::string_view, std::size_t)>& mismatch) {
    // An unusable question vector is refused even when the store has no model yet, so it never
    // reaches quantize.
    if (auto refused = quenlith_vectors::unusable(question.values)) {
        return fail(error::RuntimeError::storage("the question's vector: " + std::move(*refused)));
    }
    // No recorded model: an empty optional, and rank then ranks by words alone.
    if (!recorded) return std::optional<quenlith_vectors::Quantized>();
    // Both the name and the dimension must match; the caller's mismatch function words the error.
    if (recorded->name != question.model || recorded->dimension != question.values.size()) {
        return fail(error::RuntimeError::storage(mismatch(*recorded, question.model, question.values.size())));
    }
    return std::optional<quenlith_vectors::Quantized>(quenlith_vectors::quantize(question.values));
}

error::Result<std::vector<Chosen>> rank(const quenlith_types::SearchQuery& query, const policy::RuntimePolicy& policy,
                                        const WordMatches& words, const quenlith_vectors::VectorSet* vectors,
                                        const quenlith_vectors::Quantized* question, const ReadWeighable& read) {
    // Built first so that limit 0 still returns through best(), empty, before any read.
    Collector collector(query.distinct, query.limit);
    if (query.limit == 0) return std::move(collector).best();
    // Meaning takes part only when both pointers are given.
    const bool by_meaning = vectors != nullptr && question != nullptr;

    // Every word match is weighed with its closeness...
    std::vector<std::int64_t> keys;
    keys.reserve(words.relevance.size());
    for (const auto& [key, relevance] : words.relevance) keys.push_back(key);
    // One read covers every word match, in key order. The reader owes one entry per key, so a size
    // mismatch is an error rather than a misaligned walk.
    auto matched = read(keys);
    if (!matched) return fail(std::move(matched).error());
    if (matched->size() != keys.size()) return fail(error::RuntimeError::search("a store read the wrong rows"));
    // `at` moves in step with the map, which iterates in the same key order that filled `keys`.
    std::size_t at = 0;
    for (const auto& [key, relevance] : words.relevance) {
        std::optional<Weighable>& memory = (*matched)[at++];
        // An empty entry is a memory that is gone or filtered out.
        if (!memory) continue;
        std::optional<double> cosine;
        if (by_meaning) {
            // A word match with no stored vector keeps no cosine and so ranks as Words.
            if (const std::optional<float> found = vectors->similarity_of(key, *question)) cosine = *found;
        }
        weigh(key, std::move(*memory), relevance, words.ideal, cosine, policy, collector);
    }
    if (!by_meaning) return std::move(collector).best();

    // ...then the closest vectors without a word of the question, until
    // `pool` of them have passed the filters. They are read a pool's worth
    // at a time: most searches need one read.
    const std::uint64_t pool = pool_for(query.limit);
    // With limit 10 the pool is 100 and 400 closest are asked for, since filters may reject many.
    const auto closest = vectors->top_k(*question, static_cast<std::size_t>(pool * kVectorOversampling));
    std::vector<quenlith_vectors::Match> unmatched;
    unmatched.reserve(closest.size());
    for (const quenlith_vectors::Match& match : closest) {
        // Keys already weighed as word matches are dropped, so no memory is offered twice.
        if (!words.relevance.contains(match.key)) unmatched.push_back(match);
    }
    std::uint64_t weighed_by_meaning = 0;
    // Chunks of `pool` keys, stopping once `pool` are offered. With 150 filtered-out keys ahead of
    // one passing key and pool 100, the loop reads 100 and then 51.
    for (std::size_t start = 0; start < unmatched.size() && weighed_by_meaning < pool;) {
        const std::size_t end = std::min(unmatched.size(), start + static_cast<std::size_t>(pool));
        keys.clear();
        for (std::size_t index = start; index < end; ++index) keys.push_back(unmatched[index].key);
        auto read_now = read(keys);
        if (!read_now) return fail(std::move(read_now).error());
        if (read_now->size() != keys.size()) return fail(error::RuntimeError::search("a store read the wrong rows"));
        for (std::size_t index = start; index < end && weighed_by_meaning < pool; ++index) {
            std::optional<Weighable>& memory = (*read_now)[index - start];
            if (!memory) continue;
            // Counting what the collector was offered means a memory that weigh drops as no match
            // does not use up the pool.
            const std::uint64_t before = collector.offered();
            weigh(unmatched[index].key, std::move(*memory), 0.0, words.ideal,
                  static_cast<double>(unmatched[index].similarity), policy, collector);
            weighed_by_meaning += collector.offered() - before;
        }
        start = end;
    }
    return std::move(collector).best();
}

}  // namespace quenlith_core::fused_search
