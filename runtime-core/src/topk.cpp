#include "topk.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "ranking.hpp"

namespace quenlith_core::topk {

namespace {

// Bounds are sums taken in another order than the exact relevance's, so they
// may round a little below it: a memory is skipped only when its bound falls
// short by more than rounding can explain.
constexpr double kRoundingSlack = 1e-9;

[[nodiscard]] bool falls_short(double bound, double needed) noexcept { return bound * (1.0 + kRoundingSlack) < needed; }

[[nodiscard]] double bound_of(double idf, const BlockSummary& summary, double average_length) noexcept {
    if (!(summary.max_frequency > 0.0)) return 0.0;
    return idf * ranking::saturated_frequency(summary.max_frequency, summary.min_length, average_length);
}

// A word of the question as the search walks it.
struct Walked {
    std::size_t order = 0;  // its place among the question's words
    PostingCursor* postings = nullptr;
    double idf = 0.0;
    double upper = 0.0;  // the most any memory can get from it
};

class Walk {
public:
    Walk(std::vector<QueryTerm> terms, std::size_t query_words, double average_length, MatchSink& sink)
        : query_words_(std::max(query_words, terms.size())), average_length_(average_length), sink_(sink) {
        for (std::size_t order = 0; order < terms.size(); ++order) {
            const QueryTerm& term = terms[order];
            if (term.postings == nullptr) continue;
            words_.push_back(
                Walked{order, term.postings, term.idf, bound_of(term.idf, term.postings->list(), average_length)});
        }
        // Weakest words first: the prefix that cannot reach the threshold on
        // its own grows from the front.
        std::stable_sort(words_.begin(), words_.end(),
                         [](const Walked& a, const Walked& b) { return a.upper < b.upper; });
        upper_sums_.assign(words_.size() + 1, 0.0);
        prefix_bounds_.assign(words_.size() + 1, 0.0);
        for (std::size_t i = 0; i < words_.size(); ++i) {
            upper_sums_[i + 1] = upper_sums_[i] + words_[i].upper;
            prefix_bounds_[i + 1] = upper_sums_[i + 1] * ranking::coverage(i + 1, query_words_);
        }
        contributions_.assign(terms.size(), 0.0);
        block_bounds_.assign(words_.size(), 0.0);
    }

    Result<TopkCounters> run() {
        for (;;) {
            const double needed = sink_.relevance_needed();
            // Words [0, essential_) together cannot reach `needed`: a memory
            // holding none of the others is no candidate.
            while (essential_ < words_.size() && falls_short(prefix_bounds_[essential_ + 1], needed)) ++essential_;
            if (essential_ == words_.size()) break;
            std::int64_t key = kEndKey;
            for (std::size_t i = essential_; i < words_.size(); ++i) key = std::min(key, words_[i].postings->key());
            if (key == kEndKey) break;
            // The blocks that would hold `key` bound every key up to the
            // first of their ends: when even they fall short, the walk
            // jumps past that end without reading a posting.
            auto passed = pass_blocks(key, needed);
            if (!passed) return error::fail(std::move(passed).error());
            if (passed.value()) continue;
            ++counters_.considered;
            auto weighed = weigh(key, needed);
            if (!weighed) return error::fail(std::move(weighed).error());
            for (std::size_t i = essential_; i < words_.size(); ++i) {
                if (words_[i].postings->key() != key) continue;
                if (auto moved = words_[i].postings->next(); !moved) return error::fail(std::move(moved).error());
            }
        }
        return counters_;
    }

private:
    // True when the walk moved every word that must be read past a range
    // of keys starting at `key` that cannot reach `needed`.
    Result<bool> pass_blocks(std::int64_t key, double needed) {
        if (needed == -std::numeric_limits<double>::infinity()) return false;
        double bound = 0.0;
        std::size_t possible = 0;
        std::int64_t until = kEndKey;
        for (Walked& word : words_) {
            auto block = word.postings->block_at(key);
            if (!block) return error::fail(std::move(block).error());
            const double most = bound_of(word.idf, block.value(), average_length_);
            if (most > 0.0) {
                bound += most;
                ++possible;
                until = std::min(until, block->last_key);
            }
        }
        if (!falls_short(bound * ranking::coverage(possible, query_words_), needed)) return false;
        if (until == kEndKey) {  // no word has a block left: nothing further can match
            for (std::size_t i = essential_; i < words_.size(); ++i) {
                if (auto moved = words_[i].postings->advance_to(kEndKey); !moved) return error::fail(std::move(moved).error());
            }
            return true;
        }
        for (std::size_t i = essential_; i < words_.size(); ++i) {
            if (auto moved = words_[i].postings->advance_to(until + 1); !moved) {
                return error::fail(std::move(moved).error());
            }
        }
        ++counters_.blocks_passed;
        return true;
    }

    // Scores `key` in full, reading the weaker words only while its bound
    // still reaches `needed`, and offers it when it does.
    Result<void> weigh(std::int64_t key, double needed) {
        std::fill(contributions_.begin(), contributions_.end(), 0.0);
        double exact = 0.0;
        std::size_t matched = 0;
        for (std::size_t i = essential_; i < words_.size(); ++i) {
            const Walked& word = words_[i];
            if (word.postings->key() != key) continue;
            const double contribution = word.idf * ranking::saturated_frequency(word.postings->frequency(),
                                                                                word.postings->length(), average_length_);
            contributions_[word.order] = contribution;
            exact += contribution;
            ++matched;
        }
        // The weaker words could add at most their whole-list bounds, and
        // together they raise the coverage too.
        if (falls_short((exact + upper_sums_[essential_]) * ranking::coverage(matched + essential_, query_words_),
                        needed)) {
            return {};
        }
        // Tighter: the bounds of the blocks that would hold the key.
        double rest = 0.0;
        std::size_t possible = 0;
        for (std::size_t j = 0; j < essential_; ++j) {
            PostingCursor& postings = *words_[j].postings;
            block_bounds_[j] = 0.0;
            if (postings.key() > key) continue;  // already past it: the word is not in this memory
            auto block = postings.block_at(key);
            if (!block) return error::fail(std::move(block).error());
            block_bounds_[j] = bound_of(words_[j].idf, block.value(), average_length_);
            if (block_bounds_[j] > 0.0) {
                rest += block_bounds_[j];
                ++possible;
            }
        }
        if (falls_short((exact + rest) * ranking::coverage(matched + possible, query_words_), needed)) return {};
        // Read the weaker words, strongest first, giving up as soon as what
        // is left cannot lift the memory to `needed`.
        for (std::size_t j = essential_; j-- > 0;) {
            if (!(block_bounds_[j] > 0.0)) continue;
            PostingCursor& postings = *words_[j].postings;
            if (auto moved = postings.advance_to(key); !moved) return error::fail(std::move(moved).error());
            rest -= block_bounds_[j];
            --possible;
            if (postings.key() == key) {
                const double contribution = words_[j].idf * ranking::saturated_frequency(
                                                                postings.frequency(), postings.length(), average_length_);
                contributions_[words_[j].order] = contribution;
                exact += contribution;
                ++matched;
            }
            if (falls_short((exact + rest) * ranking::coverage(matched + possible, query_words_), needed)) return {};
        }
        // The relevance as the formula gives it: the words summed in the
        // question's order, so that equal memories score bit for bit alike
        // however the walk found them.
        double bm25 = 0.0;
        for (const double contribution : contributions_) {
            if (contribution > 0.0) bm25 += contribution;
        }
        ++counters_.offered;
        return sink_.offer(key, bm25 * ranking::coverage(matched, query_words_));
    }

    std::size_t query_words_;
    double average_length_;
    MatchSink& sink_;
    std::vector<Walked> words_;
    std::vector<double> upper_sums_;     // [i]: the sum of the first i words' bounds
    std::vector<double> prefix_bounds_;  // [i]: the most a memory holding only the first i words can get
    std::vector<double> contributions_;  // per word of the question, for the memory being weighed
    std::vector<double> block_bounds_;
    std::size_t essential_ = 0;
    TopkCounters counters_;
};

}  // namespace

Result<TopkCounters> find_matches(std::vector<QueryTerm> terms, std::size_t query_words, double average_length,
                                  MatchSink& sink) {
    Walk walk(std::move(terms), query_words, average_length, sink);
    return walk.run();
}

}  // namespace quenlith_core::topk
