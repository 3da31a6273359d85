/*
 * Declares the records part of the Runtime binding. For each method it gives a doc string, a table
 * of parameter names with a matching array of interned name objects, and the body that records.cpp
 * implements. The module's init interns every table listed in kParameters before it builds the
 * Runtime type. The wrappers in methods.hpp bind each call by these tables, so the positions in a
 * name array are the indices a body reads from Arguments. The bodies taking an Embedder have the
 * EmbeddingBody signature, count has PlainBody's, and the rest have VectorBody's.
 */
#pragma once
// Recording and reading memories: record and record_many, query, count,
// query_page, and the lookups by ID (get, lineage). Their doc strings and
// parameter tables sit side by side so they cannot drift apart; the part of
// a doc string before "\n--\n\n" is what Python shows as the text
// signature.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "binder.hpp"
#include "embedding.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::records {

using quenlith_core::store::Store;

// The keyword-only filters `query` and `query_page` share, after their five
// positional parameters.
inline constexpr std::size_t kFirstFilter = 5;
// has_filters scans indices 5 through 9, and list_filtered reads them in order as kind, since,
// until, include_forgotten and after. These constants and the name order in both query tables must
// therefore change together.
inline constexpr std::size_t kFilterCount = 5;

inline constexpr char kRecordDoc[] =
    "record($self, source, kind, content, importance=\"normal\", overrides=None, timestamp=None)\n--\n\n"
    "Record an event into the runtime. Returns the event ID.\n\n"
    "`timestamp` is an optional RFC3339 / ISO 8601 string to backdate the event\n"
    "(e.g. for migrating historical events). If omitted, uses the current time.";
// After the six of the doc string, the keyword-only `metadata`: a JSON value
// (a dict in practice) kept with the event; see metadata.hpp for its limits.
inline constexpr std::array<const char*, 7> kRecordNames = {"source",    "kind",      "content", "importance",
                                                     "overrides", "timestamp", "metadata"};
// Starts out null. intern_parameter_names fills it during module init, with one slot per name in
// kRecordNames.
inline constinit std::array<PyObject*, 7> g_record_interned{};
// record passes args[6] to metadata_argument. The other indices follow kRecordNames, with
// importance at 3, as kImportanceIndex in records.cpp assumes.
inline constexpr std::size_t kRecordMetadata = 6;
// The 3 lines up with the three leading names that the doc string gives no default, and
// kRecordMetadata with the first keyword-only name.
inline constexpr Parameters kRecordParameters{"Runtime", "record", kRecordNames, 3, g_record_interned, kRecordMetadata};

inline constexpr char kQueryDoc[] =
    "query($self, text=None, source=None, min_salience=None, tier=None, limit=20)\n--\n\n"
    "Query memories by optional filters. Returns list of dicts.";
// The five positional parameters, then the keyword-only filters of
// query_page (kind, since, until, include_forgotten, after).
inline constexpr std::array<const char*, 10> kQueryNames = {
    "text", "source", "min_salience", "tier", "limit", "kind", "since", "until", "include_forgotten", "after"};
inline constinit std::array<PyObject*, 10> g_query_interned{};
// query accepts all ten names even though its doc string shows five. Passing any of the last five
// sends the call through query_page's listing path, but it still returns query's plain list of
// dicts, without metadata.
inline constexpr Parameters kQueryParameters{"Runtime", "query", kQueryNames, 0, g_query_interned,
                                      kFirstFilter};

// count has no parameter table because it takes no arguments.
inline constexpr char kCountDoc[] = "count($self)\n--\n\nGet total event count.";

inline constexpr char kRecordManyDoc[] =
    "record_many($self, events)\n--\n\n"
    "Record many events in one transaction: all of them or none. Returns their IDs in order.\n\n"
    "Each event is a mapping with the fields of `record` (source, kind, content, and\n"
    "optionally importance, overrides, timestamp, metadata, and an `id` of the caller's own making so\n"
    "that a later event of the same batch can override it). Occurrence counts and overrides\n"
    "come out as a loop of `record` would leave them. A bad event fails the whole batch, and\n"
    "the error names its index.";
inline constexpr std::array<const char*, 1> kEventsNames = {"events"};
inline constinit std::array<PyObject*, 1> g_record_many_interned{};
// Each event goes through event_from_mapping. During a replay, an event without its own timestamp
// gets the replay clock's current instant.
inline constexpr Parameters kRecordManyParameters{"Runtime", "record_many", kEventsNames, 1, g_record_many_interned};

inline constexpr char kGetDoc[] =
    "get($self, id)\n--\n\n"
    "The memory of an event ID, forgotten ones too, or None when no event has it.\n\n"
    "The dict has the keys of `query` plus kind, importance, overridden_by, pinned and metadata.";
// get and lineage share kIdNames but keep separate interned arrays, one per table.
inline constinit std::array<PyObject*, 1> g_get_interned{};
inline constexpr Parameters kGetParameters{"Runtime", "get", kIdNames, 1, g_get_interned};

inline constexpr char kLineageDoc[] =
    "lineage($self, id)\n--\n\n"
    "The chain of corrections through a memory: what it corrected and what corrected it,\n"
    "following `overrides` both ways to the ends, oldest first, the memory itself included.\n"
    "None when no event has the ID.";
inline constinit std::array<PyObject*, 1> g_lineage_interned{};
inline constexpr Parameters kLineageParameters{"Runtime", "lineage", kIdNames, 1, g_lineage_interned};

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
inline constexpr std::array<const char*, 11> kQueryPageNames = {"text",  "source", "min_salience",      "tier",
                                                                "limit", "kind",   "since",             "until",
                                                                "include_forgotten", "after", "metadata"};
inline constinit std::array<PyObject*, 11> g_query_page_interned{};
// This index exists only in query_page's table. query has no metadata name, and list_filtered
// reads this slot only when it builds a page.
inline constexpr std::size_t kPageMetadata = 10;
inline constexpr Parameters kQueryPageParameters{"Runtime", "query_page", kQueryPageNames, 0,
                                                 g_query_page_interned, kFirstFilter};

// prepare_shared_objects interns every table listed here at import. A table left out would keep
// null name slots.
inline constexpr std::array<const Parameters*, 6> kParameters = {
    &kRecordParameters, &kQueryParameters, &kRecordManyParameters, &kGetParameters, &kLineageParameters,
    &kQueryPageParameters};
static_assert(all_fit_binder(kParameters));

// With a null embedder, or one that has a backlog, the event is stored without a vector. Otherwise
// its content is embedded first and stored together with the vector, so an embedding failure
// stores nothing.
[[nodiscard]] CallResult<PyRef> record(const Store& store, const Embedder* embedder, const Arguments& args);
// When limit is not passed it is kDefaultQueryLimit, 20. The tier text is parsed only after every
// argument has converted.
[[nodiscard]] CallResult<PyRef> query(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> count(const Store& store);
// An empty batch never calls the embedder. Otherwise all the contents are embedded in one call
// before the single transaction, and a store failure is reported through batch_error with the
// batch size.
[[nodiscard]] CallResult<PyRef> record_many(const Store& store, const Embedder* embedder, const Arguments& args);
[[nodiscard]] CallResult<PyRef> query_page(const Store& store, const Arguments& args);
// Returns None for an ID that no event has, and lineage does the same.
[[nodiscard]] CallResult<PyRef> get(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> lineage(const Store& store, const Arguments& args);

}  // namespace quenlith_runtime::records
