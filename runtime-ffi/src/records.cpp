// Recording and reading memories (records.hpp).

#include "records.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "metadata_value.hpp"
#include "results.hpp"

namespace quenlith_runtime::records {

using quenlith_core::store::BatchFailure;
using quenlith_core::store::MemoryDetail;
using quenlith_core::store::PageQuery;
using quenlith_types::Event;
using quenlith_types::fail;
using quenlith_types::MemoryQuery;
using quenlith_types::ScoredMemory;

namespace {

constexpr std::uint64_t kDefaultQueryLimit = 20;

[[nodiscard]] PyRef memory_dict(const ScoredMemory& memory) {
    PyRef dict = steal(PyDict_New());
    return fill_query_keys(dict, memory) ? std::move(dict) : PyRef();
}

[[nodiscard]] PyRef query_dict(const MemoryDetail& detail) {
    PyRef dict = steal(PyDict_New());
    return fill_query_keys(dict, detail.memory) ? std::move(dict) : PyRef();
}

[[nodiscard]] CallResult<PyRef> optional_detail(const std::optional<MemoryDetail>& detail) {
    if (!detail) return borrow(Py_None);
    return built(detail_dict(*detail));
}

// ---------------------------------------------------------------------------
// record

// The six arguments as text, before any of them is parsed.
struct RecordTexts {
    std::string_view source;
    std::string_view kind;
    std::string_view content;
    std::optional<std::string_view> importance;  // None is not accepted: only "not passed" is absent
    std::optional<std::string_view> overrides;
    std::optional<std::string_view> timestamp;
};

// Text arguments in parameter order; the first that is not a str stops the call.
constexpr std::array<std::string_view RecordTexts::*, 3> kRequiredRecordTexts = {
    &RecordTexts::source, &RecordTexts::kind, &RecordTexts::content};
constexpr std::array<std::optional<std::string_view> RecordTexts::*, 2> kOptionalRecordTexts = {
    &RecordTexts::overrides, &RecordTexts::timestamp};
constexpr std::size_t kImportanceIndex = 3;

[[nodiscard]] CallResult<RecordTexts> record_texts(const Arguments& args) {
    RecordTexts texts;
    std::size_t index = 0;
    for (auto member : kRequiredRecordTexts) {
        CallResult<std::string_view> text = text_argument(args[index++]);
        if (!text) return fail(std::move(text).error());
        texts.*member = *text;
    }
    if (args[kImportanceIndex].passed()) {
        CallResult<std::string_view> importance = text_argument(args[kImportanceIndex]);
        if (!importance) return fail(std::move(importance).error());
        texts.importance = *importance;
    }
    index = kImportanceIndex + 1;
    for (auto member : kOptionalRecordTexts) {
        CallResult<std::optional<std::string_view>> text = optional_text_argument(args[index++]);
        if (!text) return fail(std::move(text).error());
        texts.*member = *text;
    }
    return texts;
}

// Parses the texts in the documented order (kind, importance, then the
// identifier and the timestamp) into a complete event.
[[nodiscard]] CallResult<Event> record_event(const RecordTexts& texts) {
    auto kind = quenlith_types::parse_event_kind(texts.kind);
    if (!kind) return runtime_error(kind.error());
    auto importance = quenlith_types::parse_importance(texts.importance.value_or("normal"));
    if (!importance) return runtime_error(importance.error());

    Event event = Event::create(std::string(texts.source), *kind, std::string(texts.content));
    event.importance = *importance;
    if (texts.overrides) {
        auto target = quenlith_types::parse_uuid(*texts.overrides);
        if (!target) return runtime_error("invalid overrides UUID: " + target.error());
        event.overrides = *target;
    }
    if (texts.timestamp) {
        auto instant = quenlith_types::parse_rfc3339(*texts.timestamp, quenlith_types::YearForm::FourDigits);
        if (!instant) return runtime_error("invalid timestamp (expected RFC3339): " + instant.error());
        event.timestamp = *instant;
    }
    return event;
}

// ---------------------------------------------------------------------------
// query and query_page

struct QueryArguments {
    MemoryQuery filter;
    std::optional<std::string_view> tier;  // parsed only once every argument has converted
};

// Arguments in parameter order; the first that fails to convert stops the call.
[[nodiscard]] CallResult<QueryArguments> query_arguments(const Arguments& args) {
    QueryArguments converted;
    std::size_t index = 0;
    for (auto member : {&MemoryQuery::text, &MemoryQuery::source}) {
        CallResult<std::optional<std::string_view>> text = optional_text_argument(args[index++]);
        if (!text) return fail(std::move(text).error());
        if (*text) converted.filter.*member = std::string(**text);
    }
    if (args[2].given()) {
        CallResult<double> min_salience = float_argument(args[2]);
        if (!min_salience) return fail(std::move(min_salience).error());
        converted.filter.min_salience = *min_salience;
    }
    CallResult<std::optional<std::string_view>> tier = optional_text_argument(args[3]);
    if (!tier) return fail(std::move(tier).error());
    converted.tier = *tier;
    converted.filter.limit = kDefaultQueryLimit;
    if (args[4].passed()) {
        CallResult<std::uint64_t> limit = unsigned_argument(args[4]);
        if (!limit) return fail(std::move(limit).error());
        converted.filter.limit = *limit;
    }
    return converted;
}

[[nodiscard]] CallResult<MemoryQuery> memory_query(const Arguments& args) {
    CallResult<QueryArguments> converted = query_arguments(args);
    if (!converted) return fail(std::move(converted).error());
    MemoryQuery filter = std::move(converted->filter);
    if (converted->tier) {
        auto tier = quenlith_types::parse_memory_tier(*converted->tier);
        if (!tier) return runtime_error(tier.error());
        filter.tier = *tier;
    }
    return filter;
}

// True when a call passed any of the keyword-only filters.
bool has_filters(const Arguments& args) {
    for (std::size_t i = kFirstFilter; i < kFirstFilter + kFilterCount; ++i) {
        if (args[i].passed()) return true;
    }
    return false;
}

// A listing with the filters of `args`: `query`'s list of dicts, or
// `query_page`'s page. `filter` holds the five positional arguments, already
// converted and checked.
CallResult<PyRef> list_filtered(const Store& store, quenlith_types::MemoryQuery filter, const Arguments& args,
                                bool as_page) {
    PageQuery query;
    query.filter = std::move(filter);
    const std::size_t first = kFirstFilter;
    CallResult<std::optional<std::string_view>> kind = optional_text_argument(args[first]);
    if (!kind) return fail(std::move(kind).error());
    for (std::size_t i = 1; i <= 2; ++i) {
        CallResult<std::optional<std::string>> instant = stored_time_argument(args[first + i]);
        if (!instant) return fail(std::move(instant).error());
        (i == 1 ? query.since : query.until) = std::move(instant).value();
    }
    if (args[first + 3].passed()) {
        CallResult<bool> include = bool_argument(args[first + 3]);
        if (!include) return fail(std::move(include).error());
        query.include_forgotten = *include;
    }
    CallResult<std::optional<std::string_view>> after = optional_text_argument(args[first + 4]);
    if (!after) return fail(std::move(after).error());
    if (*kind) {
        auto parsed = quenlith_types::parse_event_kind(**kind);
        if (!parsed) return runtime_error(parsed.error());
        query.filter.kind = *parsed;
    }
    if (*after) {
        auto cursor = quenlith_core::store::parse_cursor(**after);
        if (!cursor) return runtime_error("invalid cursor: " + cursor.error());
        query.after = std::move(cursor).value();
    }
    if (as_page) {  // `query` has no metadata parameter: its dicts carry none
        CallResult<std::vector<quenlith_types::MetadataMatch>> metadata = metadata_filter_argument(args[kPageMetadata]);
        if (!metadata) return fail(std::move(metadata).error());
        query.metadata = std::move(metadata).value();
    }

    const auto page = store.query_page(query);
    if (!page) return store_failed(page);
    if (!as_page) return built(new_list(page->memories, query_dict));
    PyRef dict = steal(PyDict_New());
    PyRef next = page->next ? new_text(quenlith_core::store::format_cursor(*page->next)) : borrow(Py_None);
    const bool complete = dict && set_item(dict, "memories", new_list(page->memories, detail_dict)) &&
                          set_item(dict, "next", std::move(next));
    return built(complete ? std::move(dict) : PyRef());
}

}  // namespace

[[nodiscard]] CallResult<PyRef> record(const Store& store, const Embedder* embedder, const Arguments& args) {
    CallResult<RecordTexts> texts = record_texts(args);
    if (!texts) return fail(std::move(texts).error());
    CallResult<Event> event = record_event(*texts);
    if (!event) return fail(std::move(event).error());
    CallResult<nlohmann::json> metadata = metadata_argument(args[kRecordMetadata]);
    if (!metadata) return fail(std::move(metadata).error());
    event->metadata = std::move(metadata).value();
    // "Now" is the store's: the system's time, or a replay's.
    if (!texts->timestamp) event->timestamp = store.now();
    // The id is made before the event is stored: once the store has
    // committed, nothing may fail and hide that the event is in.
    PyRef id = new_text(event->id.to_hyphenated());
    if (!id) return built(std::move(id));
    // Without an embedder, or recording without waiting for it, the event is
    // stored as it is; the latter's vector comes later.
    if (embedder == nullptr || embedder->backlog != nullptr) {
        const auto stored = store.record(*event);
        if (!stored) return store_failed(stored);
        if (embedder != nullptr) embedder->backlog->deferred();
        return id;
    }
    const std::string_view content = event->content;
    CallResult<Vectors> vectors = embed(*embedder, std::span(&content, 1));
    if (!vectors) return fail(std::move(vectors).error());
    const auto stored = store.record_with_vector(*event, {embedder->name, vectors->front()});
    if (!stored) return store_failed(stored);
    return id;
}

[[nodiscard]] CallResult<PyRef> query(const Store& store, const Arguments& args) {
    CallResult<MemoryQuery> filter = memory_query(args);
    if (!filter) return fail(std::move(filter).error());
    if (has_filters(args)) return list_filtered(store, std::move(filter).value(), args, false);
    const auto memories = store.query(*filter);
    if (!memories) return store_failed(memories);
    return built(new_list(memories.value(), memory_dict));
}

[[nodiscard]] CallResult<PyRef> query_page(const Store& store, const Arguments& args) {
    CallResult<MemoryQuery> filter = memory_query(args);
    if (!filter) return fail(std::move(filter).error());
    return list_filtered(store, std::move(filter).value(), args, true);
}

[[nodiscard]] CallResult<PyRef> count(const Store& store) {
    const auto total = store.count();
    if (!total) return store_failed(total);
    return built(new_unsigned(total.value()));
}

CallResult<PyRef> record_many(const Store& store, const Embedder* embedder, const Arguments& args) {
    // A replay's "now" is its clock's: events without a timestamp of their own
    // happen at the replay's current instant, as with `record`.
    const std::optional<quenlith_types::UtcDateTime> replay_now =
        store.replaying() ? std::optional(store.now()) : std::nullopt;
    CallResult<std::vector<Event>> events =
        convert_each<Event>(args[0].value, "events", [&](PyObject* item) -> CallResult<Event> {
            CallResult<Event> event = event_from_mapping(item);
            if (event && replay_now && !mapping_has_timestamp(item)) event->timestamp = *replay_now;
            return event;
        });
    if (!events) return fail(std::move(events).error());
    // The ids are made before the events are stored: once the store has
    // committed, nothing may fail and hide that they are in.
    PyRef ids = new_list(*events, [](const Event& event) { return new_text(event.id.to_hyphenated()); });
    if (!ids) return python_error_set();
    BatchFailure failure;
    // Without an embedder, or recording without waiting for it, the events
    // are stored as they are; the latter's vectors come later.
    if (embedder == nullptr || embedder->backlog != nullptr || events->empty()) {
        const auto stored = store.record_many(*events, failure);
        if (!stored) {
            return runtime_error(batch_error(failure, events->size(), stored.error().display()),
                                 stored.error().cause());
        }
        if (embedder != nullptr && embedder->backlog != nullptr && !events->empty()) embedder->backlog->deferred();
        return ids;
    }
    // One call of the embedder for the whole batch, before anything is stored.
    std::vector<std::string_view> texts;
    texts.reserve(events->size());
    for (const Event& event : *events) texts.push_back(event.content);
    CallResult<Vectors> vectors = embed(*embedder, texts);
    if (!vectors) return fail(std::move(vectors).error());
    const auto stored = store.record_many_with_vectors(*events, embedder->name, *vectors, failure);
    if (!stored) {
        return runtime_error(batch_error(failure, events->size(), stored.error().display()),
                             stored.error().cause());
    }
    return ids;
}

CallResult<PyRef> get(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    const auto found = store.get(*id);
    if (!found) return store_failed(found);
    return optional_detail(found.value());
}

CallResult<PyRef> lineage(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    const auto chain = store.lineage(*id);
    if (!chain) return store_failed(chain);
    if (!chain.value()) return borrow(Py_None);
    return built(new_list(*chain.value(), detail_dict));
}

}  // namespace quenlith_runtime::records
