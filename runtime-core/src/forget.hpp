#pragma once
// Forgetting on request: the rules every backend shares. The backends supply
// the primitives (Store::erase, redact, purge_candidates, scrub); the order
// of the steps and the pace of a purge's slices live here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_core::forget {

using error::Result;

// A purge deletes a slice of memories per transaction, sized so that a
// slice takes about pacing::kSliceWork, as a sweep's does: another client's
// record waits for one slice at most. The first slice has kFirstSlice
// memories; each next one is scaled by how long the last took, within these
// bounds and at most doubling, since one slow slice (a merge of the word
// index falling in it) says little about the next. The lower bound keeps a
// slice's fixed cost (its commit, the index segment it writes) from coming
// to dominate on a busy machine, where every slice takes longer: smaller
// slices would then only make the purge slower, not the waits shorter.
inline constexpr std::uint64_t kFirstSlice = 100;
inline constexpr std::uint64_t kMinSlice = 100;
inline constexpr std::uint64_t kMaxSlice = 5000;

// The ids `delete_many` was given, split into those it deleted and those no
// event had, each in the order given (a repeated id counts once).
struct Deletion {
    std::vector<quenlith_types::Uuid> deleted;
    std::vector<quenlith_types::Uuid> absent;
};

// Deletes the events of `ids` in one transaction and then scrubs what they
// leave behind (Store::scrub).
[[nodiscard]] Result<Deletion> delete_many(const store::Store& store, std::span<const quenlith_types::Uuid> ids);

// Replaces the content of `id` and scrubs the old text; false when no event
// has the id.
[[nodiscard]] Result<bool> redact(const store::Store& store, const quenlith_types::Uuid& id,
                                  std::string_view replacement);

// True when the filter names at least one condition: a purge without one
// would delete every unpinned memory, which is refused.
[[nodiscard]] bool has_condition(const store::PurgeFilter& filter) noexcept;

// The next slice's size after one of `size` memories took `took`.
[[nodiscard]] std::uint64_t next_slice(std::uint64_t size, std::chrono::nanoseconds took) noexcept;

// Deletes every unpinned memory matching `filter`, a slice per transaction,
// and scrubs once at the end. With `dry_run` nothing is deleted and the
// count is of what would go. A memory recorded meanwhile that matches may
// go too.
[[nodiscard]] Result<std::uint64_t> purge(const store::Store& store, const store::PurgeFilter& filter, bool dry_run);

}  // namespace quenlith_core::forget
