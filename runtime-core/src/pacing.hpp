#pragma once
// How long a long write (a sweep, a purge, a scrub of the word index) holds
// the store's write lock at a time, and how long it lets go between two
// holds: another client's record waits at most about one slice, and a
// client already waiting on the lock gets it in the pause.

#include <chrono>

namespace quenlith_core::pacing {

inline constexpr std::chrono::milliseconds kSliceWork{60};
inline constexpr std::chrono::milliseconds kBetweenSlices{2};

}  // namespace quenlith_core::pacing
