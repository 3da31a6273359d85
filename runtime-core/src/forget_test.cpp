#include "forget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using quenlith_core::forget::kMaxSlice;
using quenlith_core::forget::kMinSlice;
using quenlith_core::forget::next_slice;

// (size, how long it took, next size): a slice that took the target's time
// stays, a quick one at most doubles, a slow one shrinks in proportion, and
// neither leaves the bounds.
class NextSlice : public testing::TestWithParam<std::tuple<std::uint64_t, std::chrono::nanoseconds, std::uint64_t>> {};

TEST_P(NextSlice, FollowsTheTimeTheLastSliceTook) {
    const auto& [size, took, next] = GetParam();
    EXPECT_EQ(next_slice(size, took), next);
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, NextSlice,
    testing::Values(std::make_tuple(std::uint64_t{100}, std::chrono::nanoseconds(60ms), std::uint64_t{100}),
                    std::make_tuple(std::uint64_t{100}, std::chrono::nanoseconds(1ms), std::uint64_t{200}),
                    std::make_tuple(std::uint64_t{100}, std::chrono::nanoseconds(0), std::uint64_t{200}),
                    std::make_tuple(std::uint64_t{800}, std::chrono::nanoseconds(240ms), std::uint64_t{200}),
                    std::make_tuple(std::uint64_t{400}, std::chrono::nanoseconds(10s), kMinSlice),
                    std::make_tuple(kMaxSlice, std::chrono::nanoseconds(1ms), kMaxSlice)));

}  // namespace
