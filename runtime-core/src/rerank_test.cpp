/*
 * Checks the rerank step: how many candidates it asks for, how it reorders the scored head of a
 * ranked list by the reranker's scores, and where it cuts. Hits from `ranked` stand in order with
 * falling scores, so their contents show the order after a rerank.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search_pipeline.hpp"

namespace {

namespace pipeline = quenlith_core::search_pipeline;
using quenlith_types::SearchHit;

// Builds hits "result 0" up to "result count-1" with scores falling from count to 1, for example
// 5, 4, 3, 2, 1 for five.
std::vector<SearchHit> ranked(std::size_t count) {
    std::vector<SearchHit> hits(count);
    for (std::size_t i = 0; i < count; ++i) {
        hits[i].memory.event.content = "result " + std::to_string(i);
        hits[i].score = static_cast<double>(count - i);
    }
    return hits;
}

std::vector<std::string> contents(const std::vector<SearchHit>& hits) {
    std::vector<std::string> texts;
    for (const SearchHit& hit : hits) texts.push_back(hit.memory.event.content);
    return texts;
}

TEST(Rerank, AsksForEnoughCandidatesAndScoresTheBestOnly) {
    EXPECT_EQ(pipeline::rerank_candidates(0), 0U);
    EXPECT_EQ(pipeline::rerank_candidates(3), pipeline::kRerankDepth);
    EXPECT_EQ(pipeline::rerank_candidates(50), 50U);
    EXPECT_EQ(pipeline::reranked_count(5), 5U);
    EXPECT_EQ(pipeline::reranked_count(50), pipeline::kRerankDepth);
}

TEST(Rerank, ReordersByScoreKeepsTiesInOrderAndCutsLast) {
    std::vector<SearchHit> hits = ranked(5);
    const std::vector<double> scores = {0.1, 0.9, 0.5, 0.9};  // the fifth is below the scored ones
    // A stable sort on 0.1, 0.9, 0.5, 0.9 gives result 1 before result 3 (a tie, kept in order),
    // then result 2 and result 0; the limit of 4 then drops the unscored result 4.
    pipeline::rerank(hits, scores, 4);
    EXPECT_EQ(contents(hits), (std::vector<std::string>{"result 1", "result 3", "result 2", "result 0"}));
    EXPECT_EQ(hits[0].reranked, 0.9);
    EXPECT_EQ(hits[3].reranked, 0.1);
    EXPECT_EQ(hits[0].score, 4.0);  // the ranking's score stays
}

TEST(Rerank, ResultsPastTheScoredOnesStayBelowUnscored) {
    std::vector<SearchHit> hits = ranked(4);
    pipeline::rerank(hits, std::vector<double>{1.0, 2.0}, 10);
    EXPECT_EQ(contents(hits), (std::vector<std::string>{"result 1", "result 0", "result 2", "result 3"}));
    EXPECT_FALSE(hits[2].reranked.has_value());
}

}  // namespace
