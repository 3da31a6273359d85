#include "topk.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "candidates.hpp"
#include "fused_search.hpp"
#include "ranking.hpp"

namespace {

using namespace quenlith_core;
using quenlith_core::policy::RuntimePolicy;
using topk::BlockSummary;
using topk::kEndKey;

// --- A store in memory ---------------------------------------------------------

struct Memory {
    std::int64_t key = 0;
    std::string id;
    std::string text;  // what a distinct search groups by
    double salience = 0.0;
    double length = 1.0;
    std::map<std::size_t, double> frequencies;  // word of the question -> column-weighted count
};

struct Posting {
    std::int64_t key;
    double frequency;
    double length;
};

// A word's postings cut into blocks of `block_size`, as a store would keep them.
class MemoryCursor final : public topk::PostingCursor {
public:
    MemoryCursor(std::vector<Posting> postings, std::size_t block_size)
        : postings_(std::move(postings)), block_size_(block_size) {
        for (const Posting& posting : postings_) {
            whole_.max_frequency = std::max(whole_.max_frequency, posting.frequency);
            whole_.min_length = whole_.min_length == 0.0 ? posting.length : std::min(whole_.min_length, posting.length);
        }
        if (!postings_.empty()) whole_.last_key = postings_.back().key;
        for (std::size_t start = 0; start < postings_.size(); start += block_size_) {
            const std::size_t end = std::min(postings_.size(), start + block_size_);
            BlockSummary summary{postings_[end - 1].key, 0.0, postings_[start].length};
            for (std::size_t i = start; i < end; ++i) {
                summary.max_frequency = std::max(summary.max_frequency, postings_[i].frequency);
                summary.min_length = std::min(summary.min_length, postings_[i].length);
            }
            blocks_.push_back(summary);
        }
    }

    [[nodiscard]] std::int64_t key() const noexcept override {
        return at_ < postings_.size() ? postings_[at_].key : kEndKey;
    }
    [[nodiscard]] double frequency() const noexcept override { return postings_[at_].frequency; }
    [[nodiscard]] double length() const noexcept override { return postings_[at_].length; }

    [[nodiscard]] topk::Result<void> next() override {
        ++at_;
        return {};
    }
    [[nodiscard]] topk::Result<void> advance_to(std::int64_t target) override {
        while (at_ < postings_.size() && postings_[at_].key < target) ++at_;
        return {};
    }
    [[nodiscard]] topk::Result<BlockSummary> block_at(std::int64_t target) override {
        auto found = std::lower_bound(blocks_.begin(), blocks_.end(), target,
                                      [](const BlockSummary& block, std::int64_t wanted) { return block.last_key < wanted; });
        return found == blocks_.end() ? BlockSummary{} : *found;
    }
    [[nodiscard]] BlockSummary list() const noexcept override { return whole_; }

private:
    std::vector<Posting> postings_;
    std::size_t block_size_;
    std::size_t at_ = 0;
    BlockSummary whole_;
    std::vector<BlockSummary> blocks_;
};

struct Case {
    std::string name;
    std::vector<Memory> memories;
    std::size_t words = 1;  // distinct words of the question
    std::uint64_t limit = 10;
    bool distinct = false;
    std::set<std::int64_t> rejected;  // what the filters turn away
    std::size_t block_size = 4;
};

struct Stats {
    double rows = 0.0;
    double average_length = 0.0;
    std::vector<double> idf;
};

Stats statistics_of(const Case& c) {
    Stats stats;
    stats.rows = static_cast<double>(c.memories.size());
    double total = 0.0;
    std::vector<double> holding(c.words, 0.0);
    for (const Memory& memory : c.memories) {
        total += memory.length;
        for (const auto& [word, frequency] : memory.frequencies) holding[word] += 1.0;
    }
    stats.average_length = c.memories.empty() ? 0.0 : total / stats.rows;
    for (const double with_word : holding) stats.idf.push_back(ranking::inverse_document_frequency(stats.rows, with_word));
    return stats;
}

// --- What a search ranks by ------------------------------------------------------

struct Ranked {
    std::int64_t key = 0;
    std::string id;
    double salience = 0.0;
    double relevance = 0.0;
    double score = 0.0;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.salience != b.salience) return a.salience > b.salience;
    return a.id < b.id;
}

// The relevance the index's own function computes: the words in the
// question's order, then coverage.
double formula_relevance(const Memory& memory, const Stats& stats, std::size_t words) {
    double bm25 = 0.0;
    std::size_t matched = 0;
    for (std::size_t word = 0; word < words; ++word) {
        auto found = memory.frequencies.find(word);
        if (found == memory.frequencies.end() || found->second <= 0.0) continue;
        ++matched;
        bm25 += stats.idf[word] * ranking::saturated_frequency(found->second, memory.length, stats.average_length);
    }
    return bm25 * ranking::coverage(matched, words);
}

// Everything scored, sorted, one per text when distinct, cut at the limit.
std::vector<Ranked> brute_force(const Case& c, const RuntimePolicy& policy) {
    const Stats stats = statistics_of(c);
    std::vector<Ranked> all;
    for (const Memory& memory : c.memories) {
        if (memory.frequencies.empty() || c.rejected.count(memory.key) != 0) continue;
        const double relevance = formula_relevance(memory, stats, c.words);
        all.push_back(Ranked{memory.key, memory.id, memory.salience, relevance,
                             ranking::search_score(relevance, memory.salience, policy)});
    }
    std::sort(all.begin(), all.end(), ranks_before);
    std::vector<Ranked> best;
    std::set<std::string> texts;
    for (const Ranked& ranked : all) {
        if (best.size() >= c.limit) break;
        if (c.distinct) {
            const Memory& memory = *std::find_if(c.memories.begin(), c.memories.end(),
                                                 [&](const Memory& m) { return m.key == ranked.key; });
            if (!texts.insert(memory.text).second) continue;
        }
        best.push_back(ranked);
    }
    return best;
}

using Collector = ranking::BestCandidates<Ranked, ranks_before>;

// The sink a store's search would be: filters, salience, the best so far.
class CollectingSink final : public topk::MatchSink {
public:
    CollectingSink(const Case& c, const RuntimePolicy& policy)
        : case_(c), policy_(policy), collector_(c.distinct, c.limit) {
        for (const Memory& memory : c.memories) by_key_[memory.key] = &memory;
    }

    [[nodiscard]] double relevance_needed() const noexcept override { return collector_.relevance_needed(); }

    [[nodiscard]] topk::Result<void> offer(std::int64_t key, double relevance) override {
        EXPECT_TRUE(offered_.insert(key).second) << "offered twice: " << key;
        if (case_.rejected.count(key) != 0) return {};
        const Memory& memory = *by_key_.at(key);
        collector_.offer(Ranked{key, memory.id, memory.salience, relevance,
                                ranking::search_score(relevance, memory.salience, policy_)},
                         "", memory.text);
        return {};
    }

    [[nodiscard]] std::vector<Ranked> best() && { return std::move(collector_).best(); }

private:
    const Case& case_;
    const RuntimePolicy& policy_;
    Collector collector_;
    std::map<std::int64_t, const Memory*> by_key_;
    std::set<std::int64_t> offered_;
};

struct Pruned {
    std::vector<Ranked> best;
    topk::TopkCounters counters;
};

// Walks the case's postings, cut into its blocks, offering matches to `sink`.
topk::TopkCounters walk(const Case& c, topk::MatchSink& sink) {
    const Stats stats = statistics_of(c);
    std::vector<std::vector<Posting>> lists(c.words);
    for (const Memory& memory : c.memories) {
        for (const auto& [word, frequency] : memory.frequencies) lists[word].push_back({memory.key, frequency, memory.length});
    }
    std::vector<std::unique_ptr<MemoryCursor>> cursors;
    std::vector<topk::QueryTerm> terms;
    for (std::size_t word = 0; word < c.words; ++word) {
        std::sort(lists[word].begin(), lists[word].end(),
                  [](const Posting& a, const Posting& b) { return a.key < b.key; });
        cursors.push_back(std::make_unique<MemoryCursor>(std::move(lists[word]), c.block_size));
        terms.push_back(topk::QueryTerm{cursors.back().get(), stats.idf[word]});
    }
    auto counters = topk::find_matches(std::move(terms), c.words, stats.average_length, sink);
    EXPECT_TRUE(static_cast<bool>(counters));
    return counters ? counters.value() : topk::TopkCounters{};
}

Pruned pruned(const Case& c, const RuntimePolicy& policy) {
    CollectingSink sink(c, policy);
    const topk::TopkCounters counters = walk(c, sink);
    return Pruned{std::move(sink).best(), counters};
}

// The word matches a fused search weighs: the first `pool` of every match
// (filters apply later) by relevance, the newest (highest key) first among
// equals, as a full-text index's ORDER BY relevance DESC, key DESC gives them.
std::map<std::int64_t, double> pool_by_sorting(const Case& c, std::uint64_t pool) {
    const Stats stats = statistics_of(c);
    std::vector<std::pair<double, std::int64_t>> all;
    for (const Memory& memory : c.memories) {
        if (!memory.frequencies.empty()) all.emplace_back(formula_relevance(memory, stats, c.words), memory.key);
    }
    std::sort(all.begin(), all.end(), std::greater<>());
    std::map<std::int64_t, double> best;
    for (std::size_t i = 0; i < all.size() && i < pool; ++i) best.emplace(all[i].second, all[i].first);
    return best;
}

// --- The adversarial table -----------------------------------------------------

// `share[w]`: the chance that a memory holds word w.
Case generated(std::string name, std::uint32_t seed, std::size_t count, std::vector<double> share,
               std::size_t texts = 0) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Case c;
    c.name = std::move(name);
    c.words = share.size();
    for (std::size_t i = 0; i < count; ++i) {
        Memory memory;
        memory.key = static_cast<std::int64_t>(i + 2 * (i / 5) + 1);  // runs with gaps, as deleted events leave
        memory.id = "id-" + std::to_string(random() % 1000003) + "-" + std::to_string(i);
        const std::size_t text = texts == 0 ? i : random() % texts;
        std::mt19937_64 by_text(seed * 7919 + text);  // one text, one set of words
        memory.text = "text-" + std::to_string(text);
        memory.length = 2.0 + static_cast<double>(by_text() % 30);
        for (std::size_t word = 0; word < share.size(); ++word) {
            if (std::uniform_real_distribution<double>(0.0, 1.0)(by_text) < share[word]) {
                memory.frequencies[word] = 0.5 * static_cast<double>(1 + by_text() % 4);
            }
        }
        memory.salience = unit(random) < 0.3 ? 0.0 : unit(random) * 6.0;
        c.memories.push_back(std::move(memory));
    }
    return c;
}

// A case of the table by its name, made when its test runs: gtest builds
// its parameters when the program starts, and every test of this binary
// runs as a program of its own, so stores made up front would be made again
// for each of them.
struct Recipe {
    std::string name;
    std::function<Case()> make;
};

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const Recipe& recipe, std::ostream* out) { *out << recipe.name; }

Case with(Case c, const std::function<void(Case&)>& change) {
    change(c);
    return c;
}

std::vector<Recipe> adversarial_cases() {
    std::vector<Recipe> cases;

    // Hundreds of copies of one text at one salience: only the ids order them.
    cases.push_back({"ties", [] {
                         return with(generated("ties", 1, 600, {1.0, 1.0}, 1), [](Case& c) {
                             for (Memory& memory : c.memories) memory.salience = 1.0;
                         });
                     }});

    // Copies of one text at different saliences, searched distinct and not.
    cases.push_back({"copies", [] { return generated("copies", 2, 800, {0.9, 0.5, 0.05}, 12); }});
    cases.push_back({"copies, distinct", [] {
                         return with(generated("copies, distinct", 2, 800, {0.9, 0.5, 0.05}, 12),
                                     [](Case& c) { c.distinct = true; });
                     }});

    // Very common words and one rare one, long questions.
    cases.push_back({"common words", [] { return generated("common words", 3, 3000, {0.95, 0.9, 0.8, 0.01}); }});
    cases.push_back({"eight words", [] {
                         return generated("eight words", 4, 3000, {0.9, 0.6, 0.3, 0.2, 0.1, 0.05, 0.01, 0.002});
                     }});

    // One memory holds every word, among memories that hold one each.
    cases.push_back({"one holds every word", [] {
                         return with(generated("one holds every word", 5, 2000, {0.3, 0.3, 0.3, 0.3, 0.3}), [](Case& c) {
                             for (Memory& memory : c.memories) {
                                 while (memory.frequencies.size() > 1) memory.frequencies.erase(memory.frequencies.begin());
                             }
                             for (std::size_t word = 0; word < 5; ++word) c.memories[977].frequencies[word] = 1.0;
                             c.memories[977].salience = 0.0;
                         });
                     }});

    // No memory holds any word; a word no memory holds still counts in coverage.
    cases.push_back({"no match", [] { return generated("no match", 6, 300, {0.0, 0.0}); }});
    cases.push_back({"a word without postings", [] {
                         return generated("a word without postings", 7, 1500, {0.5, 0.0, 0.05});
                     }});

    // The filters turn the best memories away, and then nearly everything.
    cases.push_back({"filters reject the best", [] {
                         return with(generated("filters reject the best", 8, 2500, {0.7, 0.1, 0.02}), [](Case& c) {
                             Case everything = c;
                             everything.limit = 40;
                             for (const Ranked& best : brute_force(everything, RuntimePolicy::balanced())) {
                                 c.rejected.insert(best.key);
                             }
                         });
                     }});
    cases.push_back({"filters reject nearly all", [] {
                         return with(generated("filters reject nearly all", 9, 1500, {0.6, 0.3}), [](Case& c) {
                             for (const Memory& memory : c.memories) {
                                 if (memory.key % 97 != 1) c.rejected.insert(memory.key);
                             }
                         });
                     }});

    // More results asked for than there are matches; one result; a block per posting.
    cases.push_back({"limit above the matches", [] {
                         return with(generated("limit above the matches", 10, 400, {0.05, 0.02}),
                                     [](Case& c) { c.limit = 1000; });
                     }});
    cases.push_back({"limit 1", [] {
                         return with(generated("limit 1", 11, 2000, {0.8, 0.2, 0.01}), [](Case& c) { c.limit = 1; });
                     }});
    cases.push_back({"blocks of one", [] {
                         return with(generated("blocks of one", 12, 1000, {0.7, 0.4, 0.03}),
                                     [](Case& c) { c.block_size = 1; });
                     }});

    // Runs of long memories between runs of short ones: whole blocks fall
    // below the threshold on their bounds and are passed over unread.
    for (const auto& [block_size, limit] : {std::pair<std::size_t, std::uint64_t>{3, 10}, {16, 10}, {4, 400}}) {
        const std::string name =
            "runs of long memories, blocks of " + std::to_string(block_size) + ", limit " + std::to_string(limit);
        cases.push_back({name, [name, block_size = block_size, limit = limit] {
                             return with(generated(name, 14, 4000, {0.6, 0.3, 0.05}), [&](Case& c) {
                                 for (Memory& memory : c.memories) {
                                     if ((memory.key / 40) % 4 != 0) memory.length += 300.0;
                                 }
                                 c.block_size = block_size;
                                 c.limit = limit;
                             });
                         }});
    }

    // Random stores and questions.
    std::mt19937_64 random(2026);
    for (std::uint32_t seed = 100; seed < 130; ++seed) {
        std::vector<double> share(1 + random() % 8);
        for (double& s : share) s = std::pow(10.0, -3.0 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
        const std::size_t count = 500 + random() % 3000;
        const std::size_t texts = random() % 2 == 0 ? 0 : 50 + random() % 200;
        const std::uint64_t limit = std::vector<std::uint64_t>{1, 3, 10, 10, 50}[random() % 5];
        const bool distinct = random() % 3 == 0;
        const std::size_t block_size = 1 + random() % 160;
        const std::string name = "random " + std::to_string(seed);
        cases.push_back({name, [=] {
                             return with(generated(name, seed, count, share, texts), [&](Case& c) {
                                 c.limit = limit;
                                 c.distinct = distinct;
                                 c.block_size = block_size;
                             });
                         }});
    }
    return cases;
}

class PrunedSearch : public testing::TestWithParam<Recipe> {};

TEST_P(PrunedSearch, RanksAsScoringEverythingDoes) {
    const Case c = GetParam().make();
    const RuntimePolicy policy = RuntimePolicy::balanced();
    const std::vector<Ranked> expected = brute_force(c, policy);
    const Pruned got = pruned(c, policy);
    ASSERT_EQ(got.best.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("result " + std::to_string(i));
        EXPECT_EQ(got.best[i].key, expected[i].key);
        EXPECT_EQ(got.best[i].relevance, expected[i].relevance);  // bit for bit
        EXPECT_EQ(got.best[i].score, expected[i].score);
    }
}

TEST_P(PrunedSearch, AFusionPoolIsTheBestMatchesByRelevanceThenNewest) {
    const Case c = GetParam().make();
    for (const std::uint64_t pool : {std::uint64_t{1}, c.limit, fused_search::pool_for(c.limit)}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        fused_search::WordPool sink(pool);
        (void)walk(c, sink);
        const fused_search::WordMatches got = std::move(sink).matches(1.0);
        EXPECT_EQ(got.relevance, pool_by_sorting(c, pool));  // keys, and relevance bit for bit
        EXPECT_EQ(got.ideal, got.relevance.empty() ? 0.0 : 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Adversarial, PrunedSearch, testing::ValuesIn(adversarial_cases()),
                         [](const testing::TestParamInfo<Recipe>& info) {
                             std::string name;
                             for (const char ch : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_');
                             return name;
                         });

TEST(PrunedSearchWork, AFewResultsOfACommonWordScoreFewMemories) {
    // A rare word and a word nearly every memory holds: the best 10 are
    // among the rare word's memories, and the common word's other memories
    // are passed over without being scored.
    const Case c = generated("rare and common", 13, 20000, {0.01, 0.95});
    const Pruned got = pruned(c, RuntimePolicy::balanced());
    ASSERT_EQ(got.best.size(), 10U);
    EXPECT_LT(got.counters.offered, c.memories.size() / 10);
}

TEST(PrunedSearchWork, BlocksWhoseBoundsFallShortAreNotRead) {
    Case c = generated("runs", 15, 4000, {0.6, 0.3});
    for (Memory& memory : c.memories) {
        if ((memory.key / 40) % 4 != 0) memory.length += 300.0;
    }
    const Pruned got = pruned(c, RuntimePolicy::balanced());
    EXPECT_GT(got.counters.blocks_passed, 0U);
}

}  // namespace
