// Decay and tiers (tiers.hpp).

#include "tiers.hpp"

#include <cstdint>
#include <functional>
#include <utility>

#include "convert.hpp"
#include "rescore.hpp"
#include "results.hpp"
#include "runtime_object.hpp"

namespace quenlith_runtime::tiers {

using quenlith_types::fail;

namespace {

// The limit get_snapshots uses when the caller passes none. It must equal the "limit=100" that
// kGetSnapshotsDoc shows.
constexpr std::uint64_t kDefaultSnapshotLimit = 100;

// Shared by sweep and rescore. The && chain stops at the first key that cannot be made or set.
[[nodiscard]] PyRef sweep_dict(const quenlith_core::store::SweepResult& result) {
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "total_processed", new_unsigned(result.total_processed)) &&
                          set_item(dict, "promoted", new_unsigned(result.promoted)) &&
                          set_item(dict, "demoted", new_unsigned(result.demoted)) &&
                          set_item(dict, "forgotten", new_unsigned(result.forgotten));
    // Any failure gives an empty PyRef, never a half-filled dict. sweep_with reads that as false
    // to roll the sweep back.
    return complete ? std::move(dict) : PyRef();
}

// `pause`, when given, is called without arguments where the sweep lets
// other clients act between its read and its writes (Store::sweep); an
// exception it raises stops the sweep and goes on to the caller.
[[nodiscard]] CallResult<PyRef> sweep_with(const Store& store, PyObject* pause) {
    // The dict is built before the sweep commits: a MemoryError while
    // building it rolls the sweep back instead of hiding a stored one.
    PyRef dict;
    // Left empty when no pause is given, so the sweep has nothing to call between its read and its
    // writes.
    std::function<bool()> pausing;
    if (pause != nullptr) {
        pausing = [pause] {
            // The sweep calls this from C++ code, so the interpreter must be held before calling
            // into Python. A null result means pause raised, and returning false stops the sweep
            // with that exception still set.
            const InterpreterHeld held;
            return static_cast<bool>(steal(PyObject_CallObject(pause, nullptr)));
        };
    }
    // The first callback runs with the sweep's counts before it commits. The second is the
    // optional pause.
    const auto swept = store.sweep(
        [&](const quenlith_core::store::SweepResult& result) {
            // Building the dict allocates Python objects, so the interpreter is held here as it is
            // in the pause.
            const InterpreterHeld held;
            dict = sweep_dict(result);
            return static_cast<bool>(dict);
        },
        pausing);
    // A pending Python exception, from pause or from building the dict, is reported as it stands.
    // Only without one is the store's own failure converted.
    if (!swept) return PyErr_Occurred() ? python_error_set() : store_failed(swept);
    // Filled inside the sweep's callback. A successful sweep implies the callback returned true,
    // so the dict is set.
    return dict;
}

// Shared by pin and unpin. The id comes from the first argument, and `change` returns a store
// result wrapping an optional memory. A store failure is reported as such. An empty optional
// becomes a NotFound error naming the id in hyphenated form. Otherwise the memory is returned as a
// detail dict.
template <class Change>
[[nodiscard]] CallResult<PyRef> change_pin(const Arguments& args, Change change) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    const auto changed = change(*id);
    if (!changed) return store_failed(changed);
    if (!changed.value()) return runtime_error("no memory has the id " + id->to_hyphenated(), Cause::NotFound);
    return built(detail_dict(*changed.value()));
}

}  // namespace

// A plain sweep is sweep_with with no pause.
[[nodiscard]] CallResult<PyRef> sweep(const Store& store) { return sweep_with(store, nullptr); }

// include_forgotten is true unless passed. The answer is the sweep's four counts plus "revived",
// from the same result.
[[nodiscard]] CallResult<PyRef> rescore(const Store& store, const Arguments& args) {
    bool include_forgotten = true;
    if (args[0].passed()) {
        CallResult<bool> flag = bool_argument(args[0]);
        if (!flag) return fail(std::move(flag).error());
        include_forgotten = *flag;
    }
    const auto rescored = quenlith_core::rescore::rescore(store, include_forgotten);
    if (!rescored) return store_failed(rescored);
    PyRef dict = sweep_dict(rescored->sweep);
    // If sweep_dict failed, dict is empty and the chain stops before adding "revived".
    const bool complete = dict && set_item(dict, "revived", new_unsigned(rescored->revived));
    return built(complete ? std::move(dict) : PyRef());
}

// Five counts: the total and one per tier. An allocation failure gives an empty PyRef to built
// instead of a partial dict.
[[nodiscard]] CallResult<PyRef> inspect(const Store& store) {
    const auto counted = store.inspect();
    if (!counted) return store_failed(counted);
    const auto& counts = counted.value();
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "total_events", new_unsigned(counts.total_events)) &&
                          set_item(dict, "hot", new_unsigned(counts.hot)) &&
                          set_item(dict, "warm", new_unsigned(counts.warm)) &&
                          set_item(dict, "cold", new_unsigned(counts.cold)) &&
                          set_item(dict, "forgotten", new_unsigned(counts.forgotten));
    return built(complete ? std::move(dict) : PyRef());
}

// The limit, when passed, must convert to an unsigned 64-bit value. Negative or non-integer values
// fail there, before the store is read.
[[nodiscard]] CallResult<PyRef> get_snapshots(const Store& store, const Arguments& args) {
    std::uint64_t limit = kDefaultSnapshotLimit;
    if (args[0].passed()) {
        CallResult<std::uint64_t> converted = unsigned_argument(args[0]);
        if (!converted) return fail(std::move(converted).error());
        limit = *converted;
    }
    const auto snapshots = store.get_snapshots(limit);
    if (!snapshots) return store_failed(snapshots);
    return built(new_list(snapshots.value(), snapshot_dict));
}

// One Python float per salience value, in the order the store gives them.
[[nodiscard]] CallResult<PyRef> get_salience_distribution(const Store& store) {
    const auto values = store.get_salience_distribution();
    if (!values) return store_failed(values);
    return built(new_list(values.value(), new_float));
}

// The timestamp is converted first, so a malformed one is reported even on a Runtime that cannot
// replay. Only then is NotSupported raised for a Runtime not opened with replay_at.
[[nodiscard]] CallResult<PyRef> replay_to(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::UtcDateTime> instant = timestamp_argument(args[0], "timestamp");
    if (!instant) return fail(std::move(instant).error());
    if (!store.replaying()) return runtime_error("replay_to needs a Runtime opened with replay_at", Cause::NotSupported);
    // Its return value, if any, is not read. The call answers None.
    store.replay_to(*instant);
    return borrow(Py_None);
}

// Pin and unpin differ only in the store call passed to change_pin.
CallResult<PyRef> pin(const Store& store, const Arguments& args) {
    return change_pin(args, [&](const quenlith_types::Uuid& id) { return store.pin(id); });
}

CallResult<PyRef> unpin(const Store& store, const Arguments& args) {
    return change_pin(args, [&](const quenlith_types::Uuid& id) { return store.unpin(id); });
}

// Takes self and one object as raw CPython arguments rather than through a parameter table. A
// closed Runtime fails before the store is touched. guarded turns the CallResult into the returned
// object or a raised exception.
PyObject* sweep_pausing_method(PyObject* self, PyObject* pause) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        return sweep_with(access.store(), pause);
    });
}

}  // namespace quenlith_runtime::tiers
