#pragma once
// Reading memories by id, by their chain of corrections and page by page,
// and the store's own settings. Every function runs on a connection whose
// store lock the caller holds; every value is a bound parameter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "error.hpp"
#include "interface.hpp"

namespace quenlith_sqlite::lookups {

using quenlith_core::error::Result;

// The memory of the event `id` (forgotten ones too); nothing when no event
// with a memory has the id.
[[nodiscard]] Result<std::optional<runtime::MemoryDetail>> read_detail(sqlite3* db, std::string_view id);

// The memory of `id`, what it corrected and what corrected it, following the
// links both ways to the ends of the chain, oldest first; nothing when no
// event with a memory has the id.
[[nodiscard]] Result<std::optional<std::vector<runtime::MemoryDetail>>> read_lineage(sqlite3* db,
                                                                                     std::string_view id);

// One page of a listing, strongest first, ties by id, read in one read
// transaction of its own.
[[nodiscard]] Result<runtime::Page> read_page(sqlite3* db, const runtime::PageQuery& query);

// Every memory, forgotten ones too, by id. The caller holds the read
// transaction that makes it one state.
[[nodiscard]] Result<std::vector<runtime::MemoryDetail>> read_every_memory(sqlite3* db);

// Whether an event has the id.
[[nodiscard]] Result<bool> event_exists(sqlite3* db, std::string_view id);

// The name of the policy the file was created or last opened with, when
// recorded.
[[nodiscard]] Result<std::optional<std::string>> recorded_policy(sqlite3* db);
// The policy recorded in the file at `path`, read through a connection that
// can only read; nothing when the file records none, is missing or cannot
// be read.
[[nodiscard]] std::optional<std::string> recorded_policy_of_file(const std::string& path) noexcept;
// Records `name` when the file holds no policy yet, or when the caller chose
// it and it differs from the recorded one. Writes nothing otherwise.
[[nodiscard]] Result<void> note_policy(sqlite3* db, std::string_view name, bool chosen);

}  // namespace quenlith_sqlite::lookups
