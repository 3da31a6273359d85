#include "search_pipeline.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "candidates.hpp"
#include "ranking.hpp"

namespace quenlith_core::search_pipeline {

namespace {

using error::Result;
using quenlith_types::MemoryTier;
using quenlith_types::ScoredMemory;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;
using store::MemoryDetail;
using store::Store;

// Whether a memory is one the caller asked for. A correction reached
// through what it corrects is checked here, as the answer; the match itself
// was checked by the store.
bool wanted(const SearchQuery& query, const ScoredMemory& memory) {
    if (memory.tier == MemoryTier::Forgotten && !query.include_forgotten) return false;
    if (query.source && memory.event.source != *query.source) return false;
    if (query.tier && memory.tier != *query.tier) return false;
    if (query.min_salience && !(memory.salience >= *query.min_salience)) return false;
    return true;
}

bool ranks_before(const SearchHit& a, const SearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.memory.salience != b.memory.salience) return a.memory.salience > b.memory.salience;
    return a.memory.event.id.to_hyphenated() < b.memory.event.id.to_hyphenated();
}

// The position of `id` in a chain, or the chain's size.
std::size_t position(const std::vector<MemoryDetail>& chain, const quenlith_types::Uuid& id) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].memory.event.id == id) return i;
    }
    return chain.size();
}

// The overridden memories of the chain before `end`, oldest first.
std::vector<ScoredMemory> corrected_before(const std::vector<MemoryDetail>& chain, std::size_t end) {
    std::vector<ScoredMemory> corrected;
    for (std::size_t i = 0; i < end && i < chain.size(); ++i) {
        if (chain[i].memory.is_overridden) corrected.push_back(chain[i].memory);
    }
    return corrected;
}

// The results so far, one per memory, each at its best score.
class Answers {
public:
    void add(SearchHit hit) {
        const std::string key = hit.memory.event.id.to_hyphenated();
        const auto found = index_.find(key);
        if (found == index_.end()) {
            index_.emplace(key, hits_.size());
            hits_.push_back(std::move(hit));
        } else if (ranks_before(hit, hits_[found->second])) {
            hits_[found->second] = std::move(hit);
        }
    }
    [[nodiscard]] std::size_t size() const noexcept { return hits_.size(); }
    [[nodiscard]] std::vector<SearchHit> best(std::uint64_t limit) && {
        std::sort(hits_.begin(), hits_.end(), ranks_before);
        if (hits_.size() > limit) hits_.resize(static_cast<std::size_t>(limit));
        return std::move(hits_);
    }

private:
    std::vector<SearchHit> hits_;
    std::map<std::string, std::size_t> index_;
};

// A match on an overridden memory, answered by the current correction of
// its chain; nothing when the chain has none the caller wants.
Result<std::optional<SearchHit>> answer_by_correction(const Store& store, const SearchQuery& query, SearchHit match) {
    auto chain = store.lineage(match.memory.event.id);
    if (!chain) return quenlith_types::fail(std::move(chain).error());
    if (!chain.value()) return std::optional<SearchHit>();
    const std::vector<MemoryDetail>& members = *chain.value();
    const std::size_t matched = position(members, match.memory.event.id);
    for (std::size_t i = members.size(); i-- > matched + 1;) {
        const MemoryDetail& current = members[i];
        if (current.memory.is_overridden) continue;
        if (!wanted(query, current.memory)) return std::optional<SearchHit>();
        SearchHit answer;
        answer.score = ranking::rescaled_score(match.score, match.memory.salience, current.memory.salience,
                                               store.policy());
        answer.relevance = match.relevance;
        answer.similarity = match.similarity;
        answer.ranking = match.ranking;
        answer.memory = current.memory;
        answer.overridden_by = current.overridden_by;
        answer.corrects = corrected_before(members, i);
        return std::optional<SearchHit>(std::move(answer));
    }
    return std::optional<SearchHit>();
}

// What each result corrects, for those found by their own words.
Result<void> fill_corrects(const Store& store, std::vector<SearchHit>& hits) {
    for (SearchHit& hit : hits) {
        if (!hit.corrects.empty()) continue;
        auto chain = store.lineage(hit.memory.event.id);
        if (!chain) return quenlith_types::fail(std::move(chain).error());
        if (!chain.value()) continue;
        hit.corrects = corrected_before(*chain.value(), position(*chain.value(), hit.memory.event.id));
    }
    return {};
}

Result<std::vector<SearchHit>> ask(const Store& store, const SearchQuery& query, const store::Embedding* question) {
    return question != nullptr ? store.search_with_vector(query, *question) : store.search(query);
}

// The store's question when corrections answer for what they correct: every
// match, overridden or not, whatever its tier or salience (those filters
// apply to the answer), with room for the matches folded away.
SearchQuery folding_query(const SearchQuery& query) {
    SearchQuery wide = query;
    wide.include_overridden = true;
    wide.include_forgotten = true;
    wide.tier.reset();
    wide.min_salience.reset();
    const std::uint64_t doubled = ranking::saturated_product(query.limit, 2);
    wide.limit = doubled > UINT64_MAX - 10 ? UINT64_MAX : doubled + 10;
    return wide;
}

Result<std::vector<SearchHit>> folded(const Store& store, const SearchQuery& query, const store::Embedding* question) {
    SearchQuery wide = folding_query(query);
    for (;;) {
        auto matches = ask(store, wide, question);
        if (!matches) return matches;
        const bool exhausted = matches->size() < wide.limit;
        Answers answers;
        for (SearchHit& match : matches.value()) {
            if (!match.memory.is_overridden) {
                if (wanted(query, match.memory)) answers.add(std::move(match));
                continue;
            }
            auto answer = answer_by_correction(store, query, std::move(match));
            if (!answer) return quenlith_types::fail(std::move(answer).error());
            if (answer.value()) answers.add(std::move(*answer.value()));
        }
        if (exhausted || answers.size() >= query.limit || wide.limit == UINT64_MAX) {
            return std::move(answers).best(query.limit);
        }
        wide.limit = ranking::saturated_product(wide.limit, 4);
    }
}

}  // namespace

Result<std::vector<SearchHit>> run(const Store& store, const SearchQuery& query, const store::Embedding* question) {
    auto hits = query.include_overridden ? ask(store, query, question) : folded(store, query, question);
    if (!hits) return hits;
    if (auto filled = fill_corrects(store, hits.value()); !filled) return quenlith_types::fail(std::move(filled).error());
    return hits;
}

}  // namespace quenlith_core::search_pipeline
