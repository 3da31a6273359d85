#pragma once
// The best candidates of a search so far, as both stores collect them: one
// per (source, content) when the search is distinct, and the rule that says
// when reading more candidates can no longer change the results.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ranking.hpp"

namespace quenlith_core::ranking {

// Among memories whose words match equally well (often thousands of copies
// of one phrasing), a search weighs the salience of this many per result
// that pass its filters, newest first, rather than of every one.
inline constexpr std::uint64_t kCandidatesPerResult = 20;
inline constexpr std::uint64_t kMinCandidates = 200;

// a * b, or the largest value where that would overflow (a huge limit).
[[nodiscard]] constexpr std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) noexcept {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

// How many candidates a search weighs at most before it stops, once it has
// `limit` results.
[[nodiscard]] constexpr std::uint64_t candidates_to_weigh(std::uint64_t limit) noexcept {
    return std::max(kMinCandidates, saturated_product(limit, kCandidatesPerResult));
}

// The final order of search results: score first, then salience, then id,
// so that equal scores always come back in the same order, on every store.
[[nodiscard]] inline bool ranks_before(double a_score, double a_salience, std::string_view a_id, double b_score,
                                       double b_salience, std::string_view b_id) noexcept {
    if (a_score != b_score) return a_score > b_score;
    if (a_salience != b_salience) return a_salience > b_salience;
    return a_id < b_id;
}

// That order for any candidate with a `score`, a `salience` and an `id`.
template <class Candidate>
[[nodiscard]] bool candidate_ranks_before(const Candidate& a, const Candidate& b) noexcept {
    return ranks_before(a.score, a.salience, a.id, b.score, b.salience, b.id);
}

// `Candidate` has a `double score`; `ranks_before` is the final order of
// the results (score first, then ties broken the same way every time).
template <class Candidate, bool (*ranks_before)(const Candidate&, const Candidate&)>
class BestCandidates {
public:
    BestCandidates(bool distinct, std::uint64_t limit) : distinct_(distinct), limit_(limit) {}

    void offer(Candidate candidate, std::string_view source, std::string_view content) {
        ++offered_;
        if (!distinct_) {
            keep(std::move(candidate));
            return;
        }
        std::string key(source);
        key.push_back('\0');
        key.append(content);
        auto [slot, added] = groups_.try_emplace(std::move(key), kept_.size());
        if (added) {
            keep(std::move(candidate));
        } else if (ranks_before(candidate, kept_[slot->second])) {
            scores_.erase(scores_.find(kept_[slot->second].score));
            scores_.insert(candidate.score);
            kept_[slot->second] = std::move(candidate);
        }
    }

    // True once no candidate whose relevance is at most `relevance` can
    // enter the results (even the largest salience factor leaves it below
    // the `limit`-th best score), or enough have been weighed.
    [[nodiscard]] bool settled(double relevance) const {
        if (scores_.size() < limit_) return false;
        if (offered_ >= candidates_to_weigh(limit_)) return true;
        const double kth = *std::next(scores_.begin(), static_cast<std::ptrdiff_t>(limit_ - 1));
        return relevance * kMaxSalienceFactor < kth;
    }

    // The smallest relevance a candidate not offered yet needs for any chance
    // of entering the results: the `limit`-th best score with the largest
    // salience factor taken off (a hair lower, so that rounding never turns a
    // tie away); -infinity until there are `limit` results.
    [[nodiscard]] double relevance_needed() const {
        if (limit_ == 0) return std::numeric_limits<double>::infinity();
        if (scores_.size() < limit_) return -std::numeric_limits<double>::infinity();
        const double kth = *std::next(scores_.begin(), static_cast<std::ptrdiff_t>(limit_ - 1));
        return kth / kMaxSalienceFactor * (1.0 - 1e-12);
    }

    // How many candidates have passed the filters so far.
    [[nodiscard]] std::uint64_t offered() const noexcept { return offered_; }

    [[nodiscard]] std::vector<Candidate> best() && {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kept_.size(), limit_));
        std::partial_sort(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(size), kept_.end(),
                          ranks_before);
        kept_.resize(size);
        return std::move(kept_);
    }

private:
    void keep(Candidate candidate) {
        scores_.insert(candidate.score);
        kept_.push_back(std::move(candidate));
    }

    bool distinct_;
    std::uint64_t limit_;
    std::uint64_t offered_ = 0;
    std::vector<Candidate> kept_;
    std::map<std::string, std::size_t> groups_;
    std::multiset<double, std::greater<>> scores_;
};

}  // namespace quenlith_core::ranking
