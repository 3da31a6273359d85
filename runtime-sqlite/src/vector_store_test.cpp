// Search by meaning through the store interface, as the binding uses it: a
// vector with each record, a backfill of the events that have none, a
// model the file refuses, and the fused ranking's labels.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime.hpp"

namespace {

using quenlith_core::policy::RuntimePolicy;
using quenlith_core::store::EventVector;
using quenlith_core::store::Store;
using quenlith_sqlite::runtime::SqliteRuntime;
using quenlith_types::Event;
using quenlith_types::EventKind;
using quenlith_types::SearchQuery;
using quenlith_types::SearchRanking;

// Each test opens a runtime on a file in the temporary directory. The name carries the random seed
// and the test's name, so different runs and tests do not use the same file.
class Vectors : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("quenlith-vectors-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                    .string();
        // A file left over from an earlier run is removed first, so the store starts empty.
        std::filesystem::remove(path_);
        auto opened = SqliteRuntime::open_with_policy(path_, RuntimePolicy::balanced());
        ASSERT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
        store_ = std::make_unique<SqliteRuntime>(std::move(opened).value());
    }
    void TearDown() override {
        // The runtime is destroyed before its file is removed, so the connection is closed first.
        store_.reset();
        std::filesystem::remove(path_);
    }

    // The tests reach the runtime only through the const Store interface, as the binding does.
    const Store& store() const { return *store_; }

    std::unique_ptr<SqliteRuntime> store_;
    std::string path_;
};

Event note(const std::string& content) { return Event::create("agent", EventKind::Observation, content); }

TEST_F(Vectors, RecordBackfillAndSearchThroughTheInterface) {
    // Toy vectors of three dimensions; build and pets point in unrelated directions, so only build
    // is close to the query below.
    const std::vector<float> build = {1.0f, 0.0f, 0.0f};
    const std::vector<float> pets = {0.0f, 1.0f, 0.0f};
    ASSERT_TRUE(store().record_with_vector(note("CI fails on main"), {"toy", build}).ok());
    // These two events are recorded without a vector, so missing_vectors below reports them.
    ASSERT_TRUE(store().record(note("my cat naps")).ok());  // no vector yet
    ASSERT_TRUE(store().record(note("the build log")).ok());

    auto model = store().embedding_model();
    ASSERT_TRUE(model.ok() && model.value());
    EXPECT_EQ(model.value()->name, "toy");
    EXPECT_EQ(model.value()->dimension, 3U);

    // Pages through the events that have no vector: a first page of one, then up to ten more after
    // that event's id.
    auto missing = store().missing_vectors(1, std::nullopt);
    ASSERT_TRUE(missing.ok());
    ASSERT_EQ(missing->size(), 1U);
    EXPECT_EQ(missing->front().text, "my cat naps");
    auto rest = store().missing_vectors(10, missing->front().id);
    ASSERT_TRUE(rest.ok());
    ASSERT_EQ(rest->size(), 1U);
    EXPECT_EQ(rest->front().text, "the build log");

    // Another model's vector is refused, and nothing of it is stored.
    const std::vector<EventVector> foreign = {{missing->front().id, pets}};
    // The file has recorded the model "toy", so a vector of another model is refused, and the
    // message names the recorded model.
    auto refused = store().store_vectors("other", foreign);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().detail().find("made by the model 'toy'"), std::string::npos);
    auto stored = store().store_vectors("toy", std::vector<EventVector>{{missing->front().id, pets}});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value(), 1U);
    // Two vectors now: the first event's, stored with its record, and the one just filled in for
    // the cat.
    EXPECT_EQ(store().vector_count().value(), 2U);

    SearchQuery query;
    query.text = "is the build broken";
    // The query carries both words and a vector of the file's model, so the results are a fused
    // ranking of both kinds of match.
    auto hits = store().search_with_vector(query, {"toy", build});
    ASSERT_TRUE(hits.ok()) << hits.error().display();
    ASSERT_EQ(hits->size(), 2U);  // the cat is neither a word nor any closeness away
    EXPECT_EQ(hits->at(0).memory.event.content, "CI fails on main");
    EXPECT_EQ(hits->at(0).ranking, SearchRanking::Meaning);
    EXPECT_EQ(hits->at(1).memory.event.content, "the build log");
    EXPECT_EQ(hits->at(1).ranking, SearchRanking::Words);  // no vector: its words alone

    // Dropping returns how many vectors there were, and the recorded model goes with them.
    EXPECT_EQ(store().drop_vectors().value(), 2U);
    EXPECT_FALSE(store().embedding_model().value().has_value());
}

}  // namespace
