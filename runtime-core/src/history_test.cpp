#include "history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith_core::history {
namespace {

using store::Snapshot;

Snapshot at(std::string timestamp, std::uint64_t hot = 1) { return Snapshot{std::move(timestamp), hot, 2, 3, 4}; }

struct Case {
    std::vector<Snapshot> present;
    std::vector<Snapshot> given;
    std::vector<std::size_t> appended;
};

class SnapshotsToAppend : public ::testing::TestWithParam<Case> {};

TEST_P(SnapshotsToAppend, SkipsWhatThePresentHistoryHolds) {
    const Case& c = GetParam();
    EXPECT_EQ(snapshots_to_append(c.present, c.given), c.appended);
}

const std::string kMonday = "2026-03-02T09:00:00+00:00";
const std::string kTuesday = "2026-03-03T09:00:00+00:00";

INSTANTIATE_TEST_SUITE_P(
    History, SnapshotsToAppend,
    ::testing::Values(Case{{}, {at(kMonday), at(kTuesday)}, {0, 1}},              // an empty store takes all
                      Case{{at(kMonday)}, {at(kMonday), at(kTuesday)}, {1}},      // the one present is skipped
                      Case{{at(kMonday)}, {at(kMonday, 7)}, {0}},                 // same instant, other counts
                      Case{{at(kMonday)}, {at(kMonday), at(kMonday)}, {1}},       // one of two alike present
                      Case{{at(kMonday), at(kMonday)}, {at(kMonday)}, {}},        // more present than given
                      Case{{at(kTuesday), at(kMonday)}, {at(kMonday), at(kTuesday)}, {}}));  // order is no matter

}  // namespace
}  // namespace quenlith_core::history
