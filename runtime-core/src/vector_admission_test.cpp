/*
 * Checks read_model and admit against tables of cases: each row gives the stored settings or the
 * recorded model and an incoming vector, and the test asserts whether the call fails and, when it
 * does not, what it yields. Two plain tests fix the opening words of a refusal and the rule that
 * admit_next holds a batch to its first dimension.
 */
#include "vector_admission.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quenlith_core::vector_admission {
namespace {

struct ModelCase {
    std::optional<std::string> name;
    std::optional<std::string> dimension;
    std::optional<EmbeddingModel> expected;  // nothing: refused
    // The test branches on refused alone; expected is read only when refused is false, and a
    // refused row must carry a dimension text, because the expected message dereferences it.
    bool refused = false;
};

class ReadModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ReadModel, ParsesTheTwoSettings) {
    const ModelCase& c = GetParam();
    auto model = read_model(c.name, c.dimension);
    ASSERT_EQ(static_cast<bool>(model), !c.refused);
    if (c.refused) {
        // The refusal quotes the dimension text as given, so the empty text yields "...: ''".
        EXPECT_EQ(model.error().detail(), "unreadable embedding_dimension in store_settings: '" + *c.dimension + "'");
        return;
    }
    // A row without a name expects no model even though its dimension "384" is readable, as the
    // first row shows.
    ASSERT_EQ(model->has_value(), c.expected.has_value());
    if (c.expected) {
        EXPECT_EQ(model->value().name, c.expected->name);
        EXPECT_EQ(model->value().dimension, c.expected->dimension);
    }
}

// Rows four to seven expect "38x", the empty text, "-1" and "99999999999" all to be refused as
// unreadable dimensions.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReadModel,
    ::testing::Values(ModelCase{std::nullopt, std::string("384"), std::nullopt},      // no name: no model
                      ModelCase{std::string("m"), std::nullopt, EmbeddingModel{"m", 0}},  // no dimension yet
                      ModelCase{std::string("m"), std::string("384"), EmbeddingModel{"m", 384}},
                      ModelCase{std::string("m"), std::string("38x"), std::nullopt, true},
                      ModelCase{std::string("m"), std::string(""), std::nullopt, true},
                      ModelCase{std::string("m"), std::string("-1"), std::nullopt, true},
                      ModelCase{std::string("m"), std::string("99999999999"), std::nullopt, true}));

struct AdmitCase {
    std::optional<EmbeddingModel> recorded;
    std::string model;
    std::vector<float> values;
    std::optional<Admitted> expected;  // nothing: refused
};

class Admit : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(Admit, RecordsChecksOrRefuses) {
    const AdmitCase& c = GetParam();
    auto admission = admit("store", c.recorded, c.model, c.values);
    ASSERT_EQ(static_cast<bool>(admission), c.expected.has_value());
    if (c.expected) {
        EXPECT_EQ(admission->what, *c.expected);
        // An admitted vector comes back with one quantized component per input value: {1, 0} gives
        // two.
        EXPECT_EQ(admission->vector.values.size(), c.values.size());
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Refusals here: another model's name, even while the recorded dimension is still 0; 2 components
// against a recorded 3; a NaN component, even for the first vector; and an empty vector with no
// model recorded.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Admit,
    ::testing::Values(AdmitCase{std::nullopt, "m", {1, 0}, Admitted::FirstVector},
                      AdmitCase{EmbeddingModel{"m", 0}, "m", {1, 0}, Admitted::DimensionFound},
                      AdmitCase{EmbeddingModel{"m", 2}, "m", {1, 0}, Admitted::Fits},
                      AdmitCase{EmbeddingModel{"m", 2}, "other", {1, 0}, std::nullopt},
                      AdmitCase{EmbeddingModel{"m", 3}, "m", {1, 0}, std::nullopt},
                      AdmitCase{EmbeddingModel{"m", 0}, "other", {1, 0}, std::nullopt},
                      AdmitCase{std::nullopt, "m", {1, kNaN}, std::nullopt},
                      AdmitCase{std::nullopt, "m", {}, std::nullopt}));

TEST(Admit, NamesBothModelsAndTheHolder) {
    auto refused = admit("file", EmbeddingModel{"small", 2}, "large", std::vector<float>{1, 0, 0});
    ASSERT_FALSE(refused);
    // rfind with position 0 returns 0 only when the message starts with this text, so only the
    // opening is fixed and whatever follows the semicolon may change.
    EXPECT_EQ(refused.error().detail().rfind("this file's vectors were made by the model 'small' (2 dimensions), "
                                             "not by 'large' (3 dimensions); ",
                                             0),
              0U);
}

// With the batch's dimension fixed at 2, two components pass, while three components, or a NaN
// among two, are refused.
TEST(AdmitNext, HoldsTheBatchToItsFirstDimension) {
    EXPECT_TRUE(admit_next("store", "m", 2, std::vector<float>{0, 1}));
    EXPECT_FALSE(admit_next("store", "m", 2, std::vector<float>{0, 1, 0}));
    EXPECT_FALSE(admit_next("store", "m", 2, std::vector<float>{kNaN, 1}));
}

}  // namespace
}  // namespace quenlith_core::vector_admission
