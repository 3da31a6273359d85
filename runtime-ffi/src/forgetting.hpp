/*
 * Declares the Python-facing forgetting methods delete, delete_many, redact and purge. Each has a
 * doc string whose first line is its signature, a table of parameter names, a slot array of the
 * same length, and a Parameters entry that ties them to the "Runtime" owner and the method name.
 * kParameters gathers the four entries so that one compile-time check covers them all. The bodies
 * declared at the end read their Arguments in the order of each names table.
 */
#pragma once
// Forgetting on request: deleting events with everything stored for them,
// redacting a content, purging by filters (core's forget.hpp). Doc strings
// and parameter tables side by side.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "binder.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::forgetting {

using quenlith_core::store::Store;

// The first line is the signature in CPython's text-signature form, closed by the "--" line and a
// blank line. $self marks the bound instance and is not a parameter.
inline constexpr char kDeleteDoc[] =
    "delete($self, id)\n--\n\n"
    "Delete an event and everything stored for it: its memory, word-index entry, vector, pin\n"
    "and override links. A memory it corrected keeps its demoted state without the link.\n"
    "Returns True when something was deleted, False when no event has the ID.";
// One slot per name, zero-initialised at compile time. constinit rules out any dynamic
// initialisation of this global.
inline constinit std::array<PyObject*, 1> g_delete_interned{};
// The 1 matches the one parameter of the signature, which has no default.
inline constexpr Parameters kDeleteParameters{"Runtime", "delete", kIdNames, 1, g_delete_interned};

inline constexpr char kDeleteManyDoc[] =
    "delete_many($self, ids)\n--\n\n"
    "Delete many events as `delete` does, in one transaction. Returns {\"deleted\": [ids],\n"
    "\"absent\": [ids]}: IDs no event has are reported, not an error.";
// Only delete_many uses "ids"; its body reads args[0] as an iterable of IDs.
inline constexpr std::array<const char*, 1> kIdsNames = {"ids"};
inline constinit std::array<PyObject*, 1> g_delete_many_interned{};
inline constexpr Parameters kDeleteManyParameters{"Runtime", "delete_many", kIdsNames, 1, g_delete_many_interned};

inline constexpr char kRedactDoc[] =
    "redact($self, id, replacement='[redacted]')\n--\n\n"
    "Replace an event's content and index the new text, keeping its memory (salience, tier,\n"
    "occurrence count), links and pin. Its vector, made from the old text, is dropped.\n"
    "Returns True when the content was replaced, False when no event has the ID.";
// Order matters: redact reads args[0] as id and args[1] as replacement.
inline constexpr std::array<const char*, 2> kRedactNames = {"id", "replacement"};
inline constinit std::array<PyObject*, 2> g_redact_interned{};
// Again 1, because replacement has a default and only id has none.
inline constexpr Parameters kRedactParameters{"Runtime", "redact", kRedactNames, 1, g_redact_interned};

inline constexpr char kPurgeDoc[] =
    "purge($self, *, forgotten_before=None, source=None, kind=None, before=None, dry_run=False)\n--\n\n"
    "Delete every unpinned memory matching all the filters given, as `delete` does, a slice\n"
    "of memories per transaction so that other clients keep working. Returns how many were\n"
    "deleted (with dry_run, how many would be). `forgotten_before` takes forgotten memories of\n"
    "events older than it, `before` any memory of an event older than it: RFC 3339 texts or\n"
    "timezone-aware datetimes. At least one filter is required. Snapshots are kept as they are.";
// Names in the order purge reads them, args[0] through args[4].
inline constexpr std::array<const char*, 5> kPurgeNames = {"forgotten_before", "source", "kind", "before",
                                                           "dry_run"};
inline constinit std::array<PyObject*, 5> g_purge_interned{};
// Unlike the entries above, this one requires nothing and gives a trailing 0, in step with the
// signature's leading `*` and its all-defaulted parameters.
inline constexpr Parameters kPurgeParameters{"Runtime", "purge", kPurgeNames, 0, g_purge_interned, 0};

// The four entries in doc-string order. A new method's entry must be listed here for the check
// below to cover it.
inline constexpr std::array<const Parameters*, 4> kParameters = {
    &kDeleteParameters, &kDeleteManyParameters, &kRedactParameters, &kPurgeParameters};
// Every entry is checked against all_fit_binder at compile time, so an entry that does not fit
// breaks the build rather than a call.
static_assert(all_fit_binder(kParameters));

// Each body takes the store and the arguments already bound by its method's names table.
[[nodiscard]] CallResult<PyRef> delete_one(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> delete_many(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> redact(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> purge(const Store& store, const Arguments& args);

}  // namespace quenlith_runtime::forgetting
