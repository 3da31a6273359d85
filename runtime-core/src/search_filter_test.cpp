/*
 * Tests the search filters against their stated meaning. Each `Keeps` case starts from a default
 * query and the `plain` memory, changes one side, and checks `keeps`. The `Terms` test checks
 * which conditions `terms` lists, in what order, and that each carries the value its filter was
 * given.
 */
#include "search_filter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace quenlith_core::search_filter {
namespace {

using quenlith_types::MemoryTier;
using quenlith_types::SearchQuery;

// Serves both as the memory's timestamp and as a window bound, so inclusive `since` and exclusive
// `until` are tested right at the edge.
const std::string kNoon = "2026-03-02T12:00:00.000000Z";

// A live, uncorrected memory of "ci" with salience 2, recorded at noon.
Facts plain() { return Facts{"ci", MemoryTier::Hot, 2.0, false, std::string_view(kNoon)}; }

// One row: a label printed on failure, the query, the memory's facts, and whether `keeps` should
// keep it.
struct Case {
    const char* what;
    SearchQuery query;
    Facts facts;
    bool kept;
};

// A default query with one change; the capture-free lambdas in the cases convert to this function
// pointer.
SearchQuery with(void (*change)(SearchQuery&)) {
    SearchQuery query;
    change(query);
    return query;
}

Facts facts_with(void (*change)(Facts&)) {
    Facts facts = plain();
    change(facts);
    return facts;
}

class Keeps : public ::testing::TestWithParam<Case> {};

TEST_P(Keeps, AsTheFiltersMean) {
    const Case& c = GetParam();
    EXPECT_EQ(keeps(c.query, c.facts), c.kept) << c.what;
}

// Each row changes one thing from a default query or from `plain`, so a failure points at one
// filter; the last two show an unreadable timestamp matters only when a window is asked for.
INSTANTIATE_TEST_SUITE_P(
    Filters, Keeps,
    ::testing::Values(
        Case{"no filter", SearchQuery{}, plain(), true},
        Case{"forgotten, by default", SearchQuery{}, facts_with([](Facts& f) { f.tier = MemoryTier::Forgotten; }), false},
        Case{"forgotten, asked for", with([](SearchQuery& q) { q.include_forgotten = true; }),
             facts_with([](Facts& f) { f.tier = MemoryTier::Forgotten; }), true},
        Case{"overridden, by default", SearchQuery{}, facts_with([](Facts& f) { f.overridden = true; }), false},
        Case{"overridden, asked for", with([](SearchQuery& q) { q.include_overridden = true; }),
             facts_with([](Facts& f) { f.overridden = true; }), true},
        Case{"other source", with([](SearchQuery& q) { q.source = "CI"; }), plain(), false},
        Case{"other tier", with([](SearchQuery& q) { q.tier = MemoryTier::Warm; }), plain(), false},
        Case{"salience at the bound", with([](SearchQuery& q) { q.min_salience = 2.0; }), plain(), true},
        Case{"salience below", with([](SearchQuery& q) { q.min_salience = 2.5; }), plain(), false},
        Case{"NaN bound", with([](SearchQuery& q) { q.min_salience = std::numeric_limits<double>::quiet_NaN(); }),
             plain(), false},
        Case{"since is inclusive", with([](SearchQuery& q) { q.since = kNoon; }), plain(), true},
        Case{"until is exclusive", with([](SearchQuery& q) { q.until = kNoon; }), plain(), false},
        Case{"unreadable timestamp, a window", with([](SearchQuery& q) { q.since = "2000"; }),
             facts_with([](Facts& f) { f.timestamp.reset(); }), false},
        Case{"unreadable timestamp, no window", SearchQuery{}, facts_with([](Facts& f) { f.timestamp.reset(); }),
             true}));

TEST(Terms, OneConditionPerFilterGiven) {
    SearchQuery query;
    EXPECT_EQ(terms(query).size(), 2U);  // not forgotten, not overridden
    // With both included the two default conditions drop, leaving seven terms: source, tier,
    // salience, since, until and one per metadata match, with SourceIs first.
    query.include_forgotten = query.include_overridden = true;
    query.source = "ci";
    query.tier = MemoryTier::Cold;
    query.min_salience = 1.5;
    query.since = "a";
    query.until = "b";
    query.metadata.push_back({"k", nlohmann::json(1)});
    query.metadata.push_back({"j", nlohmann::json("v")});
    const auto found = terms(query);
    ASSERT_EQ(found.size(), 7U);
    EXPECT_EQ(found[0].condition, Condition::SourceIs);
    EXPECT_EQ(found[0].text, "ci");
    EXPECT_EQ(found[1].tier, MemoryTier::Cold);
    EXPECT_EQ(found[2].number, 1.5);
    EXPECT_EQ(found[3].condition, Condition::AtOrAfter);
    EXPECT_EQ(found[4].condition, Condition::Before);
    // The term points at the query's own element, not a copy.
    EXPECT_EQ(found[6].match, &query.metadata[1]);
}

}  // namespace
}  // namespace quenlith_core::search_filter
