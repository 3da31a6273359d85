// Forgetting on request (forgetting.hpp).

#include "forgetting.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "forget.hpp"
#include "results.hpp"

namespace quenlith_runtime::forgetting {

using quenlith_types::fail;

// Parses the one ID, then deletes through the same batch path as delete_many and answers True or
// False. An ID no event has is not an error. A malformed ID fails before the store is touched.
CallResult<PyRef> delete_one(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    // std::span(&*id, 1) views the parsed UUID in place as a batch of one. id lives until the
    // function returns, so the view outlives the call.
    const auto deletion = quenlith_core::forget::delete_many(store, std::span(&*id, 1));
    if (!deletion) return store_failed(deletion);
    // Only a non-empty deleted list gives True, so an ID reported absent gives False.
    return built(new_bool(!deletion->deleted.empty()));
}

// Every ID is parsed before anything is deleted, so one malformed item fails the whole call with
// nothing removed. Its message carries the item's index and the label "id", e.g. "id 2: invalid id
// UUID: ..." for the third item.
CallResult<PyRef> delete_many(const Store& store, const Arguments& args) {
    CallResult<std::vector<quenlith_types::Uuid>> ids = convert_each<quenlith_types::Uuid>(
        args[0].value, "ids", [](PyObject* item) { return id_argument(Argument{"id", item}); }, "id");
    if (!ids) return fail(std::move(ids).error());
    const auto deletion = quenlith_core::forget::delete_many(store, *ids);
    if (!deletion) return store_failed(deletion);
    // The result is {"deleted": [...], "absent": [...]}, with each ID as text through id_text. If
    // the dict or either list cannot be built, complete is false and built gets an empty reference
    // instead of a half-filled dict.
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "deleted", new_list(deletion->deleted, id_text)) &&
                          set_item(dict, "absent", new_list(deletion->absent, id_text));
    return built(complete ? std::move(dict) : PyRef());
}

CallResult<PyRef> redact(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    // The default. Only a replacement that is actually passed overrides it, and a passed value
    // must convert as text.
    std::string_view replacement = "[redacted]";
    if (args[1].passed()) {
        CallResult<std::string_view> text = text_argument(args[1]);
        if (!text) return fail(std::move(text).error());
        replacement = *text;
    }
    const auto replaced = quenlith_core::forget::redact(store, *id, replacement);
    if (!replaced) return store_failed(replaced);
    return built(new_bool(replaced.value()));
}

// Arguments are read in the order of the names table (forgotten_before, source, kind, before,
// dry_run), so the first bad one is the one reported. The check that some condition is set comes
// only after all of them have converted.
CallResult<PyRef> purge(const Store& store, const Arguments& args) {
    quenlith_core::store::PurgeFilter filter;
    CallResult<std::optional<std::string>> forgotten_before = stored_time_argument(args[0]);
    if (!forgotten_before) return fail(std::move(forgotten_before).error());
    // stored_time_argument turns a text or a timezone-aware datetime into the store's own
    // timestamp text, and None into nothing.
    filter.forgotten_before = std::move(forgotten_before).value();
    CallResult<std::optional<std::string_view>> source = optional_text_argument(args[1]);
    if (!source) return fail(std::move(source).error());
    // The filter keeps its own copy of the source text rather than a view.
    if (*source) filter.source = std::string(**source);
    CallResult<std::optional<std::string_view>> kind = optional_text_argument(args[2]);
    if (!kind) return fail(std::move(kind).error());
    if (*kind) {
        auto parsed = quenlith_types::parse_event_kind(**kind);
        if (!parsed) return runtime_error(parsed.error());
        filter.kind = *parsed;
    }
    CallResult<std::optional<std::string>> before = stored_time_argument(args[3]);
    if (!before) return fail(std::move(before).error());
    filter.before = std::move(before).value();
    bool dry_run = false;
    if (args[4].passed()) {
        CallResult<bool> flag = bool_argument(args[4]);
        if (!flag) return fail(std::move(flag).error());
        dry_run = *flag;
    }
    // dry_run is not among the conditions this message names, so it cannot stand in for a filter.
    if (!quenlith_core::forget::has_condition(filter)) {
        return runtime_error("purge needs at least one of forgotten_before, source, kind or before");
    }
    const auto count = quenlith_core::forget::purge(store, filter, dry_run);
    if (!count) return store_failed(count);
    // The count is of memories deleted, or, with dry_run, of those that would be deleted.
    return built(new_unsigned(count.value()));
}

}  // namespace quenlith_runtime::forgetting
