// The extension module quenlith_runtime: the Runtime class, a thin boundary
// around the SQLite-backed store. Each method binds and converts its
// arguments, validates them, makes one store call, and converts the result
// to new Python objects. Failures travel as values (CallResult) until
// `guarded` raises them.
//
// The interpreter lock is released while the store works or waits (the
// store lets go of it through the CallerLock it is opened with) and held
// whenever a Python object is touched.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "compat.hpp"
#include "convert.hpp"
#include "embedding.hpp"
#include "failure.hpp"
#include "glance.hpp"
#include "interface.hpp"
#include "limit_rule.hpp"
#include "metadata_value.hpp"
#include "policy.hpp"
#include "py_ref.hpp"
#include "quenlith_types.hpp"
#include "rescore.hpp"
#include "results.hpp"
#include "search_pipeline.hpp"
#include "open_store.hpp"
#include "store.hpp"
#include "vector_backlog.hpp"

namespace quenlith_runtime {
namespace {

using quenlith_core::policy::RuntimePolicy;
using quenlith_core::store::CallerLock;
using quenlith_core::store::OpenOptions;
using quenlith_core::store::Snapshot;
using quenlith_core::store::Store;
using StoreOwner = std::unique_ptr<Store>;
using quenlith_types::Event;
using quenlith_types::fail;
using quenlith_types::MemoryQuery;
using quenlith_types::ScoredMemory;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;
namespace vector_backlog = quenlith_core::vector_backlog;

// ---------------------------------------------------------------------------
// Doc strings and parameter tables, side by side so they cannot drift apart.
// The part of a doc string before "\n--\n\n" is what Python shows as the
// text signature.

constexpr char kRuntimeDoc[] = "Runtime(path, policy=None)\n--\n\nThe main Quenlith Runtime instance.";
// embedder turns on search by meaning: "default" for the model of the
// `semantic` extra, a callable taking a list of str and returning one
// sequence of floats per text, or an object with embed_documents(texts) and
// embed_query(text) (embedding.hpp); its vectors are stored under its `name`
// attribute (else its __qualname__). A file holding another model's vectors
// is refused unless `reembed` is true, which drops them.
// embed_on_record: with an embedder, whether record and record_many wait for
// its vectors (the default); when false they store the events at once and
// the vectors are made later (vector_backlog.hpp).
// reranker: a callable (question, texts) -> one score per text that
// re-orders the best results of every search (search_pipeline.hpp).
// busy_timeout_ms: how long a call waits for another connection's lock, in
// milliseconds, before it fails with "database is locked".
// replay_at: an RFC 3339 instant; the store then lives by a replay clock
// that starts there and moves only by `replay_to` (for replaying a history
// as of its own dates). Without it the store reads the system's clock.
// create: whether a missing store is made (the default); when false, opening
// one fails with NotFoundError.
constexpr std::array<const char*, 9> kNewNames = {"path",     "policy",  "busy_timeout_ms", "replay_at", "embedder",
                                                  "reembed", "embed_on_record", "reranker", "create"};
constinit std::array<PyObject*, 9> g_new_interned{};
constexpr Parameters kNewParameters{"Runtime", "__new__", kNewNames, 1, g_new_interned, 2};

constexpr char kRecordDoc[] =
    "record($self, source, kind, content, importance=\"normal\", overrides=None, timestamp=None)\n--\n\n"
    "Record an event into the runtime. Returns the event ID.\n\n"
    "`timestamp` is an optional RFC3339 / ISO 8601 string to backdate the event\n"
    "(e.g. for migrating historical events). If omitted, uses the current time.";
// After the six of the doc string, the keyword-only `metadata`: a JSON value
// (a dict in practice) kept with the event; see metadata.hpp for its limits.
constexpr std::array<const char*, 7> kRecordNames = {"source",    "kind",      "content", "importance",
                                                     "overrides", "timestamp", "metadata"};
constinit std::array<PyObject*, 7> g_record_interned{};
constexpr std::size_t kRecordMetadata = 6;
constexpr Parameters kRecordParameters{"Runtime", "record", kRecordNames, 3, g_record_interned, kRecordMetadata};

constexpr char kQueryDoc[] =
    "query($self, text=None, source=None, min_salience=None, tier=None, limit=20)\n--\n\n"
    "Query memories by optional filters. Returns list of dicts.";
// The five positional parameters, then the keyword-only filters of
// interface.hpp (kind, since, until, include_forgotten, after).
constexpr std::array<const char*, 10> kQueryNames = {
    "text", "source", "min_salience", "tier", "limit", "kind", "since", "until", "include_forgotten", "after"};
constinit std::array<PyObject*, 10> g_query_interned{};
constexpr Parameters kQueryParameters{"Runtime", "query", kQueryNames, 0, g_query_interned,
                                      interface::kFirstFilter};

constexpr char kSweepDoc[] = "sweep($self)\n--\n\nRun a decay sweep across all memories.";

constexpr char kCountDoc[] = "count($self)\n--\n\nGet total event count.";

constexpr char kInspectDoc[] = "inspect($self)\n--\n\nInspect memory state: counts per tier.";

constexpr char kGetSnapshotsDoc[] =
    "get_snapshots($self, limit=100)\n--\n\nGet historical tier snapshots for timeline charts.";
constexpr std::array<const char*, 1> kGetSnapshotsNames = {"limit"};
constinit std::array<PyObject*, 1> g_get_snapshots_interned{};
constexpr Parameters kGetSnapshotsParameters{"Runtime", "get_snapshots", kGetSnapshotsNames, 0,
                                             g_get_snapshots_interned};

constexpr char kGetSalienceDistributionDoc[] =
    "get_salience_distribution($self)\n--\n\nGet salience values for all active memories (for histogram).";

constexpr char kSearchDoc[] =
    "search($self, text, *, limit=10, source=None, tier=None, min_salience=None, include_forgotten=True, "
    "include_overridden=False, distinct=True, since=None, until=None, source_weights=None, metadata=None, "
    "reranker=None)\n--\n\n"
    "Search memories by the words of a free text, best match first. Returns list of dicts.\n\n"
    "Each dict has the keys of `query` plus kind, importance, overridden_by, relevance,\n"
    "score (relevance blended with salience; the list is sorted by it) and corrects.\n"
    "The whole history is searched, forgotten memories too: salience weighs in the score,\n"
    "so among equal matches the live win, but a clear match comes back whatever its tier\n"
    "(`include_forgotten=False` searches live memories only). A match on an overridden\n"
    "memory is answered by the current correction of its chain, whose `corrects` lists\n"
    "the memories it corrects; `include_overridden=True` lists the history as it is.\n"
    "Repeats of one content from one source come back once, as their strongest copy,\n"
    "unless `distinct` is false. Any text is valid: it is read as words, never as a syntax.\n"
    "`since` (inclusive) and `until` (exclusive), RFC 3339 texts or aware datetimes,\n"
    "keep the events recorded in that window. `source_weights` ({source: weight}, each\n"
    "weight a positive finite number) multiplies the scores of those sources' memories.\n\n"
    "With an embedder, memories are also ranked by closeness of meaning (the key\n"
    "`similarity`, a cosine) and the two are fused; `ranking` says what ranked each\n"
    "result: \"words\", \"meaning\" or \"hybrid\". A memory that shares no word with\n"
    "the text is returned only when its similarity is at least 0.3.\n\n"
    "`metadata`, a dict, keeps the memories whose metadata holds each of its keys with an\n"
    "equal value (top-level keys; values str, int, float, bool or None; numbers by value).\n"
    "Each dict also has the memory's `metadata`.\n\n"
    "`reranker`, a callable (question, texts) -> one number per text, re-orders the best 20\n"
    "results by its scores, highest first (the rest stay below them in their order), before\n"
    "the list is cut to `limit`; each result it scored has the key `reranked`, its score.\n"
    "Without it, the Runtime's reranker, if it was opened with one, re-orders them.";
constexpr std::array<const char*, 13> kSearchNames = {"text",   "limit",        "source",
                                                      "tier",   "min_salience", "include_forgotten",
                                                      "include_overridden", "distinct", "since", "until",
                                                      "source_weights", "metadata", "reranker"};
constinit std::array<PyObject*, 13> g_search_interned{};
constexpr std::size_t kSearchReranker = 12;
constexpr Parameters kSearchParameters{"Runtime", "search", kSearchNames, 1, g_search_interned, 1};

constexpr char kReplayToDoc[] =
    "replay_to($self, timestamp)\n--\n\nMove the replay clock of a Runtime opened with replay_at to an RFC3339 "
    "timestamp.\n\nLater records (without a timestamp of their own) and sweeps happen as of that instant.";
constexpr std::array<const char*, 1> kReplayToNames = {"timestamp"};
constinit std::array<PyObject*, 1> g_replay_to_interned{};
constexpr Parameters kReplayToParameters{"Runtime", "replay_to", kReplayToNames, 1, g_replay_to_interned};

constexpr char kRescoreDoc[] =
    "rescore($self, *, include_forgotten=True)\n--\n\n"
    "Re-evaluate every memory under this Runtime's policy, forgotten ones included, then sweep.\n\n"
    "A sweep rescores live memories only, so a memory once forgotten stays forgotten whatever\n"
    "policy the file is opened with later. This first scores each forgotten memory as of now\n"
    "and brings back those the policy keeps (in short transactions), then runs a sweep, which\n"
    "appends a snapshot. Returns the sweep's dict plus \"revived\": how many came back.\n"
    "With include_forgotten=False it is a sweep.";
constexpr std::array<const char*, 1> kRescoreNames = {"include_forgotten"};
constinit std::array<PyObject*, 1> g_rescore_interned{};
constexpr Parameters kRescoreParameters{"Runtime", "rescore", kRescoreNames, 0, g_rescore_interned, 0};

constexpr char kReindexDoc[] =
    "reindex($self)\n--\n\nRebuild the full-text search index from the events. Returns how many it holds.";

constexpr char kEmbedMissingDoc[] =
    "embed_missing($self, *, batch_size=64, limit=None)\n--\n\n"
    "Embed the events that have no vector yet, oldest first, `batch_size` texts per call of\n"
    "the embedder and per transaction, at most `limit` of them. Returns how many were embedded.";
constexpr std::array<const char*, 2> kEmbedMissingNames = {"batch_size", "limit"};
constinit std::array<PyObject*, 2> g_embed_missing_interned{};
constexpr Parameters kEmbedMissingParameters{"Runtime", "embed_missing", kEmbedMissingNames, 0,
                                             g_embed_missing_interned, 0};

constexpr char kEmbeddingStatusDoc[] =
    "embedding_status($self)\n--\n\n"
    "The vectors of the file: {\"model\": name or None, \"dimension\": int or None, \"embedded\":\n"
    "events with a vector, \"events\": all events, \"embedder\": this Runtime's model name or None}.";

constexpr char kDropVectorsDoc[] =
    "drop_vectors($self)\n--\n\n"
    "Drop every stored vector and the recorded model (before embedding anew with another\n"
    "model). Returns how many were dropped. Searches rank by words until vectors are back.";

constexpr std::array<const Parameters*, 8> kAllParameters = {
    &kNewParameters,    &kRecordParameters,   &kQueryParameters,       &kGetSnapshotsParameters,
    &kSearchParameters, &kReplayToParameters, &kEmbedMissingParameters, &kRescoreParameters};

constexpr bool fits_binder(const Parameters& parameters) {
    return parameters.names.size() <= kMaxParameters && parameters.interned.size() == parameters.names.size() &&
           parameters.required <= parameters.positional_count();
}
static_assert(fits_binder(kNewParameters) && fits_binder(kRecordParameters) && fits_binder(kQueryParameters) &&
              fits_binder(kGetSnapshotsParameters) && fits_binder(kSearchParameters) &&
              fits_binder(kReplayToParameters) && fits_binder(kEmbedMissingParameters) &&
              fits_binder(kRescoreParameters));
static_assert([] {
    for (const Parameters* parameters : interface::kParameters) {
        if (!fits_binder(*parameters)) return false;
    }
    return true;
}());

constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the store. Waits for calls in progress on other threads; any call afterwards\n"
    "raises RuntimeError. Closing twice is harmless.";
constexpr char kEnterDoc[] = "__enter__($self)\n--\n\nReturn the Runtime itself, for `with Runtime(path) as rt:`.";
constexpr char kExitDoc[] = "__exit__($self, *exc_info)\n--\n\nClose the Runtime at the end of a `with` block.";
constexpr char kClosedMessage[] = "this Runtime is closed; open a new Runtime to use the store again";

constexpr std::uint64_t kDefaultQueryLimit = 20;
constexpr std::uint64_t kDefaultSnapshotLimit = 100;
constexpr std::uint64_t kDefaultSearchLimit = 10;
constexpr std::uint64_t kDefaultEmbedBatch = 64;

// ---------------------------------------------------------------------------
// The instance: the object header, the store (constructed in place once the
// object is allocated), and the number of calls currently using it.

struct RuntimeObject {
    PyObject_HEAD
    alignas(StoreOwner) std::byte owner_bytes[sizeof(StoreOwner)];
    std::size_t borrows;
    bool closed;  // the store has been destroyed; set and read with the interpreter lock held
    // Search by meaning: the callable and the model name (a str), both null
    // without an embedder. Strong references, visited by the collector.
    PyObject* embedder;
    PyObject* embedder_name;
    // The caller's reranker, or null. A strong reference, visited too.
    PyObject* reranker;
    // With an embedder that recording does not wait for, what was left
    // without a vector (constructed in place; trivially destroyed).
    bool embeds_later;
    alignas(vector_backlog::Backlog) std::byte backlog_bytes[sizeof(vector_backlog::Backlog)];

    StoreOwner& owner() noexcept { return *std::launder(reinterpret_cast<StoreOwner*>(owner_bytes)); }
    Store& store() noexcept { return *owner(); }
    vector_backlog::Backlog& backlog() noexcept {
        return *std::launder(reinterpret_cast<vector_backlog::Backlog*>(backlog_bytes));
    }
};
static_assert(std::is_trivially_destructible_v<vector_backlog::Backlog>);

RuntimeObject& as_runtime(PyObject* object) noexcept { return *reinterpret_cast<RuntimeObject*>(object); }

// Shared access to a Runtime for the length of one call. No call ever needs
// exclusive access, so a call in progress never blocks another; the counter
// only records how many are running.
class SharedAccess {
public:
    explicit SharedAccess(PyObject* self) noexcept : object_(as_runtime(self)) {
        ++object_.borrows;
        if (t_depth < t_active.size()) t_active[t_depth] = &object_;
        ++t_depth;
    }
    ~SharedAccess() {
        --t_depth;
        --object_.borrows;
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

    [[nodiscard]] const Store& store() const noexcept { return object_.store(); }
    [[nodiscard]] bool closed() const noexcept { return object_.closed; }
    [[nodiscard]] const RuntimeObject& object() const noexcept { return object_; }
    // For the state a call may change besides the store (the backlog).
    [[nodiscard]] RuntimeObject& runtime() const noexcept { return object_; }

    // Whether this thread is inside a call on `object` (user code run during
    // a call, such as an iterable of events, might close the Runtime).
    [[nodiscard]] static bool inside_call_on(const RuntimeObject& object) noexcept {
        const std::size_t known = t_depth < t_active.size() ? t_depth : t_active.size();
        for (std::size_t i = 0; i < known; ++i) {
            if (t_active[i] == &object) return true;
        }
        return false;
    }

private:
    static constexpr std::size_t kTrackedDepth = 8;
    static thread_local inline std::array<const RuntimeObject*, kTrackedDepth> t_active{};
    static thread_local inline std::size_t t_depth = 0;

    RuntimeObject& object_;
};

// ---------------------------------------------------------------------------
// The interpreter lock around store calls.
//
// Lock order: a thread lets go of the interpreter lock before it waits for
// the store's mutex (or for SQLite's file locks, or for another sweep), and
// takes the interpreter lock back only after letting go of the mutex, with
// one exception: the sweep's result is built inside the sweep, mutex held
// (InterpreterHeld). That cannot deadlock, because no thread ever waits for
// the mutex while holding the interpreter lock.

thread_local PyThreadState* t_released_state = nullptr;

void release_interpreter() noexcept { t_released_state = PyEval_SaveThread(); }

void reacquire_interpreter() noexcept { PyEval_RestoreThread(std::exchange(t_released_state, nullptr)); }

constexpr CallerLock kInterpreterLock{release_interpreter, reacquire_interpreter};

// The interpreter lock, taken back for a while inside a store call.
class InterpreterHeld {
public:
    InterpreterHeld() noexcept { reacquire_interpreter(); }
    ~InterpreterHeld() { release_interpreter(); }
    InterpreterHeld(const InterpreterHeld&) = delete;
    InterpreterHeld& operator=(const InterpreterHeld&) = delete;
};

[[nodiscard]] quenlith_types::Failure<CallError> closed_error() { return runtime_error(kClosedMessage, Cause::Closed); }

// ---------------------------------------------------------------------------
// Results as Python values.

[[nodiscard]] PyRef memory_dict(const ScoredMemory& memory) {
    PyRef dict = steal(PyDict_New());
    return fill_query_keys(dict, memory) ? std::move(dict) : PyRef();
}

// A memory a search result corrects: a query dict with its kind and importance.
[[nodiscard]] PyRef corrected_dict(const ScoredMemory& memory) {
    PyRef dict = steal(PyDict_New());
    const bool complete = fill_query_keys(dict, memory) &&
                          set_item(dict, "kind", new_text(quenlith_types::to_text(memory.event.kind))) &&
                          set_item(dict, "importance", new_text(quenlith_types::to_text(memory.event.importance)));
    return complete ? std::move(dict) : PyRef();
}

// A query dict plus what a search adds.
[[nodiscard]] PyRef search_hit_dict(const SearchHit& hit) {
    PyRef dict = steal(PyDict_New());
    const ScoredMemory& memory = hit.memory;
    const bool complete = fill_query_keys(dict, memory) &&
                          set_item(dict, "kind", new_text(quenlith_types::to_text(memory.event.kind))) &&
                          set_item(dict, "importance", new_text(quenlith_types::to_text(memory.event.importance))) &&
                          set_item(dict, "overridden_by", new_list(hit.overridden_by, id_text)) &&
                          set_item(dict, "relevance", new_float(hit.relevance)) &&
                          set_item(dict, "score", new_float(hit.score)) &&
                          set_item(dict, "similarity", hit.similarity ? new_float(*hit.similarity) : borrow(Py_None)) &&
                          set_item(dict, "ranking", new_text(quenlith_types::to_text(hit.ranking))) &&
                          set_item(dict, "corrects", new_list(hit.corrects, corrected_dict)) &&
                          set_item(dict, "metadata", metadata_object(memory.event.metadata)) &&
                          (!hit.reranked || set_item(dict, "reranked", new_float(*hit.reranked)));
    return complete ? std::move(dict) : PyRef();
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

// ---------------------------------------------------------------------------
// query and count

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

[[nodiscard]] CallResult<PyRef> query(const Store& store, const Arguments& args) {
    CallResult<MemoryQuery> filter = memory_query(args);
    if (!filter) return fail(std::move(filter).error());
    if (interface::has_filters(args)) return interface::list_filtered(store, std::move(filter).value(), args, false);
    const auto memories = store.query(*filter);
    if (!memories) return store_failed(memories);
    return built(new_list(memories.value(), memory_dict));
}

[[nodiscard]] CallResult<PyRef> query_page(const Store& store, const Arguments& args) {
    CallResult<MemoryQuery> filter = memory_query(args);
    if (!filter) return fail(std::move(filter).error());
    return interface::list_filtered(store, std::move(filter).value(), args, true);
}

[[nodiscard]] CallResult<PyRef> count(const Store& store) {
    const auto total = store.count();
    if (!total) return store_failed(total);
    return built(new_unsigned(total.value()));
}

// ---------------------------------------------------------------------------
// search

// {source: weight}: each source a str, each weight a positive finite number.
[[nodiscard]] CallResult<std::vector<std::pair<std::string, double>>> source_weights_argument(
    const Argument& argument) {
    if (!PyDict_Check(argument.value)) {
        PyErr_Format(PyExc_TypeError, "argument 'source_weights': expected a dict of source to weight, found '%s'",
                     Py_TYPE(argument.value)->tp_name);
        return python_error_set();
    }
    std::vector<std::pair<std::string, double>> weights;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(argument.value, &position, &key, &value)) {
        CallResult<std::string_view> source = text_argument(Argument{"source_weights", key});
        if (!source) return fail(std::move(source).error());
        CallResult<double> weight = float_argument(Argument{"source_weights", value});
        if (!weight) return fail(std::move(weight).error());
        if (!std::isfinite(*weight) || !(*weight > 0.0)) {
            return runtime_error("the weight of source '" + std::string(*source) +
                                 "' must be a positive finite number");
        }
        weights.emplace_back(std::string(*source), *weight);
    }
    return weights;
}

// Arguments in parameter order; the first that fails to convert stops the
// call, and the tier is parsed only once every argument has converted.
[[nodiscard]] CallResult<SearchQuery> search_query(const Arguments& args) {
    SearchQuery converted;
    CallResult<std::string_view> text = text_argument(args[0]);
    if (!text) return fail(std::move(text).error());
    converted.text = std::string(*text);
    converted.limit = kDefaultSearchLimit;
    converted.include_forgotten = true;  // recall reaches the whole history unless asked otherwise
    if (args[1].passed()) {
        CallResult<std::uint64_t> limit = unsigned_argument(args[1]);
        if (!limit) return fail(std::move(limit).error());
        converted.limit = *limit;
    }
    CallResult<std::optional<std::string_view>> source = optional_text_argument(args[2]);
    if (!source) return fail(std::move(source).error());
    if (*source) converted.source = std::string(**source);
    CallResult<std::optional<std::string_view>> tier = optional_text_argument(args[3]);
    if (!tier) return fail(std::move(tier).error());
    if (args[4].given()) {
        CallResult<double> min_salience = float_argument(args[4]);
        if (!min_salience) return fail(std::move(min_salience).error());
        converted.min_salience = *min_salience;
    }
    constexpr std::array<std::pair<std::size_t, bool SearchQuery::*>, 3> kFlags = {
        {{5, &SearchQuery::include_forgotten}, {6, &SearchQuery::include_overridden}, {7, &SearchQuery::distinct}}};
    for (const auto& [index, member] : kFlags) {
        if (!args[index].passed()) continue;
        CallResult<bool> flag = bool_argument(args[index]);
        if (!flag) return fail(std::move(flag).error());
        converted.*member = *flag;
    }
    for (std::size_t i = 8; i <= 9; ++i) {
        CallResult<std::optional<std::string>> instant = interface::stored_time_argument(args[i]);
        if (!instant) return fail(std::move(instant).error());
        (i == 8 ? converted.since : converted.until) = std::move(instant).value();
    }
    if (args[10].given()) {
        CallResult<std::vector<std::pair<std::string, double>>> weights = source_weights_argument(args[10]);
        if (!weights) return fail(std::move(weights).error());
        converted.source_weights = std::move(weights).value();
    }
    CallResult<std::vector<quenlith_types::MetadataMatch>> metadata = metadata_filter_argument(args[11]);
    if (!metadata) return fail(std::move(metadata).error());
    converted.metadata = std::move(metadata).value();
    if (*tier) {
        auto parsed = quenlith_types::parse_memory_tier(**tier);
        if (!parsed) return runtime_error(parsed.error());
        converted.tier = *parsed;
    }
    return converted;
}

// The reranker's scores of `texts`: one finite number each.
[[nodiscard]] CallResult<std::vector<double>> rerank_scores(PyObject* reranker, std::string_view question,
                                                          const std::vector<SearchHit>& hits, std::size_t count) {
    PyRef text = new_text(question);
    PyRef texts = steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!text || !texts) return python_error_set();
    for (std::size_t i = 0; i < count; ++i) {
        PyRef content = new_text(hits[i].memory.event.content);
        if (!content) return python_error_set();
        PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), content.release());
    }
    PyRef result = steal(PyObject_CallFunctionObjArgs(reranker, text.get(), texts.get(), nullptr));
    if (!result) return python_error_set();
    PyRef items = steal(PySequence_Fast(result.get(), "the reranker must return a sequence of numbers, one per text"));
    if (!items) return python_error_set();
    const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()));
    if (size != count) {
        PyErr_Format(PyExc_ValueError, "the reranker returned %zu scores for %zu texts", size, count);
        return python_error_set();
    }
    std::vector<double> scores(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_ITEMS(items.get())[i];
        const double value = PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return python_error_set();
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "the reranker's score %zu is a '%s', not a number", i,
                         Py_TYPE(item)->tp_name);
            return python_error_set();
        }
        if (!std::isfinite(value)) {
            PyErr_Format(PyExc_ValueError, "the reranker's score %zu is %R, not a finite number", i, item);
            return python_error_set();
        }
        scores[i] = value;
    }
    return scores;
}

// Embeds first what recording left without a vector (vector_backlog.hpp).
[[nodiscard]] CallResult<void> catch_up(const Store& store, const Embedder& embedder) {
    if (embedder.backlog == nullptr || !embedder.backlog->pending()) return {};
    CallResult<vector_backlog::Filled> filled = fill_missing(embedder, [&](const vector_backlog::EmbedBatch& batch) {
        return embedder.backlog->catch_up(store, embedder.name, batch);
    });
    if (!filled) return fail(std::move(filled).error());
    return {};
}

[[nodiscard]] CallResult<PyRef> search(const Store& store, const Embedder* embedder, PyObject* reranker,
                                       const Arguments& args) {
    CallResult<SearchQuery> query = search_query(args);
    if (!query) return fail(std::move(query).error());
    namespace pipeline = quenlith_core::search_pipeline;
    const std::uint64_t limit = query->limit;
    if (reranker != nullptr && limit <= quenlith_core::limits::kMaxLimit) {
        query->limit = pipeline::rerank_candidates(limit);
    }
    const pipeline::PreparedSearch prepared = pipeline::prepare(*query, store.now());
    // The question's vector is of the words left once its time is read out.
    const std::string_view text = prepared.query.text;
    std::optional<std::vector<float>> vector;
    if (embedder != nullptr && pipeline::has_words(text)) {
        if (CallResult<void> caught = catch_up(store, *embedder); !caught) return fail(std::move(caught).error());
        CallResult<std::vector<float>> embedded = embed_question(*embedder, text);
        if (!embedded) return fail(std::move(embedded).error());
        vector = std::move(embedded).value();
    }
    const quenlith_core::store::Embedding question{embedder != nullptr ? std::string_view(embedder->name) : "",
                                                   vector ? std::span<const float>(*vector) : std::span<const float>()};
    auto hits = pipeline::run(store, prepared, vector ? &question : nullptr);
    if (!hits) return store_failed(hits);
    if (reranker != nullptr) {
        const std::size_t count = pipeline::reranked_count(hits->size());
        std::vector<double> scores;
        if (count > 0) {
            CallResult<std::vector<double>> scored = rerank_scores(reranker, query->text, hits.value(), count);
            if (!scored) return fail(std::move(scored).error());
            scores = std::move(scored).value();
        }
        pipeline::rerank(hits.value(), scores, limit);
    }
    return built(new_list(hits.value(), search_hit_dict));
}

// ---------------------------------------------------------------------------
// embedding what has no vector, and the state of the vectors

[[nodiscard]] CallResult<PyRef> embed_missing(const Store& store, const Embedder* embedder, const Arguments& args) {
    std::uint64_t batch_size = kDefaultEmbedBatch;
    if (args[0].passed()) {
        CallResult<std::uint64_t> converted = unsigned_argument(args[0]);
        if (!converted) return fail(std::move(converted).error());
        if (*converted == 0) return runtime_error("batch_size must be at least 1");
        batch_size = *converted;
    }
    std::optional<std::uint64_t> limit;
    if (args[1].given()) {
        CallResult<std::uint64_t> converted = unsigned_argument(args[1]);
        if (!converted) return fail(std::move(converted).error());
        limit = *converted;
    }
    if (embedder == nullptr) {
        return runtime_error(
            "embed_missing needs a Runtime opened with an embedder (embedder=\"default\" or a callable)",
            Cause::NotSupported);
    }
    CallResult<vector_backlog::Filled> filled =
        fill_missing(*embedder, [&](const vector_backlog::EmbedBatch& batch) {
            return vector_backlog::fill(store, embedder->name, batch_size, limit, std::nullopt, batch);
        });
    if (!filled) return fail(std::move(filled).error());
    const std::uint64_t embedded = filled->embedded;
    return built(new_unsigned(embedded));
}

[[nodiscard]] CallResult<PyRef> embedding_status(const Store& store, const Embedder* embedder) {
    const auto model = store.embedding_model();
    if (!model) return store_failed(model);
    const auto embedded = store.vector_count();
    if (!embedded) return store_failed(embedded);
    const auto events = store.count();
    if (!events) return store_failed(events);
    PyRef dict = steal(PyDict_New());
    const auto& recorded = model.value();
    const bool complete =
        dict && set_item(dict, "model", recorded ? new_text(recorded->name) : borrow(Py_None)) &&
        set_item(dict, "dimension", recorded ? new_unsigned(recorded->dimension) : borrow(Py_None)) &&
        set_item(dict, "embedded", new_unsigned(embedded.value())) &&
        set_item(dict, "events", new_unsigned(events.value())) &&
        set_item(dict, "embedder", embedder ? new_text(embedder->name) : borrow(Py_None));
    return built(complete ? std::move(dict) : PyRef());
}

[[nodiscard]] CallResult<PyRef> drop_vectors(const Store& store) {
    const auto dropped = store.drop_vectors();
    if (!dropped) return store_failed(dropped);
    return built(new_unsigned(dropped.value()));
}

[[nodiscard]] CallResult<quenlith_types::UtcDateTime> timestamp_argument(const Argument& argument,
                                                                         std::string_view what) {
    CallResult<std::string_view> text = text_argument(argument);
    if (!text) return fail(std::move(text).error());
    auto instant = quenlith_types::parse_rfc3339(*text, quenlith_types::YearForm::FourDigits);
    if (!instant) return runtime_error("invalid " + std::string(what) + " (expected RFC3339): " + instant.error());
    return *instant;
}

[[nodiscard]] CallResult<PyRef> replay_to(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::UtcDateTime> instant = timestamp_argument(args[0], "timestamp");
    if (!instant) return fail(std::move(instant).error());
    if (!store.replaying()) return runtime_error("replay_to needs a Runtime opened with replay_at", Cause::NotSupported);
    store.replay_to(*instant);
    return borrow(Py_None);
}

[[nodiscard]] CallResult<PyRef> reindex(const Store& store) {
    const auto indexed = store.reindex();
    if (!indexed) return store_failed(indexed);
    return built(new_unsigned(indexed.value()));
}

// ---------------------------------------------------------------------------
// sweep, inspect and the statistics

[[nodiscard]] PyRef sweep_dict(const quenlith_core::store::SweepResult& result) {
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "total_processed", new_unsigned(result.total_processed)) &&
                          set_item(dict, "promoted", new_unsigned(result.promoted)) &&
                          set_item(dict, "demoted", new_unsigned(result.demoted)) &&
                          set_item(dict, "forgotten", new_unsigned(result.forgotten));
    return complete ? std::move(dict) : PyRef();
}

// `pause`, when given, is called without arguments where the sweep lets
// other clients act between its read and its writes (Store::sweep); an
// exception it raises stops the sweep and goes on to the caller.
[[nodiscard]] CallResult<PyRef> sweep_with(const Store& store, PyObject* pause) {
    // The dict is built before the sweep commits: a MemoryError while
    // building it rolls the sweep back instead of hiding a stored one.
    PyRef dict;
    std::function<bool()> pausing;
    if (pause != nullptr) {
        pausing = [pause] {
            const InterpreterHeld held;
            return static_cast<bool>(steal(PyObject_CallObject(pause, nullptr)));
        };
    }
    const auto swept = store.sweep(
        [&](const quenlith_core::store::SweepResult& result) {
            const InterpreterHeld held;
            dict = sweep_dict(result);
            return static_cast<bool>(dict);
        },
        pausing);
    if (!swept) return PyErr_Occurred() ? python_error_set() : store_failed(swept);
    return dict;
}

[[nodiscard]] CallResult<PyRef> sweep(const Store& store) { return sweep_with(store, nullptr); }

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
    const bool complete = dict && set_item(dict, "revived", new_unsigned(rescored->revived));
    return built(complete ? std::move(dict) : PyRef());
}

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

[[nodiscard]] CallResult<PyRef> get_salience_distribution(const Store& store) {
    const auto values = store.get_salience_distribution();
    if (!values) return store_failed(values);
    return built(new_list(values.value(), new_float));
}

// ---------------------------------------------------------------------------
// Method wrappers: the interpreter's calling conventions around the bodies.

using VectorBody = CallResult<PyRef> (*)(const Store&, const Arguments&);
using PlainBody = CallResult<PyRef> (*)(const Store&);

template <const Parameters& Described, VectorBody Body>
PyObject* vector_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(Described, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        return Body(access.store(), *bound);
    });
}

// The Runtime's embedder for one call, or nothing.
[[nodiscard]] CallResult<std::optional<Embedder>> embedder_of(RuntimeObject& runtime) {
    if (runtime.embedder == nullptr) return std::optional<Embedder>();
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(runtime.embedder_name, &size);
    if (name == nullptr) return python_error_set();
    return std::optional<Embedder>(Embedder{borrow(runtime.embedder), std::string(name, static_cast<std::size_t>(size)),
                                            runtime.embeds_later ? &runtime.backlog() : nullptr});
}

using EmbeddingBody = CallResult<PyRef> (*)(const Store&, const Embedder*, const Arguments&);
using PlainEmbeddingBody = CallResult<PyRef> (*)(const Store&, const Embedder*);

template <const Parameters& Described, EmbeddingBody Body>
PyObject* embedding_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(Described, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        CallResult<std::optional<Embedder>> embedder = embedder_of(access.runtime());
        if (!embedder) return fail(std::move(embedder).error());
        return Body(access.store(), *embedder ? &**embedder : nullptr, *bound);
    });
}

// A reranker given to the constructor or to search: a callable, or nothing for None.
[[nodiscard]] CallResult<PyRef> reranker_argument(const Argument& argument) {
    if (!argument.given()) return PyRef();
    if (PyCallable_Check(argument.value) == 0) {
        PyErr_Format(PyExc_TypeError, "argument 'reranker': expected a callable (question, texts), found '%s'",
                     Py_TYPE(argument.value)->tp_name);
        return python_error_set();
    }
    return borrow(argument.value);
}

// search: the embedder, and the reranker of the call or else the Runtime's.
PyObject* search_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(kSearchParameters, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        CallResult<PyRef> given = reranker_argument((*bound)[kSearchReranker]);
        if (!given) return fail(std::move(given).error());
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        CallResult<std::optional<Embedder>> embedder = embedder_of(access.runtime());
        if (!embedder) return fail(std::move(embedder).error());
        // A strong reference: the reranker runs Python code, which may close the Runtime.
        PyRef reranker = *given ? std::move(given).value()
                                : (access.object().reranker ? borrow(access.object().reranker) : PyRef());
        return search(access.store(), *embedder ? &**embedder : nullptr, reranker.get(), *bound);
    });
}

template <PlainEmbeddingBody Body>
PyObject* plain_embedding_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        CallResult<std::optional<Embedder>> embedder = embedder_of(access.runtime());
        if (!embedder) return fail(std::move(embedder).error());
        return Body(access.store(), *embedder ? &**embedder : nullptr);
    });
}

template <PlainBody Body>
PyObject* plain_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        return Body(access.store());
    });
}

// ---------------------------------------------------------------------------
// close and the context manager

// Destroys the store once no call is using it. New calls are refused from
// the moment the object is marked closed; calls already inside the store
// (which run without the interpreter lock) are waited for, so the store is
// never destroyed under one of them.
[[nodiscard]] CallResult<PyRef> close_runtime(PyObject* self) {
    RuntimeObject& runtime = as_runtime(self);
    if (runtime.closed) return borrow(Py_None);
    if (SharedAccess::inside_call_on(runtime)) {
        return runtime_error("close() was called from inside another call on the same Runtime", Cause::NotSupported);
    }
    runtime.closed = true;
    while (runtime.borrows > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    runtime.owner().~StoreOwner();
    return borrow(Py_None);
}

PyObject* close_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&] { return close_runtime(self); });
}

PyObject* enter_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        if (as_runtime(self).closed) return closed_error();
        return borrow(self);
    });
}

// Not part of the interface: a sweep that calls `pause` between its read
// and its writes, for tests that act there as another client.
PyObject* sweep_pausing_method(PyObject* self, PyObject* pause) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        return sweep_with(access.store(), pause);
    });
}

// The exception, if any, goes on: the Runtime is closed and nothing is suppressed.
PyObject* exit_method(PyObject* self, PyObject* /*args*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<PyRef> closed = close_runtime(self);
        if (!closed) return closed;
        return borrow(Py_False);
    });
}

// PyMethodDef stores every function as PyCFunction; going through a pointer
// to a function without parameters keeps the cast free of warnings.
template <class Function>
PyCFunction as_method(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_methods[] = {
    {"record", as_method(&embedding_method<kRecordParameters, record>), METH_FASTCALL | METH_KEYWORDS, kRecordDoc},
    {"query", as_method(&vector_method<kQueryParameters, query>), METH_FASTCALL | METH_KEYWORDS, kQueryDoc},
    {"sweep", as_method(&plain_method<sweep>), METH_NOARGS, kSweepDoc},
    {"count", as_method(&plain_method<count>), METH_NOARGS, kCountDoc},
    {"inspect", as_method(&plain_method<inspect>), METH_NOARGS, kInspectDoc},
    {"get_snapshots", as_method(&vector_method<kGetSnapshotsParameters, get_snapshots>),
     METH_FASTCALL | METH_KEYWORDS, kGetSnapshotsDoc},
    {"get_salience_distribution", as_method(&plain_method<get_salience_distribution>), METH_NOARGS,
     kGetSalienceDistributionDoc},
    {"search", as_method(&search_method), METH_FASTCALL | METH_KEYWORDS, kSearchDoc},
    {"reindex", as_method(&plain_method<reindex>), METH_NOARGS, kReindexDoc},
    {"rescore", as_method(&vector_method<kRescoreParameters, rescore>), METH_FASTCALL | METH_KEYWORDS, kRescoreDoc},
    {"replay_to", as_method(&vector_method<kReplayToParameters, replay_to>), METH_FASTCALL | METH_KEYWORDS,
     kReplayToDoc},
    {"record_many", as_method(&embedding_method<interface::kRecordManyParameters, interface::record_many>),
     METH_FASTCALL | METH_KEYWORDS, interface::kRecordManyDoc},
    {"get", as_method(&vector_method<interface::kGetParameters, interface::get>), METH_FASTCALL | METH_KEYWORDS,
     interface::kGetDoc},
    {"lineage", as_method(&vector_method<interface::kLineageParameters, interface::lineage>),
     METH_FASTCALL | METH_KEYWORDS, interface::kLineageDoc},
    {"pin", as_method(&vector_method<interface::kPinParameters, interface::pin>), METH_FASTCALL | METH_KEYWORDS,
     interface::kPinDoc},
    {"unpin", as_method(&vector_method<interface::kUnpinParameters, interface::unpin>),
     METH_FASTCALL | METH_KEYWORDS, interface::kUnpinDoc},
    {"query_page", as_method(&vector_method<interface::kQueryPageParameters, query_page>),
     METH_FASTCALL | METH_KEYWORDS, interface::kQueryPageDoc},
    {"restore", as_method(&vector_method<interface::kRestoreParameters, interface::restore>),
     METH_FASTCALL | METH_KEYWORDS, interface::kRestoreDoc},
    {"recorded_policy", as_method(&plain_method<interface::recorded_policy>), METH_NOARGS,
     interface::kRecordedPolicyDoc},
    {"read_all", as_method(&plain_method<interface::read_all>), METH_NOARGS, interface::kReadAllDoc},
    {"embed_missing", as_method(&embedding_method<kEmbedMissingParameters, embed_missing>),
     METH_FASTCALL | METH_KEYWORDS, kEmbedMissingDoc},
    {"embedding_status", as_method(&plain_embedding_method<embedding_status>), METH_NOARGS, kEmbeddingStatusDoc},
    {"drop_vectors", as_method(&plain_method<drop_vectors>), METH_NOARGS, kDropVectorsDoc},
    {"delete", as_method(&vector_method<interface::kDeleteParameters, interface::delete_one>),
     METH_FASTCALL | METH_KEYWORDS, interface::kDeleteDoc},
    {"delete_many", as_method(&vector_method<interface::kDeleteManyParameters, interface::delete_many>),
     METH_FASTCALL | METH_KEYWORDS, interface::kDeleteManyDoc},
    {"redact", as_method(&vector_method<interface::kRedactParameters, interface::redact>),
     METH_FASTCALL | METH_KEYWORDS, interface::kRedactDoc},
    {"purge", as_method(&vector_method<interface::kPurgeParameters, interface::purge>),
     METH_FASTCALL | METH_KEYWORDS, interface::kPurgeDoc},
    // The store at a glance (glance.hpp).
    {"live_saliences", as_method(&vector_method<glance::kLiveSaliencesParameters, glance::live_saliences>),
     METH_FASTCALL | METH_KEYWORDS, glance::kLiveSaliencesDoc},
    {"sources", as_method(&vector_method<glance::kSourcesParameters, glance::sources>), METH_FASTCALL | METH_KEYWORDS,
     glance::kSourcesDoc},
    {"count_copies", as_method(&vector_method<glance::kCountCopiesParameters, glance::count_copies>),
     METH_FASTCALL | METH_KEYWORDS, glance::kCountCopiesDoc},
    {"_sweep_pausing", as_method(&sweep_pausing_method), METH_O, nullptr},
    {"close", as_method(&close_method), METH_NOARGS, kCloseDoc},
    {"__enter__", as_method(&enter_method), METH_NOARGS, kEnterDoc},
    {"__exit__", as_method(&exit_method), METH_VARARGS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Construction and deallocation

[[nodiscard]] CallResult<RuntimePolicy> resolve_policy(const Argument& name_argument) {
    if (!name_argument.given()) return RuntimePolicy::balanced();
    CallResult<std::string_view> name = text_argument(name_argument);
    if (!name) return fail(std::move(name).error());
    std::optional<RuntimePolicy> policy = RuntimePolicy::from_name(*name);
    if (!policy) {
        return runtime_error("unknown policy: '" + std::string(*name) +
                             "'. Expected: balanced, coding, knowledge, assistant");
    }
    return *policy;
}

// The preset's own name, whichever of its names the caller used.
[[nodiscard]] std::string_view policy_name(const RuntimePolicy& policy) {
    return quenlith_core::policy::preset_name(policy).value_or(quenlith_core::policy::kPresets[0].name);
}

// Moves an open store into a newly allocated object. If the allocation
// fails, the store is closed by its owner as the caller unwinds.
// The callers' own functions given to the constructor besides the store.
struct Callables {
    std::optional<Embedder> embedder;
    bool embed_on_record = true;
    PyRef reranker;
};

[[nodiscard]] CallResult<PyRef> adopt_store(PyTypeObject* type, StoreOwner& store, const Callables& callables) {
    const Embedder* embedder = callables.embedder ? &*callables.embedder : nullptr;
    PyRef name = embedder ? new_text(embedder->name) : PyRef();
    if (embedder && !name) return python_error_set();
    PyRef object = steal(type->tp_alloc(type, 0));
    if (!object) return python_error_set();
    RuntimeObject& runtime = as_runtime(object.get());
    new (runtime.owner_bytes) StoreOwner(std::move(store));
    runtime.borrows = 0;
    runtime.closed = false;
    runtime.embedder = embedder ? Py_NewRef(embedder->callable.get()) : nullptr;
    runtime.embedder_name = name.release();
    runtime.reranker = callables.reranker ? Py_NewRef(callables.reranker.get()) : nullptr;
    runtime.embeds_later = embedder != nullptr && !callables.embed_on_record;
    new (runtime.backlog_bytes) vector_backlog::Backlog();
    // Only the caller's functions can lead back to the Runtime; without
    // them the collector has nothing to look at.
    if (!embedder && !callables.reranker) PyObject_GC_UnTrack(object.get());
    return object;
}

// --- The embedder given to the constructor

// The name a caller's embedder stores its vectors under: its `name`
// attribute when that is a non-empty str, else its __qualname__ (a
// function's, or its class's for an instance).
[[nodiscard]] CallResult<std::string> embedder_name(PyObject* callable) {
    for (const char* attribute : {"name", "__qualname__"}) {
        PyRef value = steal(PyObject_GetAttrString(callable, attribute));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return python_error_set();
            PyErr_Clear();
            continue;
        }
        if (!PyUnicode_Check(value.get()) || PyUnicode_GetLength(value.get()) == 0) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (text == nullptr) return python_error_set();
        return std::string(text, static_cast<std::size_t>(size));
    }
    PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(callable)));
    if (!type_name) return python_error_set();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(type_name.get(), &size);
    if (text == nullptr) return python_error_set();
    return std::string(text, static_cast<std::size_t>(size));
}

// None: no embedder. "default": the model of the semantic extra, loaded by
// quenlith.semantic (an ImportError naming the extra when it is missing).
// A callable, or an object with embed_documents and embed_query: the
// caller's own.
[[nodiscard]] CallResult<std::optional<Embedder>> resolve_embedder(const Argument& argument) {
    if (!argument.given()) return std::optional<Embedder>();
    PyRef callable;
    if (PyUnicode_Check(argument.value)) {
        if (PyUnicode_CompareWithASCIIString(argument.value, "default") != 0) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'embedder': the only named embedder is \"default\"; pass a callable for "
                         "another, not %R",
                         argument.value);
            return python_error_set();
        }
        PyRef module = steal(PyImport_ImportModule("quenlith.semantic"));
        if (!module) return python_error_set();
        callable = steal(PyObject_CallMethod(module.get(), "default_embedder", nullptr));
        if (!callable) return python_error_set();
    } else if (PyCallable_Check(argument.value) || embeds_questions_apart(argument.value)) {
        callable = borrow(argument.value);
    } else {
        PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(argument.value)));
        if (type_name) {
            PyErr_Format(PyExc_TypeError,
                         "argument 'embedder': expected \"default\", a callable taking a list of str or an object "
                         "with embed_documents and embed_query, found '%U'",
                         type_name.get());
        }
        return python_error_set();
    }
    CallResult<std::string> name = embedder_name(callable.get());
    if (!name) return fail(std::move(name).error());
    return std::optional<Embedder>(Embedder{std::move(callable), std::move(name).value()});
}

// A file holding another model's vectors is refused, or with `reembed` has
// them dropped; their new vectors come from `embed_missing`.
[[nodiscard]] CallResult<void> check_embedding_model(const Store& store, const Embedder& embedder, bool reembed) {
    const auto recorded = store.embedding_model();
    if (!recorded) return store_failed(recorded);
    if (!recorded.value() || recorded.value()->name == embedder.name) return {};
    if (reembed) {
        const auto dropped = store.drop_vectors();
        if (!dropped) return store_failed(dropped);
        return {};
    }
    return runtime_error("this file's vectors were made by the model '" + recorded.value()->name +
                         "', not by this Runtime's embedder '" + embedder.name +
                         "'; pass reembed=True (or run `quenlith embed --all`) to replace them");
}

// Longer waits than this (about 24.8 days) are refused rather than wrapped.
constexpr std::uint64_t kMaxBusyTimeoutMs = 2147483647;

[[nodiscard]] CallResult<OpenOptions> open_options(const Argument& busy_timeout_ms, const Argument& replay_at) {
    OpenOptions options;
    options.caller_lock = kInterpreterLock;
    if (busy_timeout_ms.passed()) {
        CallResult<std::uint64_t> milliseconds = unsigned_argument(busy_timeout_ms);
        if (!milliseconds) return fail(std::move(milliseconds).error());
        if (*milliseconds > kMaxBusyTimeoutMs) {
            PyErr_SetString(PyExc_OverflowError, "busy_timeout_ms must be at most 2147483647");
            return python_error_set();
        }
        options.busy_timeout = std::chrono::milliseconds(*milliseconds);
    }
    if (replay_at.given()) {
        CallResult<quenlith_types::UtcDateTime> start = timestamp_argument(replay_at, "replay_at");
        if (!start) return fail(std::move(start).error());
        options.replay_start = *start;
    }
    return options;
}

// The policy is resolved before the file is touched, so a bad policy name
// leaves no database behind.
[[nodiscard]] CallResult<PyRef> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    CallResult<Arguments> bound = bind(kNewParameters, args, kwargs);
    if (!bound) return fail(std::move(bound).error());
    CallResult<std::string_view> path = text_argument((*bound)[0]);
    if (!path) return fail(std::move(path).error());
    CallResult<RuntimePolicy> policy = resolve_policy((*bound)[1]);
    if (!policy) return fail(std::move(policy).error());
    CallResult<OpenOptions> options = open_options((*bound)[2], (*bound)[3]);
    if (!options) return fail(std::move(options).error());
    bool reembed = false;
    Callables callables;
    for (auto [index, flag] : {std::pair{std::size_t{5}, &reembed}, std::pair{std::size_t{6}, &callables.embed_on_record},
                               std::pair{std::size_t{8}, &options->create}}) {
        if (!(*bound)[index].passed()) continue;
        CallResult<bool> given = bool_argument((*bound)[index]);
        if (!given) return fail(std::move(given).error());
        *flag = *given;
    }
    CallResult<PyRef> reranker = reranker_argument((*bound)[7]);
    if (!reranker) return fail(std::move(reranker).error());
    callables.reranker = std::move(reranker).value();
    CallResult<std::optional<Embedder>> embedder = resolve_embedder((*bound)[4]);
    if (!embedder) return fail(std::move(embedder).error());
    auto store = quenlith_open::open_store(*path, *policy, *options);
    if (!store) return store_failed(store);
    interface::note_policy(*store.value(), policy_name(*policy), (*bound)[1].given());
    if (*embedder) {
        if (auto checked = check_embedding_model(*store.value(), **embedder, reembed); !checked) {
            return fail(std::move(checked).error());
        }
    }
    callables.embedder = std::move(embedder).value();
    return adopt_store(type, store.value(), callables);
}

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return construct(type, args, kwargs); });
}

// Deallocation may run while another exception is propagating; that one is
// put back after the fault has been reported.
void report_unraisable_fault(PyObject* context, const char* description) noexcept {
    PyRef pending = steal(compat::take_raised_exception());
    raise_internal_fault(description);
    PyErr_WriteUnraisable(context);
    compat::restore_raised_exception(pending.release());
}

// Closing the store is not expected to throw (its destructor ignores a
// failed close); should that ever change, the fault is reported rather than
// allowed to reach the interpreter, and the memory is freed all the same.
// The embedder may hold the Runtime (a bound method of an object that keeps
// it), so the collector is told of the references a Runtime holds.
int runtime_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_runtime(self).embedder);
    Py_VISIT(as_runtime(self).embedder_name);
    Py_VISIT(as_runtime(self).reranker);
    return 0;
}

int runtime_clear(PyObject* self) noexcept {
    Py_CLEAR(as_runtime(self).embedder);
    Py_CLEAR(as_runtime(self).embedder_name);
    Py_CLEAR(as_runtime(self).reranker);
    return 0;
}

void runtime_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)runtime_clear(self);
    try {
        if (!as_runtime(self).closed) as_runtime(self).owner().~StoreOwner();
    } catch (const std::exception& fault) {
        report_unraisable_fault(reinterpret_cast<PyObject*>(type), fault.what());
    } catch (...) {
        report_unraisable_fault(reinterpret_cast<PyObject*>(type), "an unidentified fault while closing a Runtime");
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot g_runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRuntimeDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&runtime_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&runtime_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&runtime_clear)},
    {Py_tp_free, reinterpret_cast<void*>(&PyObject_GC_Del)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// No BASETYPE (not subclassable), GC for the embedder an instance may
// hold, no dict or weak-reference slots. The type is shared by the whole
// process, so it is also immutable. The class belongs to no importable
// module: the dotted name gives it __name__ "Runtime" and __module__
// "builtins" (a heap type named without a dot would have no __module__ at
// all, and creating it raises a DeprecationWarning).
PyType_Spec g_runtime_spec = {
    "builtins.Runtime",
    static_cast<int>(sizeof(RuntimeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_runtime_slots,
};

// ---------------------------------------------------------------------------
// The module
//
// The module is bound to the first interpreter that imports it, so one set of
// process-wide statics (the module, the type, that interpreter's id) is all
// the state there is. m_size 0 rather than -1 makes the interpreter call the
// init function again on a re-import, which is how a second interpreter gets
// its ImportError instead of a copy of the first one's module.

// The module's functions, which need no store (glance.hpp).
PyObject* policies_function(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
    return guarded([] { return glance::policies(); });
}

PyObject* events_to_index_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(glance::kEventsToIndexParameters, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        return glance::events_to_index(*bound);
    });
}

PyObject* recorded_policy_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(glance::kRecordedPolicyAtParameters, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        return glance::recorded_policy_at(*bound);
    });
}

PyMethodDef g_functions[] = {
    {"policies", as_method(&policies_function), METH_NOARGS, glance::kPoliciesDoc},
    {"events_to_index", as_method(&events_to_index_function), METH_FASTCALL | METH_KEYWORDS,
     glance::kEventsToIndexDoc},
    {"recorded_policy", as_method(&recorded_policy_function), METH_FASTCALL | METH_KEYWORDS,
     glance::kRecordedPolicyAtDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quenlith_runtime",
    "",
    0,
    g_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;
PyObject* g_runtime_type = nullptr;
std::optional<std::int64_t> g_interpreter_id;

// Adds `value` under `name` and lists the name in __all__ (created when missing).
[[nodiscard]] bool export_object(PyObject* module, const char* name, PyObject* value) {
    if (PyModule_AddObjectRef(module, name, value) < 0) return false;
    PyObject* namespace_dict = PyModule_GetDict(module);
    PyRef all_key = steal(PyUnicode_InternFromString("__all__"));
    if (!all_key) return false;
    PyRef all = borrow(PyDict_GetItemWithError(namespace_dict, all_key.get()));
    if (!all) {
        if (PyErr_Occurred()) return false;
        all = steal(PyList_New(0));
        if (!all || PyDict_SetItem(namespace_dict, all_key.get(), all.get()) < 0) return false;
    }
    PyRef exported = steal(PyUnicode_FromString(name));
    return exported && PyList_Append(all.get(), exported.get()) == 0;
}

// QuenlithError, one class per cause, and InternalFault, under their short names.
[[nodiscard]] bool export_error_classes(PyObject* module) {
    if (!make_error_classes() || internal_fault_class() == nullptr) return false;
    auto add = [&](const ErrorClass& spec, PyObject* value) {
        const std::string_view name(spec.name);
        return export_object(module, std::string(name.substr(name.rfind('.') + 1)).c_str(), value);
    };
    if (!add(kQuenlithError, error_classes().base)) return false;
    for (std::size_t i = 0; i < kCauseCount; ++i) {
        if (!add(kErrorClasses[i], error_classes().by_cause[i])) return false;
    }
    return add(kInternalFault, internal_fault_class());
}

[[nodiscard]] bool prepare_shared_objects() {
    for (const Parameters* parameters : kAllParameters) {
        if (!intern_parameter_names(*parameters)) return false;
    }
    for (const Parameters* parameters : interface::kParameters) {
        if (!intern_parameter_names(*parameters)) return false;
    }
    for (const Parameters* parameters : glance::kParameters) {
        if (!intern_parameter_names(*parameters)) return false;
    }
    if (g_runtime_type == nullptr) g_runtime_type = PyType_FromSpec(&g_runtime_spec);
    return g_runtime_type != nullptr;
}

[[nodiscard]] CallResult<PyRef> initialise_module() {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) return python_error_set();
    if (g_interpreter_id && *g_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "quenlith_runtime can be imported in one interpreter per process only, "
                        "and another interpreter has already imported it");
        return python_error_set();
    }
    if (g_module != nullptr) return borrow(g_module);
    g_interpreter_id = interpreter_id;

    PyRef module = steal(PyModule_Create(&g_module_def));
    if (!module) return python_error_set();
    if (!prepare_shared_objects() || !export_object(module.get(), "Runtime", g_runtime_type) ||
        !export_error_classes(module.get())) {
        return python_error_set();
    }
    // The functions are in the module already (g_functions); __all__ lists them too.
    for (const PyMethodDef* function = g_functions; function->ml_name != nullptr; ++function) {
        PyRef object = steal(PyObject_GetAttrString(module.get(), function->ml_name));
        if (!object || !export_object(module.get(), function->ml_name, object.get())) return python_error_set();
    }
    g_module = Py_NewRef(module.get());
    return module;
}

}  // namespace
}  // namespace quenlith_runtime

PyMODINIT_FUNC PyInit_quenlith_runtime(void) {
    return quenlith_runtime::guarded(quenlith_runtime::initialise_module);
}
