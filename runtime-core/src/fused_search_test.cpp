#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fused_search.hpp"
#include "ranking.hpp"

namespace {

namespace fused = quenlith_core::fused_search;
using quenlith_types::SearchRanking;

// A store of the test's own: memories by key, each with a source, and the
// vectors of some of them. Its reader passes the query's source filter and
// counts the keys it was asked for.
struct FakeStore {
    std::map<std::int64_t, std::string> sources;
    quenlith_vectors::VectorSet vectors{2};
    std::uint64_t keys_read = 0;

    void add(std::int64_t key, std::string source, std::optional<std::vector<float>> vector = std::nullopt) {
        sources[key] = std::move(source);
        if (vector) {
            const quenlith_vectors::Quantized quantized = quenlith_vectors::quantize(*vector);
            ASSERT_TRUE(vectors.add(key, quantized.scale, quantized.values));
        }
    }

    fused::ReadWeighable reader(const quenlith_types::SearchQuery& query) {
        return [this, &query](std::span<const std::int64_t> keys)
                   -> quenlith_core::error::Result<std::vector<std::optional<fused::Weighable>>> {
            std::vector<std::optional<fused::Weighable>> out;
            for (const std::int64_t key : keys) {
                ++keys_read;
                const auto found = sources.find(key);
                if (found == sources.end() || (query.source && *query.source != found->second)) {
                    out.emplace_back();
                    continue;
                }
                out.push_back(fused::Weighable{"id-" + std::to_string(1000 + key), found->second,
                                               "memory " + std::to_string(key), 1.0});
            }
            return out;
        };
    }
};

quenlith_core::policy::RuntimePolicy policy() { return quenlith_core::policy::RuntimePolicy{}; }

TEST(FusedSearch, EachSideGivesTenCandidatesPerResultAndAtLeastAHundred) {
    EXPECT_EQ(fused::pool_for(1), 100U);
    EXPECT_EQ(fused::pool_for(10), 100U);
    EXPECT_EQ(fused::pool_for(25), 250U);
    EXPECT_EQ(fused::pool_for(UINT64_MAX), (std::uint64_t{1} << 20) * 10);
}

// What the words found keeps its place; the meaning finds what they missed,
// and a memory neither close nor holding a word is no match.
TEST(FusedSearch, RanksWordsMeaningAndBothAndDropsWhatIsNeither) {
    FakeStore store;
    store.add(1, "a", std::vector<float>{1.0f, 0.0f});   // a word and close: hybrid
    store.add(2, "a");                                    // a word, no vector: words
    store.add(3, "a", std::vector<float>{0.7f, 0.7141f});  // close, no word: meaning
    store.add(4, "a", std::vector<float>{0.0f, 1.0f});   // neither
    quenlith_types::SearchQuery query;
    query.limit = 10;
    const fused::WordMatches words{{{1, 2.0}, {2, 2.0}}, 2.0};
    const quenlith_vectors::Quantized question = quenlith_vectors::quantize(std::vector<float>{1.0f, 0.0f});
    auto chosen = fused::rank(query, policy(), words, &store.vectors, &question, store.reader(query));
    ASSERT_TRUE(chosen);
    std::vector<std::pair<std::int64_t, SearchRanking>> got;
    for (const fused::Chosen& one : *chosen) got.emplace_back(one.key, one.ranking);
    const std::vector<std::pair<std::int64_t, SearchRanking>> expected{
        {1, SearchRanking::Hybrid}, {2, SearchRanking::Words}, {3, SearchRanking::Meaning}};
    EXPECT_EQ(got, expected);
    EXPECT_GT((*chosen)[0].score, (*chosen)[1].score);  // the closeness breaks the tie of equal words
    EXPECT_EQ((*chosen)[2].relevance, 0.0);
    EXPECT_FALSE((*chosen)[1].similarity.has_value());
}

// The closest memories are counted once they pass the filters: a hundred
// and fifty closer ones of another source do not hide the one asked for.
TEST(FusedSearch, FiltersApplyBeforeTheClosestAreCounted) {
    FakeStore store;
    for (std::int64_t key = 1; key <= 150; ++key) store.add(key, "chat", std::vector<float>{1.0f, 0.0f});
    store.add(151, "ci", std::vector<float>{0.8f, 0.6f});
    quenlith_types::SearchQuery query;
    query.limit = 1;
    query.source = "ci";
    const quenlith_vectors::Quantized question = quenlith_vectors::quantize(std::vector<float>{1.0f, 0.0f});
    auto chosen = fused::rank(query, policy(), {}, &store.vectors, &question, store.reader(query));
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->size(), 1U);
    EXPECT_EQ((*chosen)[0].key, 151);
    EXPECT_EQ(store.keys_read, 151U);  // a pool's worth at a time, then the rest
}

// Without vectors the words rank on the fused scale, relevance over the
// ideal, and nothing found by meaning comes in.
TEST(FusedSearch, WithoutVectorsTheWordsRankOverTheirIdeal) {
    FakeStore store;
    store.add(7, "a");
    store.add(8, "a");
    quenlith_types::SearchQuery query;
    query.limit = 5;
    const fused::WordMatches words{{{7, 1.0}, {8, 3.0}}, 4.0};
    auto chosen = fused::rank(query, policy(), words, nullptr, nullptr, store.reader(query));
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->size(), 2U);
    EXPECT_EQ((*chosen)[0].key, 8);
    EXPECT_DOUBLE_EQ((*chosen)[0].score, quenlith_core::ranking::search_score(0.75, 1.0, policy()));
    EXPECT_EQ((*chosen)[0].ranking, SearchRanking::Words);
}

TEST(FusedSearch, AQuestionOfAnotherModelIsRefusedAndNoModelMeansWords) {
    const std::vector<float> values{1.0f, 0.0f};
    const quenlith_core::store::Embedding question{"m1", values};
    auto mismatch = [](const quenlith_core::store::EmbeddingModel& recorded, std::string_view model, std::size_t) {
        return recorded.name + " not " + std::string(model);
    };
    auto none = fused::question_vector(question, std::nullopt, mismatch);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto other = fused::question_vector(question, quenlith_core::store::EmbeddingModel{"m2", 2}, mismatch);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().detail(), "m2 not m1");
    auto same = fused::question_vector(question, quenlith_core::store::EmbeddingModel{"m1", 2}, mismatch);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->has_value());
}

}  // namespace
