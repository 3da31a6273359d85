/*
 * Declares the Python methods of `Runtime` beyond the core seven, each as a doc string, a table of
 * parameter names, an array for interned name objects and a `Parameters` value tying these
 * together under the class and method name. Each doc string opens with CPython's text-signature
 * form, a `name($self, ...)` line followed by `--` and a blank line, so Python can read the call
 * signature from it. `kParameters` gathers the tables for registration. The functions declared
 * below take the `Store` and, where there are arguments, the parsed `Arguments`, and give back a
 * `CallResult<PyRef>`.
 */
#pragma once
// The methods beyond the core seven: batches, lookups by id, lineage,
// pinning, filtered and paged listings, reading and restoring exports and
// the recorded policy. Their parameter tables and doc strings sit here side by side; the
// bodies are in interface.cpp, and lib.cpp registers them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "binder.hpp"
#include "embedding.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_runtime::interface {

using quenlith_core::store::Store;

// The part before the `--` line becomes the signature Python shows. The rest is the help text.
// Both must name the same parameters in the same order as `kEventsNames`.
inline constexpr char kRecordManyDoc[] =
    "record_many($self, events)\n--\n\n"
    "Record many events in one transaction: all of them or none. Returns their IDs in order.\n\n"
    "Each event is a mapping with the fields of `record` (source, kind, content, and\n"
    "optionally importance, overrides, timestamp, metadata, and an `id` of the caller's own making so\n"
    "that a later event of the same batch can override it). Occurrence counts and overrides\n"
    "come out as a loop of `record` would leave them. A bad event fails the whole batch, and\n"
    "the error names its index.";
// The names are in the same order as the signature, and a method's arguments are addressed by that
// position.
inline constexpr std::array<const char*, 1> kEventsNames = {"events"};
// This starts as null pointers, since it is zero-initialised at compile time. Each table has its
// own array even when tables share a names array.
inline constinit std::array<PyObject*, 1> g_record_many_interned{};
// The `1` lines up with the one required parameter, `events`, in the doc string's signature.
inline constexpr Parameters kRecordManyParameters{"Runtime", "record_many", kEventsNames, 1, g_record_many_interned};

inline constexpr char kGetDoc[] =
    "get($self, id)\n--\n\n"
    "The memory of an event ID, forgotten ones too, or None when no event has it.\n\n"
    "The dict has the keys of `query` plus kind, importance, overridden_by, pinned and metadata.";
// `get`, `lineage`, `pin`, `unpin` and `delete` all share this single-name table. Each still keeps
// its own interned array and `Parameters`.
inline constexpr std::array<const char*, 1> kIdNames = {"id"};
inline constinit std::array<PyObject*, 1> g_get_interned{};
inline constexpr Parameters kGetParameters{"Runtime", "get", kIdNames, 1, g_get_interned};

inline constexpr char kLineageDoc[] =
    "lineage($self, id)\n--\n\n"
    "The chain of corrections through a memory: what it corrected and what corrected it,\n"
    "following `overrides` both ways to the ends, oldest first, the memory itself included.\n"
    "None when no event has the ID.";
inline constinit std::array<PyObject*, 1> g_lineage_interned{};
inline constexpr Parameters kLineageParameters{"Runtime", "lineage", kIdNames, 1, g_lineage_interned};

inline constexpr char kPinDoc[] =
    "pin($self, id)\n--\n\n"
    "Pin a memory: no sweep demotes or forgets it. It keeps at least the tier and salience it\n"
    "has now; a forgotten memory comes back with the salience it would have if recorded now.\n"
    "Returns the memory.";
inline constinit std::array<PyObject*, 1> g_pin_interned{};
inline constexpr Parameters kPinParameters{"Runtime", "pin", kIdNames, 1, g_pin_interned};

inline constexpr char kUnpinDoc[] =
    "unpin($self, id)\n--\n\n"
    "Unpin a memory: it decays again from the salience it holds now. Returns the memory.";
inline constinit std::array<PyObject*, 1> g_unpin_interned{};
inline constexpr Parameters kUnpinParameters{"Runtime", "unpin", kIdNames, 1, g_unpin_interned};

// The keyword-only filters `query` and `query_page` share, after their five
// positional parameters.
inline constexpr std::size_t kFirstFilter = 5;
// In `kQueryPageNames`, five filters starting at index 5 cover indices 5 through 9, `kind` through
// `after`. `metadata` lies past them, so it has its own index, `kPageMetadata`.
inline constexpr std::size_t kFilterCount = 5;

inline constexpr char kQueryPageDoc[] =
    "query_page($self, text=None, source=None, min_salience=None, tier=None, limit=20, *, kind=None, "
    "since=None, until=None, include_forgotten=False, after=None, metadata=None)\n--\n\n"
    "One page of a listing, strongest first (ties by ID). Returns {\"memories\": [...], \"next\": cursor}.\n\n"
    "`next` is None on the last page; pass it as `after` for the next one. Pages neither\n"
    "skip nor repeat a memory while others are recorded. `since` (inclusive) and `until`\n"
    "(exclusive) bound the event time: RFC 3339 texts or timezone-aware datetimes.\n"
    "`metadata`, a dict, keeps the memories whose metadata holds each of its keys with an\n"
    "equal value (top-level keys; values str, int, float, bool or None; numbers by value).\n"
    "Each dict has the keys of `query` plus kind, importance, overridden_by, pinned and metadata.";
// The order must follow the doc string's signature: five positional names, then the keyword-only
// ones. `kFirstFilter` and `kPageMetadata` are positions in this array.
inline constexpr std::array<const char*, 11> kQueryPageNames = {"text",  "source", "min_salience",      "tier",
                                                                "limit", "kind",   "since",             "until",
                                                                "include_forgotten", "after", "metadata"};
// This holds eleven slots, one per name in `kQueryPageNames`, and starts as null pointers.
inline constinit std::array<PyObject*, 11> g_query_page_interned{};
// This is index 10 of `kQueryPageNames`, counting `text` as 0, and that is `"metadata"`.
inline constexpr std::size_t kPageMetadata = 10;
// The `0` lines up with the signature, where every parameter has a default. The last value, 5, is
// where the `*` falls, after `text`, `source`, `min_salience`, `tier` and `limit`.
inline constexpr Parameters kQueryPageParameters{"Runtime", "query_page", kQueryPageNames, 0,
                                                 g_query_page_interned, kFirstFilter};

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
// `memories` is at index 0 and `snapshots` at index 1. `kRestoreParameters` marks index 1 as the
// start of the keyword-only part.
inline constexpr std::array<const char*, 2> kMemoriesNames = {"memories", "snapshots"};
inline constinit std::array<PyObject*, 2> g_restore_interned{};
// One required argument, `memories`, comes before the `*` of the signature. `snapshots`, at index
// 1, follows it with a default of an empty tuple.
inline constexpr Parameters kRestoreParameters{"Runtime", "restore", kMemoriesNames, 1, g_restore_interned, 1};

// Neither this method nor `read_all` takes arguments beyond `self`. So neither has a names table
// or a `Parameters` entry, and their functions receive only the `Store`.
inline constexpr char kRecordedPolicyDoc[] =
    "recorded_policy($self)\n--\n\n"
    "The name of the policy this file was created or last opened with by name, or None.";

// `read_all` answers from one state of the store. That is what sets it apart from walking
// `query_page` pages, whose contents can shift between calls.
inline constexpr char kReadAllDoc[] =
    "read_all($self)\n--\n\n"
    "Everything a backup copies, read from one state of the store: {\"memories\": [...],\n"
    "\"snapshots\": [...]}. The memories are all of them, forgotten ones too, ordered by ID, each\n"
    "with the keys of `get`; the snapshots are the whole sweep history, oldest first, as\n"
    "`get_snapshots` gives them. What other clients record, sweep or pin meanwhile is wholly in\n"
    "it or wholly out, which pages of `query_page` cannot promise.";

// Forgetting on request.

inline constexpr char kDeleteDoc[] =
    "delete($self, id)\n--\n\n"
    "Delete an event and everything stored for it: its memory, word-index entry, vector, pin\n"
    "and override links. A memory it corrected keeps its demoted state without the link.\n"
    "Returns True when something was deleted, False when no event has the ID.";
inline constinit std::array<PyObject*, 1> g_delete_interned{};
// This uses the same `kIdNames` table as `get`, so `delete` is called with `id` like the lookups.
inline constexpr Parameters kDeleteParameters{"Runtime", "delete", kIdNames, 1, g_delete_interned};

inline constexpr char kDeleteManyDoc[] =
    "delete_many($self, ids)\n--\n\n"
    "Delete many events as `delete` does, in one transaction. Returns {\"deleted\": [ids],\n"
    "\"absent\": [ids]}: IDs no event has are reported, not an error.";
inline constexpr std::array<const char*, 1> kIdsNames = {"ids"};
inline constinit std::array<PyObject*, 1> g_delete_many_interned{};
// This takes a single argument, `ids`. The doc string reports unknown IDs under `"absent"` instead
// of treating them as an error.
inline constexpr Parameters kDeleteManyParameters{"Runtime", "delete_many", kIdsNames, 1, g_delete_many_interned};

inline constexpr char kRedactDoc[] =
    "redact($self, id, replacement='[redacted]')\n--\n\n"
    "Replace an event's content and index the new text, keeping its memory (salience, tier,\n"
    "occurrence count), links and pin. Its vector, made from the old text, is dropped.\n"
    "Returns True when the content was replaced, False when no event has the ID.";
// Only `id` lacks a default, which matches the `1`. `replacement` falls back to `'[redacted]'` per
// the signature.
inline constexpr std::array<const char*, 2> kRedactNames = {"id", "replacement"};
inline constinit std::array<PyObject*, 2> g_redact_interned{};
inline constexpr Parameters kRedactParameters{"Runtime", "redact", kRedactNames, 1, g_redact_interned};

inline constexpr char kPurgeDoc[] =
    "purge($self, *, forgotten_before=None, source=None, kind=None, before=None, dry_run=False)\n--\n\n"
    "Delete every unpinned memory matching all the filters given, as `delete` does, a slice\n"
    "of memories per transaction so that other clients keep working. Returns how many were\n"
    "deleted (with dry_run, how many would be). `forgotten_before` takes forgotten memories of\n"
    "events older than it, `before` any memory of an event older than it: RFC 3339 texts or\n"
    "timezone-aware datetimes. At least one filter is required. Snapshots are kept as they are.";
inline constexpr std::array<const char*, 5> kPurgeNames = {"forgotten_before", "source", "kind", "before",
                                                           "dry_run"};
inline constinit std::array<PyObject*, 5> g_purge_interned{};
// Both numbers are 0 because the signature puts `*` before every parameter and gives each one a
// default. Every argument of `purge` is therefore keyword-only and optional as far as this table
// shows.
inline constexpr Parameters kPurgeParameters{"Runtime", "purge", kPurgeNames, 0, g_purge_interned, 0};

// There are eleven tables, one per method that takes arguments. `recorded_policy` and `read_all`
// have no entry. `query_page` has an entry but no function of its own here, since `list_filtered`
// with `as_page` serves it.
inline constexpr std::array<const Parameters*, 11> kParameters = {
    &kRecordManyParameters, &kGetParameters,       &kLineageParameters, &kPinParameters,
    &kUnpinParameters,      &kQueryPageParameters, &kRestoreParameters, &kDeleteParameters,
    &kDeleteManyParameters, &kRedactParameters,    &kPurgeParameters};

// Of these functions, only this one is handed an `Embedder`. It takes it by pointer, not by
// reference.
[[nodiscard]] CallResult<PyRef> record_many(const Store& store, const Embedder* embedder, const Arguments& args);
[[nodiscard]] CallResult<PyRef> get(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> lineage(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> pin(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> unpin(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> restore(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> recorded_policy(const Store& store);
[[nodiscard]] CallResult<PyRef> read_all(const Store& store);
// The name is `delete_one` because `delete` is a C++ keyword. Python still sees the method as
// `delete` through `kDeleteParameters`.
[[nodiscard]] CallResult<PyRef> delete_one(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> delete_many(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> redact(const Store& store, const Arguments& args);
// `purge` deletes in slices, one transaction per slice, unlike `delete_many`'s single transaction.
// That is why a `purge` that fails partway can leave earlier slices deleted.
[[nodiscard]] CallResult<PyRef> purge(const Store& store, const Arguments& args);

// A time given as an RFC 3339 text or a timezone-aware datetime, as the
// store's timestamp text; None gives nothing.
[[nodiscard]] CallResult<std::optional<std::string>> stored_time_argument(const Argument& argument);

// True when a call passed any of the keyword-only filters.
[[nodiscard]] bool has_filters(const Arguments& args);
// A listing with the filters of `args`: `query`'s list of dicts, or
// `query_page`'s page. `filter` holds the five positional arguments, already
// converted and checked.
[[nodiscard]] CallResult<PyRef> list_filtered(const Store& store, quenlith_types::MemoryQuery filter,
                                              const Arguments& args, bool as_page);

// Records the policy in use in the file; a file that cannot be written
// keeps what it has.
void note_policy(const Store& store, std::string_view name, bool chosen) noexcept;

}  // namespace quenlith_runtime::interface
