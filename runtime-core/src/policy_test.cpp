/*
 * Tests the preset table's names and lookups, the tier rule's boundaries, the exact parsing of
 * enumeration texts, how errors display and carry a cause, and the defaults of a created event.
 */
#include "policy.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace {

using quenlith_core::policy::RuntimePolicy;
using quenlith_types::MemoryTier;

TEST(Policy, EightNamesReachFourPresets) {
    EXPECT_EQ(RuntimePolicy::from_name("balanced"), RuntimePolicy::balanced());
    EXPECT_EQ(RuntimePolicy::from_name("default"), RuntimePolicy::balanced());
    EXPECT_EQ(RuntimePolicy::from_name("coding"), RuntimePolicy::coding());
    EXPECT_EQ(RuntimePolicy::from_name("code"), RuntimePolicy::coding());
    EXPECT_EQ(RuntimePolicy::from_name("knowledge"), RuntimePolicy::knowledge());
    EXPECT_EQ(RuntimePolicy::from_name("kb"), RuntimePolicy::knowledge());
    EXPECT_EQ(RuntimePolicy::from_name("assistant"), RuntimePolicy::assistant());
    EXPECT_EQ(RuntimePolicy::from_name("personal"), RuntimePolicy::assistant());
    // Checks one field per preset against the literals in kPresets, since the comparisons above
    // only match the table with itself.
    EXPECT_EQ(RuntimePolicy::coding().half_life_hours, 72.0);
    EXPECT_EQ(RuntimePolicy::knowledge().cold_threshold, 0.02);
    EXPECT_EQ(RuntimePolicy::assistant().weight_user_action, 1.5);
}

TEST(Policy, TheTableNamesEachPresetOnceAndNamesItBack) {
    for (const auto& preset : quenlith_core::policy::kPresets) {
        EXPECT_EQ(RuntimePolicy::from_name(preset.name), preset.policy) << preset.name;
        EXPECT_EQ(RuntimePolicy::from_name(preset.alias), preset.policy) << preset.alias;
        // In the round trip, preset_name gives each policy's own name and never its alias.
        EXPECT_EQ(quenlith_core::policy::preset_name(preset.policy), preset.name);
    }
    // The default-constructed RuntimePolicy must equal the first row, which is what balanced()
    // returns.
    EXPECT_EQ(quenlith_core::policy::kPresets[0].policy, RuntimePolicy{});
    RuntimePolicy tuned;
    tuned.half_life_hours = 1.0;
    // One changed field is enough for preset_name to give nothing, because it compares every field
    // exactly.
    EXPECT_FALSE(quenlith_core::policy::preset_name(tuned).has_value());
}

TEST(Policy, OtherNamesGiveNothing) {
    // Each name is one edit away from a valid one: a capital, a trailing space or newline, a
    // prefix, or nothing at all.
    for (const char* name : {"", "Balanced", "balanced ", "CODE", "kb\n", "assist"}) {
        EXPECT_FALSE(RuntimePolicy::from_name(name).has_value()) << '"' << name << '"';
    }
}

TEST(Policy, TierRuleGivesTiesTheHigherTierAndNaNForgotten) {
    const auto policy = RuntimePolicy::balanced();
    EXPECT_EQ(policy.tier_for(2.0), MemoryTier::Hot);
    EXPECT_EQ(policy.tier_for(1.999), MemoryTier::Warm);
    EXPECT_EQ(policy.tier_for(0.5), MemoryTier::Warm);
    EXPECT_EQ(policy.tier_for(0.05), MemoryTier::Cold);
    // A value just under the cold threshold of 0.05 falls to Forgotten; there is no lower bound.
    EXPECT_EQ(policy.tier_for(0.0499), MemoryTier::Forgotten);
    EXPECT_EQ(policy.tier_for(std::numeric_limits<double>::quiet_NaN()), MemoryTier::Forgotten);
    // Infinity passes the first comparison and lands in Hot.
    EXPECT_EQ(policy.tier_for(std::numeric_limits<double>::infinity()), MemoryTier::Hot);
}

TEST(Enumerations, ParseExactFormsOnly) {
    EXPECT_EQ(quenlith_types::parse_memory_tier("hot").value(), MemoryTier::Hot);
    // The error text lists every accepted form, so a capitalised name is rejected with guidance
    // instead of being matched.
    EXPECT_EQ(quenlith_types::parse_memory_tier("Hot").error(),
              "unknown tier: 'Hot'. Expected: hot, warm, cold, forgotten");
    EXPECT_EQ(quenlith_types::parse_event_kind("Decision").error(),
              "unknown event kind: 'Decision'. Expected: user_action, observation, decision, error, correction");
    EXPECT_EQ(quenlith_types::parse_importance("urgent").error(),
              "unknown importance: 'urgent'. Expected: low, normal, high, critical");
    EXPECT_EQ(quenlith_types::parse_importance("critical").value(), quenlith_types::Importance::Critical);
}

TEST(Errors, DisplayTexts) {
    using quenlith_core::error::RuntimeError;
    // display() puts the kind's label before the message as given.
    EXPECT_EQ(RuntimeError::storage("x").display(), "storage error: x");
    EXPECT_EQ(RuntimeError::query("no such column: NaN").display(), "query error: no such column: NaN");
}

TEST(Errors, TheCauseLeavesTheMessageAlone) {
    using quenlith_core::error::Cause;
    using quenlith_core::error::RuntimeError;
    EXPECT_EQ(RuntimeError::storage("x").cause(), Cause::Storage);
    // A cause set at construction changes equality but not display().
    const RuntimeError busy = RuntimeError::storage("database is locked", Cause::Busy);
    EXPECT_EQ(busy.display(), "storage error: database is locked");
    RuntimeError moved = RuntimeError::search("the text has no words").with_cause(Cause::InvalidArgument);
    EXPECT_EQ(moved.cause(), Cause::InvalidArgument);
    EXPECT_EQ(moved.display(), "search error: the text has no words");
    // These two errors have the same text and kind but a different cause, so they are unequal.
    EXPECT_NE(busy, RuntimeError::storage("database is locked"));
}

TEST(Events, CreateGivesFreshIdsNullMetadataNormalImportance) {
    auto a = quenlith_types::Event::create("agent-1", quenlith_types::EventKind::Decision, "use the small model");
    // This has the same agent, kind and text as `a`, so only a fresh id can tell the two apart.
    auto b = quenlith_types::Event::create("agent-1", quenlith_types::EventKind::Decision, "use the small model");
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a.metadata.is_null());
    EXPECT_EQ(a.importance, quenlith_types::Importance::Normal);
    EXPECT_FALSE(a.overrides.has_value());
    EXPECT_EQ((a.id.bytes[6] >> 4), 4);
}

}  // namespace
