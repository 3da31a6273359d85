// Batches, pinning across simulated months, paging cursors: the store
// reopened on one file with clocks set days and months apart.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime.hpp"

namespace {

using quenlith_core::clock::FixedClock;
using quenlith_core::policy::RuntimePolicy;
using quenlith_sqlite::runtime::BatchFailure;
using quenlith_sqlite::runtime::PageCursor;
using quenlith_sqlite::runtime::PageQuery;
using quenlith_sqlite::runtime::SqliteRuntime;
using quenlith_types::Event;
using quenlith_types::EventKind;
using quenlith_types::Importance;
using quenlith_types::MemoryTier;
using quenlith_types::UtcDateTime;

constexpr UtcDateTime kStart{1'714'566'600, 0};  // 2024-05-01T12:30:00Z
// at_day and instruction move time in whole days; for example, day 30 is kStart.seconds +
// 2,592,000.
constexpr std::int64_t kDay = 86'400;

// Each test gets its own database file in the temp directory, named after the run's random seed
// and the test's name.
class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("quenlith-interface-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                    .string();
        // A file left by an earlier run with the same seed is removed, so every test starts with
        // an empty store.
        std::filesystem::remove(path_);
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // The store as it is `days` after the start.
    SqliteRuntime at_day(std::int64_t days, RuntimePolicy policy = RuntimePolicy::coding()) {
        // Each call reopens the same file with a FixedClock set to the given day. Opening again on
        // the same path is how a test makes time pass for the store.
        auto store =
            SqliteRuntime::open_with(path_, policy, std::make_shared<const FixedClock>(UtcDateTime{kStart.seconds + days * kDay, 0}));
        // ASSERT_* can only be used in functions that return void, so an open failure is reported
        // with EXPECT_TRUE along with its display text.
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
        return std::move(store).value();
    }

    std::string path_;
};

// A critical user action stamped `day` days after the start; a negative day places it before the
// start.
Event instruction(std::string content, std::int64_t day = 0) {
    Event event = Event::create("user", EventKind::UserAction, std::move(content));
    event.importance = Importance::Critical;
    event.timestamp = UtcDateTime{kStart.seconds + day * kDay, 0};
    return event;
}

// Reads back the memory's stored tier. EXPECT_TRUE records a failure when the event has no memory.
MemoryTier tier_of(const SqliteRuntime& store, const Event& event) {
    auto found = store.get(event.id);
    EXPECT_TRUE(found.ok() && found.value().has_value());
    return found.value()->memory.tier;
}

// `kept` is pinned and `loose` is not. Each later day reopens the store and sweeps, and only the
// pinned memory must stay hot.
TEST_F(StoreFile, APinnedInstructionOutlivesAYearOfSweeps) {
    const Event kept = instruction("do not move to PostgreSQL yet");
    const Event loose = instruction("prefer tabs");
    {
        auto store = at_day(0);
        ASSERT_TRUE(store.record(kept).ok());
        ASSERT_TRUE(store.record(loose).ok());
        ASSERT_TRUE(store.pin(kept.id).ok());
        EXPECT_EQ(tier_of(store, kept), MemoryTier::Hot);
    }
    // Each pass opens a new store at that day, so the sweeps see time jump through days 16, 30, 90
    // and 365.
    for (std::int64_t day : {16, 30, 90, 365}) {
        auto store = at_day(day);
        ASSERT_TRUE(store.sweep().ok());
        EXPECT_EQ(tier_of(store, kept), MemoryTier::Hot) << "day " << day;
    }
    auto store = at_day(365);
    // After a year of sweeps under the coding policy, the unpinned critical memory has reached the
    // forgotten tier.
    EXPECT_EQ(tier_of(store, loose), MemoryTier::Forgotten);
    EXPECT_TRUE(store.get(kept.id).value()->pinned);
}

TEST_F(StoreFile, PinningAForgottenMemoryScoresItAsIfRecordedNow) {
    // Stamped 400 days before the start, so its memory is already forgotten when it is recorded.
    const Event old = instruction("keep the old API", -400);
    auto store = at_day(0);
    ASSERT_TRUE(store.record(old).ok());
    EXPECT_EQ(tier_of(store, old), MemoryTier::Forgotten);
    auto pinned = store.pin(old.id);
    ASSERT_TRUE(pinned.ok() && pinned.value());
    EXPECT_EQ(pinned.value()->memory.tier, MemoryTier::Hot);
    // The pinned memory must come out hot with a salience of 4·ln 3, to within 1e-9, whatever its
    // old timestamp; the test's name calls this scoring as if recorded now.
    EXPECT_NEAR(pinned.value()->memory.salience, 4.0 * std::log(3.0), 1e-9);
}

TEST_F(StoreFile, UnpinnedMemoriesDecayFromTheSalienceTheyHeld) {
    const Event event = instruction("ship on fridays");
    // Holds the salience the memory had when pinned on day 0. It is the starting point for the
    // decay checked below.
    double held = 0;
    {
        auto store = at_day(0);
        ASSERT_TRUE(store.record(event).ok());
        held = store.pin(event.id).value()->memory.salience;
    }
    {
        auto store = at_day(200);
        // This sweep runs while the memory is still pinned. The unpin and the second sweep follow
        // on the same store.
        ASSERT_TRUE(store.sweep().ok());
        auto unpinned = store.unpin(event.id);
        ASSERT_TRUE(unpinned.ok() && unpinned.value());
        EXPECT_FALSE(unpinned.value()->pinned);
        ASSERT_TRUE(store.sweep().ok());
        // Not forgotten on the spot: the decay starts from what it held.
        EXPECT_NEAR(store.get(event.id).value()->memory.salience, held, held * 0.01);
    }
    auto store = at_day(203);  // one half-life of the coding policy later
    ASSERT_TRUE(store.sweep().ok());
    // Three days after the unpinning, the salience must be half of `held`, within 1%.
    EXPECT_NEAR(store.get(event.id).value()->memory.salience, held / 2, held * 0.01);
}

TEST_F(StoreFile, ABatchIsAllOrNothingAndNamesTheEventAtFault) {
    auto store = at_day(0);
    // The first two events share the content "a", so they make one memory with an occurrence count
    // of 2.
    std::vector<Event> batch = {instruction("a"), instruction("a"), instruction("b")};
    batch[2].overrides = batch[0].id;  // an earlier event of the same batch
    BatchFailure failure;
    auto stored = store.record_many(batch, failure);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(store.get(batch[1].id).value()->memory.occurrence_count, 2u);
    EXPECT_TRUE(store.get(batch[0].id).value()->memory.is_overridden);

    std::vector<Event> bad = {instruction("c"), instruction("d")};
    // This event overrides an event that was never recorded, so the whole batch is refused.
    // `failure.index` names position 1, `bad[0]` is not stored either, and the count stays at the
    // three events of the first batch.
    bad[1].overrides = instruction("nowhere").id;
    auto refused = store.record_many(bad, failure);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(failure.index, 1u);
    EXPECT_FALSE(store.get(bad[0].id).value().has_value());
    EXPECT_EQ(store.count().value(), 3u);
}

// Covers both signed zeros, a very small value and both infinities. signbit tells -0.0 from 0.0,
// which == cannot.
TEST(Cursor, RoundTripsEverySalience) {
    for (double salience : {0.0, -0.0, 1.5, 1e-300, HUGE_VAL, -HUGE_VAL}) {
        const PageCursor cursor{salience, "67e55044-10b1-426f-9247-bb680e5fe0c8"};
        auto parsed = quenlith_sqlite::runtime::parse_cursor(quenlith_sqlite::runtime::format_cursor(cursor));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(std::signbit(parsed->salience), std::signbit(salience));
        EXPECT_EQ(parsed->salience, salience);
        EXPECT_EQ(parsed->id, cursor.id);
    }
    // Each of these texts must be refused by parse_cursor.
    for (const char* text : {"", "zz", "0000000000000000", "0000000000000000:nope", "7ff8000000000000:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_FALSE(quenlith_sqlite::runtime::parse_cursor(text).ok()) << text;
    }
}

}  // namespace
