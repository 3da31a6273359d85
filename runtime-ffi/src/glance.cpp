/*
 * Answers overview questions about an open store, and a few module-level questions that need no
 * store, turning each result into fresh Python objects. The store-bound functions convert their
 * arguments, ask the store or the core overview functions, and pass store failures to
 * store_failed. tier_dict and preset_dict shape nested dicts through put, which builds each key
 * from text. policies reads only compile-time tables, while events_to_index and recorded_policy_at
 * pass a location to quenlith_open with the interpreter lock released. A failed Python allocation
 * makes a builder return an empty reference, which callers hand on to built or turn into
 * python_error_set.
 */
#include "glance.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "arguments.hpp"
#include "open_store.hpp"
#include "overview.hpp"
#include "policy.hpp"
#include "results.hpp"
#include "salience.hpp"

namespace quenlith_runtime::glance {

namespace {

using quenlith_core::overview::TierSaliences;
using quenlith_core::policy::kPresets;
using quenlith_core::policy::RuntimePolicy;
using quenlith_types::EventKind;
using quenlith_types::fail;
using quenlith_types::Importance;
using quenlith_types::MemoryTier;

// Matches the limit=500 in the sources doc string and is used only when no limit is passed.
constexpr std::uint64_t kDefaultSourceLimit = 500;
// The tiers in the order their keys enter tier_dict's result, an order Python dicts keep. Each
// tier also indexes by_tier through its enum value.
constexpr std::array<MemoryTier, 4> kTiers = {MemoryTier::Hot, MemoryTier::Warm, MemoryTier::Cold,
                                              MemoryTier::Forgotten};
// Every kind listed here gets an entry in kind_weights; a kind left out would be missing from
// policies() without any error.
constexpr std::array<EventKind, 5> kKinds = {EventKind::UserAction, EventKind::Observation, EventKind::Decision,
                                             EventKind::Error, EventKind::Correction};
constexpr std::array<Importance, 4> kImportances = {Importance::Low, Importance::Normal, Importance::High,
                                                    Importance::Critical};

// Sets `dict[key]`, taking the reference; for keys made from names
// (`set_item` keeps its keys by the literal's address).
[[nodiscard]] bool put(const PyRef& dict, std::string_view key, PyRef value) noexcept {
    // A null value stands for a constructor that already failed, so callers can pass
    // new_float(...) straight in. value is released when put returns, because PyDict_SetItem adds
    // its own reference.
    if (!value) return false;
    PyRef name = new_text(key);
    return name && PyDict_SetItem(dict.get(), name.get(), value.get()) == 0;
}

// Builds one list per tier in kTiers order, with each float in the order the group holds it. For
// example, a Hot group holding {0.2, 0.9} becomes [0.2, 0.9] under the Hot tier's text.
[[nodiscard]] PyRef tier_dict(const TierSaliences& groups) {
    PyRef dict = steal(PyDict_New());
    if (!dict) return dict;
    for (MemoryTier tier : kTiers) {
        const std::vector<double>& group = groups.by_tier[static_cast<std::size_t>(tier)];
        // PyList_New leaves every slot null. A failure midway drops the list, and CPython's list
        // deallocation skips the unset slots.
        PyRef list = steal(PyList_New(static_cast<Py_ssize_t>(group.size())));
        if (!list) return PyRef();
        for (std::size_t i = 0; i < group.size(); ++i) {
            PyObject* value = PyFloat_FromDouble(group[i]);
            if (value == nullptr) return PyRef();
            // PyList_SET_ITEM steals value, so the list now owns it and nothing else releases it.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
        }
        if (!put(dict, quenlith_types::to_text(tier), std::move(list))) return PyRef();
    }
    return dict;
}

// Kind weights come from salience::kind_weight for this policy, so they show what scoring uses
// rather than a separate table.
[[nodiscard]] PyRef preset_dict(const RuntimePolicy& policy) {
    PyRef weights = steal(PyDict_New());
    if (!weights) return weights;
    for (EventKind kind : kKinds) {
        if (!put(weights, quenlith_types::to_text(kind),
                      new_float(quenlith_core::salience::kind_weight(policy, kind)))) {
            return PyRef();
        }
    }
    // weights is moved into the dict last; any failure before that point leaves it to be released
    // with this frame.
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "half_life_hours", new_float(policy.half_life_hours)) &&
                          set_item(dict, "hot", new_float(policy.hot_threshold)) &&
                          set_item(dict, "warm", new_float(policy.warm_threshold)) &&
                          set_item(dict, "cold", new_float(policy.cold_threshold)) &&
                          set_item(dict, "kind_weights", std::move(weights));
    return complete ? std::move(dict) : PyRef();
}

}  // namespace

// The first argument chooses the path. Missing or None reads the stored saliences and does not
// look at now. A policy name rescores every live memory at now.
CallResult<PyRef> live_saliences(const Store& store, const Arguments& args) {
    if (!args[0].given()) {
        auto groups = quenlith_core::overview::stored_saliences(store);
        if (!groups) return store_failed(groups);
        return built(tier_dict(groups.value()));
    }
    CallResult<std::string_view> name = text_argument(args[0]);
    if (!name) return fail(std::move(name).error());
    // An unknown name is a RuntimeError that lists the four preset names.
    const std::optional<RuntimePolicy> policy = RuntimePolicy::from_name(*name);
    if (!policy) {
        return runtime_error("unknown policy: '" + std::string(*name) +
                             "'. Expected: balanced, coding, knowledge, assistant");
    }
    // Defaults to the store's clock, which during a replay is the replay's clock.
    quenlith_types::UtcDateTime now = store.now();
    // stored_time_argument returns store text, which may carry a signed year once an offset is
    // applied. It is therefore parsed back with FourDigitsOrSigned, so that a late instant given
    // as an aware datetime survives its own round trip.
    CallResult<std::optional<std::string>> given = stored_time_argument(args[1]);
    if (!given) return fail(std::move(given).error());
    if (*given) {
        auto parsed = quenlith_types::parse_rfc3339(**given, quenlith_types::YearForm::FourDigitsOrSigned);
        if (!parsed) return runtime_error("invalid now (expected RFC3339): " + parsed.error());
        now = parsed.value();
    }
    auto groups = quenlith_core::overview::rescored_saliences(store, *policy, now);
    if (!groups) return store_failed(groups);
    return built(tier_dict(groups.value()));
}

CallResult<PyRef> sources(const Store& store, const Arguments& args) {
    std::uint64_t limit = kDefaultSourceLimit;
    // Only a passed limit replaces 500, and it must convert as an unsigned integer.
    if (args[0].passed()) {
        CallResult<std::uint64_t> converted = unsigned_argument(args[0]);
        if (!converted) return fail(std::move(converted).error());
        limit = *converted;
    }
    const auto found = store.sources(limit);
    if (!found) return store_failed(found);
    // Each source becomes a str, in the order the store returned them.
    return built(new_list(found.value(), [](const std::string& source) { return new_text(source); }));
}

// Both arguments are required text, and the count is of events matching both exactly.
CallResult<PyRef> count_copies(const Store& store, const Arguments& args) {
    CallResult<std::string_view> source = text_argument(args[0]);
    if (!source) return fail(std::move(source).error());
    CallResult<std::string_view> content = text_argument(args[1]);
    if (!content) return fail(std::move(content).error());
    const auto count = store.count_copies(*source, *content);
    if (!count) return store_failed(count);
    return built(new_unsigned(count.value()));
}

// Built from compile-time preset tables only, so no store is needed. Every failure here is a
// Python allocation or insertion failure, whose exception python_error_set reports.
CallResult<PyRef> policies() {
    PyRef presets = steal(PyDict_New());
    PyRef aliases = steal(PyDict_New());
    PyRef importance = steal(PyDict_New());
    if (!presets || !aliases || !importance) return python_error_set();
    // Presets enter in kPresets order, and aliases maps each preset's alias to its name.
    for (const auto& preset : kPresets) {
        if (!put(presets, preset.name, preset_dict(preset.policy)) ||
            !put(aliases, preset.alias, new_text(preset.name))) {
            return python_error_set();
        }
    }
    // One weight per level, in kImportances order, keyed by the level's text.
    for (Importance level : kImportances) {
        if (!put(importance, quenlith_types::to_text(level),
                      new_float(quenlith_core::salience::importance_weight(level)))) {
            return python_error_set();
        }
    }
    PyRef dict = steal(PyDict_New());
    // "default" is whichever preset comes first, so reordering kPresets changes both the default
    // and the first key of "presets".
    const bool complete = dict && set_item(dict, "presets", std::move(presets)) &&
                          set_item(dict, "aliases", std::move(aliases)) &&
                          set_item(dict, "default", new_text(kPresets[0].name)) &&
                          set_item(dict, "importance_weights", std::move(importance)) &&
                          set_item(dict, "override_factor", new_float(quenlith_core::policy::kOverrideFactor));
    return built(complete ? std::move(dict) : PyRef());
}

// The path is converted while the interpreter lock is held, because text_argument uses the Python
// API. Only the file check runs with the lock released.
CallResult<PyRef> events_to_index(const Arguments& args) {
    CallResult<std::string_view> path = text_argument(args[0]);
    if (!path) return fail(std::move(path).error());
    std::uint64_t pending = 0;
    // Py_BEGIN_ALLOW_THREADS opens a block, which is why pending is declared before it. No Python
    // call may happen until Py_END_ALLOW_THREADS.
    Py_BEGIN_ALLOW_THREADS
    pending = quenlith_open::events_to_index(*path);
    Py_END_ALLOW_THREADS
    return built(new_unsigned(pending));
}

CallResult<PyRef> recorded_policy_at(const Arguments& args) {
    CallResult<std::string_view> location = text_argument(args[0]);
    if (!location) return fail(std::move(location).error());
    // Declared before the lock-free block, for the same reason as pending in events_to_index.
    std::optional<std::string> name;
    Py_BEGIN_ALLOW_THREADS
    name = quenlith_open::recorded_policy_at(*location);
    Py_END_ALLOW_THREADS
    if (!name) return borrow(Py_None);
    return built(new_text(*name));
}

}  // namespace quenlith_runtime::glance
