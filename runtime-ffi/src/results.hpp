#pragma once
// What every method body shares about the store's answers: a failed store
// call as the error it raises (of its cause's class), the keys of a `query` dict, which the
// richer dicts of later methods begin with, a memory's dict as `get` gives it,
// and a snapshot's dict.

#include "convert.hpp"
#include "error.hpp"
#include "failure.hpp"
#include "metadata_value.hpp"
#include "py_ref.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_runtime {

template <class T>
[[nodiscard]] quenlith_types::Failure<CallError> store_failed(const quenlith_core::error::Result<T>& result) {
    return runtime_error(result.error().display(), result.error().cause());
}

// The keys of a `query` result, in its order, added to `dict`.
[[nodiscard]] inline bool fill_query_keys(const PyRef& dict, const quenlith_types::ScoredMemory& memory) {
    return dict && set_item(dict, "id", new_text(memory.event.id.to_hyphenated())) &&
           set_item(dict, "content", new_text(memory.event.content)) &&
           set_item(dict, "source", new_text(memory.event.source)) &&
           set_item(dict, "salience", new_float(memory.salience)) &&
           set_item(dict, "tier", new_text(quenlith_types::display_name(memory.tier))) &&
           set_item(dict, "occurrence_count", new_unsigned(memory.occurrence_count)) &&
           set_item(dict, "timestamp", new_text(quenlith_types::format_rfc3339(memory.event.timestamp))) &&
           set_item(dict, "is_overridden", new_bool(memory.is_overridden));
}

[[nodiscard]] inline PyRef id_text(const quenlith_types::Uuid& id) { return new_text(id.to_hyphenated()); }

// One snapshot as `get_snapshots` returns it.
[[nodiscard]] inline PyRef snapshot_dict(const quenlith_core::store::Snapshot& snapshot) {
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "timestamp", new_text(snapshot.timestamp)) &&
                          set_item(dict, "hot", new_unsigned(snapshot.hot)) &&
                          set_item(dict, "warm", new_unsigned(snapshot.warm)) &&
                          set_item(dict, "cold", new_unsigned(snapshot.cold)) &&
                          set_item(dict, "forgotten", new_unsigned(snapshot.forgotten));
    return complete ? std::move(dict) : PyRef();
}

// A memory as `get` returns it: the keys of `query` plus kind, importance,
// overridden_by, pinned and metadata.
[[nodiscard]] inline PyRef detail_dict(const quenlith_core::store::MemoryDetail& detail) {
    PyRef dict = steal(PyDict_New());
    const quenlith_types::ScoredMemory& memory = detail.memory;
    const bool complete = fill_query_keys(dict, memory) &&
                          set_item(dict, "kind", new_text(quenlith_types::to_text(memory.event.kind))) &&
                          set_item(dict, "importance", new_text(quenlith_types::to_text(memory.event.importance))) &&
                          set_item(dict, "overridden_by", new_list(detail.overridden_by, id_text)) &&
                          set_item(dict, "pinned", new_bool(detail.pinned)) &&
                          set_item(dict, "metadata", metadata_object(memory.event.metadata));
    return complete ? std::move(dict) : PyRef();
}

}  // namespace quenlith_runtime
