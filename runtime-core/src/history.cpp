/*
 * Decides which given snapshots a restore appends by matching each one against a multiset of the
 * present snapshots, keyed on the timestamp and all four counts.
 */
#include "history.hpp"

#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

namespace quenlith_core::history {

namespace {

using Key = std::tuple<std::string_view, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

Key key_of(const store::Snapshot& snapshot) {
    return {snapshot.timestamp, snapshot.hot, snapshot.warm, snapshot.cold, snapshot.forgotten};
}

}  // namespace

std::vector<std::size_t> snapshots_to_append(std::span<const store::Snapshot> present,
                                             std::span<const store::Snapshot> given) {
    // A count per key rather than a set: two alike present snapshots absorb two alike given ones,
    // and a third is appended. The order of either list does not matter.
    std::map<Key, std::size_t> unmatched;  // how many alike are present and not yet matched
    for (const store::Snapshot& snapshot : present) ++unmatched[key_of(snapshot)];
    std::vector<std::size_t> to_append;
    for (std::size_t index = 0; index < given.size(); ++index) {
        const auto found = unmatched.find(key_of(given[index]));
        // A key whose count has reached 0 is appended, like one never present.
        if (found != unmatched.end() && found->second > 0) {
            --found->second;
            continue;
        }
        to_append.push_back(index);
    }
    return to_append;
}

}  // namespace quenlith_core::history
