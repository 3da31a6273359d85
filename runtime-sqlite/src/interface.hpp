#pragma once
// What the store offers beside recording, querying and sweeping: a memory
// by its id with what a caller acts on, the chain of corrections, pinning,
// filtered and paged listings, restoring exported memories, and the policy
// a file was last opened with. The records here are shared by the store and
// the binding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"
#include "quenlith_types.hpp"

namespace quenlith_sqlite::runtime {

// A memory with its kind and importance (in `memory.event`), the events that
// correct it and whether it is pinned.
struct MemoryDetail {
    quenlith_types::ScoredMemory memory;
    std::vector<quenlith_types::Uuid> overridden_by;  // oldest first
    bool pinned = false;
};

// Where a listing stands: the sort key and the id of the last memory a page
// returned. The next page starts strictly after it.
struct PageCursor {
    double salience = 0.0;
    std::string id;  // hyphenated lower-case text, as stored
};

// The text handed to callers: opaque to them, exact for the store.
[[nodiscard]] std::string format_cursor(const PageCursor& cursor);
// The error is the reason the text is no cursor.
[[nodiscard]] quenlith_types::Expected<PageCursor, std::string> parse_cursor(std::string_view text);

// A listing: the filter of `query` plus a time window, the forgotten
// memories on request, and where to start. Times are stored timestamp
// texts (UTC); `since` is inclusive, `until` exclusive.
struct PageQuery {
    quenlith_types::MemoryQuery filter;
    std::optional<std::string> since;
    std::optional<std::string> until;
    bool include_forgotten = false;
    std::optional<PageCursor> after;
};

struct Page {
    std::vector<MemoryDetail> memories;
    std::optional<PageCursor> next;  // absent on the last page
};

// One exported memory to put back as it was: the event with its own id,
// timestamp and link, and the memory's state when it was exported.
struct RestoredMemory {
    quenlith_types::Event event;
    double salience = 0.0;
    quenlith_types::MemoryTier tier = quenlith_types::MemoryTier::Hot;
    std::uint32_t occurrence_count = 1;
    bool pinned = false;
};

// Which of the restored memories went in and which were already present
// (by id), as indexes into the caller's list.
struct RestoreOutcome {
    std::vector<std::size_t> restored;
    std::vector<std::size_t> skipped;
};

// Where a batch failed: the index of the event at fault, or the batch's
// size when the failure came after every event (the commit).
struct BatchFailure {
    std::size_t index = 0;
};

}  // namespace quenlith_sqlite::runtime
