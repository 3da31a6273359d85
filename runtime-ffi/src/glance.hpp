/*
 * Declares doc strings and Parameters tables for five glance calls, plus policies, which takes no
 * arguments and so has only a doc string. The store-bound entries name "Runtime" as owner and
 * carry $self in their signatures. events_to_index and recorded_policy name "quenlith_runtime" and
 * have no $self. Each names array has the same length as its constinit slot array, and the bodies
 * read args[i] in the order of the names.
 */
#pragma once
// The store at a glance, for an overview such as the dashboard's: the live
// memories' saliences by tier (as stored, or rescored under another policy),
// the distinct sources, the copies of one content; and the module's own
// functions, which need no store: the policy presets, and how many events
// the first open of a file will index. Parameter tables and doc strings sit
// here side by side; method_table.cpp registers them after the other methods.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

#include "binder.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::glance {

using quenlith_core::store::Store;

// The signature's `*` makes now keyword-only, while policy may be given by position.
inline constexpr char kLiveSaliencesDoc[] =
    "live_saliences($self, policy=None, *, now=None)\n--\n\n"
    "The salience of every live memory, grouped by tier: {\"hot\": [...], \"warm\": [...], \"cold\": [...],\n"
    "\"forgotten\": [...]}, each list ascending. Without `policy`, the stored saliences, each in the\n"
    "tier its memory is in (\"forgotten\" is then empty). With a policy name, every live memory\n"
    "scored as a sweep under that policy would score it at `now` (an RFC 3339 text or a\n"
    "timezone-aware datetime; the store's clock when None), each in the tier its new salience\n"
    "earns, those below the cold threshold under \"forgotten\".";
// args[0] is policy and args[1] is now, the order live_saliences reads them in.
inline constexpr std::array<const char*, 2> kLiveSaliencesNames = {"policy", "now"};
inline constinit std::array<PyObject*, 2> g_live_saliences_interned{};
// Nothing is required, and the trailing 1 is in step with the single parameter before `*`.
inline constexpr Parameters kLiveSaliencesParameters{"Runtime", "live_saliences", kLiveSaliencesNames, 0,
                                                     g_live_saliences_interned, 1};

// The limit=500 here is kDefaultSourceLimit in glance.cpp; the two must change together.
inline constexpr char kSourcesDoc[] =
    "sources($self, limit=500)\n--\n\n"
    "The distinct sources of the events, forgotten ones too, in code point order, at most `limit`.";
inline constexpr std::array<const char*, 1> kSourcesNames = {"limit"};
inline constinit std::array<PyObject*, 1> g_sources_interned{};
inline constexpr Parameters kSourcesParameters{"Runtime", "sources", kSourcesNames, 0, g_sources_interned};

inline constexpr char kCountCopiesDoc[] =
    "count_copies($self, source, content)\n--\n\n"
    "How many events recorded exactly this content from this source.";
inline constexpr std::array<const char*, 2> kCountCopiesNames = {"source", "content"};
inline constinit std::array<PyObject*, 2> g_count_copies_interned{};
// 2, because both source and content are required.
inline constexpr Parameters kCountCopiesParameters{"Runtime", "count_copies", kCountCopiesNames, 2,
                                                   g_count_copies_interned};

// policies takes no arguments, so it has no names, no slots and no Parameters entry, and it is
// absent from kParameters.
inline constexpr char kPoliciesDoc[] =
    "policies()\n--\n\n"
    "The numbers behind the policy names: {\"presets\": {name: {\"half_life_hours\", \"hot\", \"warm\",\n"
    "\"cold\", \"kind_weights\": {kind: weight}}}, \"aliases\": {alias: name}, \"default\": name,\n"
    "\"importance_weights\": {importance: weight}, \"override_factor\": factor}. The presets come\n"
    "in their order, the default first.";

// No $self in this signature, because this is a module function.
inline constexpr char kEventsToIndexDoc[] =
    "events_to_index(path)\n--\n\n"
    "How many events the first open of the store at `path` for writing will index before it\n"
    "answers: a SQLite file written before its full-text index existed (or with an older one).\n"
    "0 for a PostgreSQL URL, a file whose index is current, and one that is missing or unreadable.";
inline constexpr std::array<const char*, 1> kPathNames = {"path"};
inline constinit std::array<PyObject*, 1> g_events_to_index_interned{};
// The owner is "quenlith_runtime" rather than "Runtime", as for the other module function below.
inline constexpr Parameters kEventsToIndexParameters{"quenlith_runtime", "events_to_index", kPathNames, 1,
                                                     g_events_to_index_interned};

// Exposed to Python as recorded_policy. In C++ the function is recorded_policy_at, which keeps it
// apart from interface::recorded_policy, which reads an open store.
inline constexpr char kRecordedPolicyAtDoc[] =
    "recorded_policy(location)\n--\n\n"
    "The name of the policy the store at `location` (a file or a PostgreSQL URL) was created or\n"
    "last opened with by name, read without writing anything; None when it records none, or\n"
    "is missing or cannot be read now.";
inline constexpr std::array<const char*, 1> kLocationNames = {"location"};
inline constinit std::array<PyObject*, 1> g_recorded_policy_interned{};
inline constexpr Parameters kRecordedPolicyAtParameters{"quenlith_runtime", "recorded_policy", kLocationNames, 1,
                                                        g_recorded_policy_interned};

// Five entries, one for each function that takes parameters; policies is left out.
inline constexpr std::array<const Parameters*, 5> kParameters = {
    &kLiveSaliencesParameters, &kSourcesParameters, &kCountCopiesParameters, &kEventsToIndexParameters,
    &kRecordedPolicyAtParameters};

// Store-bound bodies, each reading args in the order of its method's names table.
[[nodiscard]] CallResult<PyRef> live_saliences(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> sources(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> count_copies(const Store& store, const Arguments& args);

// Module functions.
[[nodiscard]] CallResult<PyRef> policies();
// These two take a location text and release the interpreter lock while they read it.
[[nodiscard]] CallResult<PyRef> events_to_index(const Arguments& args);
[[nodiscard]] CallResult<PyRef> recorded_policy_at(const Arguments& args);

}  // namespace quenlith_runtime::glance
