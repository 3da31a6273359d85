#pragma once
// A store's whole contents out and back: read_all for a backup or an
// export, restore to put exported memories and the sweep history back, and
// the policy the store records. Doc strings and parameter tables side by
// side.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "arguments.hpp"
#include "binder.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::transfer {

using quenlith_core::store::Store;

inline constexpr char kRestoreDoc[] =
    "restore($self, memories, *, snapshots=())\n--\n\n"
    "Put exported memories back as they were, in one transaction: each mapping holds id,\n"
    "timestamp, source, kind, content, importance, overrides and the memory's tier, salience,\n"
    "occurrence_count and pinned, and optionally metadata. IDs already present are skipped.\n"
    "`snapshots` (mappings as `get_snapshots` returns them) are appended to the sweep history\n"
    "in the same transaction,\n"
    "except those the history holds already (the same timestamp and counts, one for one).\n"
    "Returns {\"restored\": [ids], \"skipped\": [ids], \"snapshots_restored\": n,\n"
    "\"snapshots_skipped\": n}.";
inline constexpr std::array<const char*, 2> kMemoriesNames = {"memories", "snapshots"};
inline constinit std::array<PyObject*, 2> g_restore_interned{};
inline constexpr Parameters kRestoreParameters{"Runtime", "restore", kMemoriesNames, 1, g_restore_interned, 1};

inline constexpr char kRecordedPolicyDoc[] =
    "recorded_policy($self)\n--\n\n"
    "The name of the policy this file was created or last opened with by name, or None.";

inline constexpr char kReadAllDoc[] =
    "read_all($self)\n--\n\n"
    "Everything a backup copies, read from one state of the store: {\"memories\": [...],\n"
    "\"snapshots\": [...]}. The memories are all of them, forgotten ones too, ordered by ID, each\n"
    "with the keys of `get`; the snapshots are the whole sweep history, oldest first, as\n"
    "`get_snapshots` gives them. What other clients record, sweep or pin meanwhile is wholly in\n"
    "it or wholly out, which pages of `query_page` cannot promise.";

inline constexpr std::array<const Parameters*, 1> kParameters = {&kRestoreParameters};
static_assert(all_fit_binder(kParameters));

[[nodiscard]] CallResult<PyRef> restore(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> read_all(const Store& store);
[[nodiscard]] CallResult<PyRef> recorded_policy(const Store& store);

// Records the policy in use in the file; a file that cannot be written
// keeps what it has.
void note_policy(const Store& store, std::string_view name, bool chosen) noexcept;

}  // namespace quenlith_runtime::transfer
