// Search by words and by meaning (search.hpp).

#include "search.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "embedding.hpp"
#include "limit_rule.hpp"
#include "metadata_value.hpp"
#include "results.hpp"
#include "runtime_object.hpp"
#include "search_pipeline.hpp"
#include "vector_backlog.hpp"

namespace quenlith_runtime::searching {

using quenlith_types::fail;
using quenlith_types::ScoredMemory;
using quenlith_types::SearchHit;
using quenlith_types::SearchQuery;
namespace vector_backlog = quenlith_core::vector_backlog;

namespace {

// The number of results a search returns when `limit` is not passed.
constexpr std::uint64_t kDefaultSearchLimit = 10;

// ---------------------------------------------------------------------------
// Results

// A memory a search result corrects: a query dict with its kind and importance.
[[nodiscard]] PyRef corrected_dict(const ScoredMemory& memory) {
    // If the dict cannot be made, fill_query_keys fails on the null dict, so every failed step
    // ends in an empty PyRef rather than a half-filled dict.
    PyRef dict = steal(PyDict_New());
    const bool complete = fill_query_keys(dict, memory) &&
                          set_item(dict, "kind", new_text(quenlith_types::to_text(memory.event.kind))) &&
                          set_item(dict, "importance", new_text(quenlith_types::to_text(memory.event.importance)));
    return complete ? std::move(dict) : PyRef();
}

// A query dict plus what a search adds.
[[nodiscard]] PyRef search_hit_dict(const SearchHit& hit) {
    // The keys follow `query`'s, then this fixed order. `similarity` is None when the hit has no
    // similarity, and `reranked` is present only for hits the reranker scored.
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
// Arguments

// {source: weight}: each source a str, each weight a positive finite number.
[[nodiscard]] CallResult<std::vector<std::pair<std::string, double>>> source_weights_argument(
    const Argument& argument) {
    // Anything but a dict is refused with a TypeError naming the type found, before any entry is
    // read.
    if (!PyDict_Check(argument.value)) {
        PyErr_Format(PyExc_TypeError, "argument 'source_weights': expected a dict of source to weight, found '%s'",
                     Py_TYPE(argument.value)->tp_name);
        return python_error_set();
    }
    std::vector<std::pair<std::string, double>> weights;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // Entries are taken in the dict's own order, and an empty dict gives an empty list. Each key
    // and value is converted under the name "source_weights", so a conversion error names that
    // argument.
    while (PyDict_Next(argument.value, &position, &key, &value)) {
        CallResult<std::string_view> source = text_argument(Argument{"source_weights", key});
        if (!source) return fail(std::move(source).error());
        CallResult<double> weight = float_argument(Argument{"source_weights", value});
        if (!weight) return fail(std::move(weight).error());
        // Zero, negative, infinite and NaN weights are refused. For example {"docs": 2.0} gives
        // [("docs", 2.0)], while {"docs": 0} or {"docs": float("inf")} raises RuntimeError naming
        // "docs".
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
    // Argument slots: 0 text, 1 limit, 2 source, 3 tier, 4 min_salience, 5 to 7 flags, 8 since, 9
    // until, 10 source_weights, 11 metadata.
    SearchQuery converted;
    CallResult<std::string_view> text = text_argument(args[0]);
    if (!text) return fail(std::move(text).error());
    converted.text = std::string(*text);
    converted.limit = kDefaultSearchLimit;
    // The default is set before the flags loop, so include_forgotten stays true unless the caller
    // passes that flag.
    converted.include_forgotten = true;  // recall reaches the whole history unless asked otherwise
    if (args[1].passed()) {
        CallResult<std::uint64_t> limit = unsigned_argument(args[1]);
        if (!limit) return fail(std::move(limit).error());
        converted.limit = *limit;
    }
    CallResult<std::optional<std::string_view>> source = optional_text_argument(args[2]);
    if (!source) return fail(std::move(source).error());
    if (*source) converted.source = std::string(**source);
    // The tier is only read as text here; its name is checked below, after every later argument
    // has converted.
    CallResult<std::optional<std::string_view>> tier = optional_text_argument(args[3]);
    if (!tier) return fail(std::move(tier).error());
    if (args[4].given()) {
        CallResult<double> min_salience = float_argument(args[4]);
        if (!min_salience) return fail(std::move(min_salience).error());
        converted.min_salience = *min_salience;
    }
    // Each flag is a pointer to a member, so one loop can write the three booleans from slots 5, 6
    // and 7.
    constexpr std::array<std::pair<std::size_t, bool SearchQuery::*>, 3> kFlags = {
        {{5, &SearchQuery::include_forgotten}, {6, &SearchQuery::include_overridden}, {7, &SearchQuery::distinct}}};
    for (const auto& [index, member] : kFlags) {
        if (!args[index].passed()) continue;
        CallResult<bool> flag = bool_argument(args[index]);
        if (!flag) return fail(std::move(flag).error());
        converted.*member = *flag;
    }
    // Slot 8 fills `since` and slot 9 fills `until`; an empty optional leaves that bound open.
    for (std::size_t i = 8; i <= 9; ++i) {
        CallResult<std::optional<std::string>> instant = stored_time_argument(args[i]);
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
    // A bad tier name raises RuntimeError with the parser's message, and only after every other
    // argument has converted.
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
    // Only the first `count` hits are sent, as one list of their contents, and the reranker is
    // called as reranker(question, texts).
    PyRef text = new_text(question);
    PyRef texts = steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!text || !texts) return python_error_set();
    for (std::size_t i = 0; i < count; ++i) {
        PyRef content = new_text(hits[i].memory.event.content);
        // If a content string fails, the list is dropped with some slots still null; CPython's
        // list deallocation skips null items.
        if (!content) return python_error_set();
        PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), content.release());
    }
    PyRef result = steal(PyObject_CallFunctionObjArgs(reranker, text.get(), texts.get(), nullptr));
    if (!result) return python_error_set();
    // PySequence_Fast accepts any iterable and materializes it, so a generator of scores works
    // too. Anything that cannot be iterated raises TypeError with this message.
    PyRef items = steal(PySequence_Fast(result.get(), "the reranker must return a sequence of numbers, one per text"));
    if (!items) return python_error_set();
    const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()));
    // For example, 3 scores returned for 5 texts raises ValueError "returned 3 scores for 5
    // texts".
    if (size != count) {
        PyErr_Format(PyExc_ValueError, "the reranker returned %zu scores for %zu texts", size, count);
        return python_error_set();
    }
    std::vector<double> scores(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_ITEMS(items.get())[i];
        const double value = PyFloat_AsDouble(item);
        // PyFloat_AsDouble also takes ints and objects with __float__ or __index__. Only a
        // TypeError is replaced with a message naming the score's index; other exceptions pass
        // through unchanged.
        if (value == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return python_error_set();
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "the reranker's score %zu is a '%s', not a number", i,
                         Py_TYPE(item)->tp_name);
            return python_error_set();
        }
        // NaN and infinities are refused, and the message shows the item's repr.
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
    // There is no backlog when the Runtime embeds on record, and nothing to do when nothing is
    // pending.
    if (embedder.backlog == nullptr || !embedder.backlog->pending()) return {};
    // The backlog embeds and stores each batch that fill_missing hands it; the Filled result is
    // used only to detect failure.
    CallResult<vector_backlog::Filled> filled = fill_missing(embedder, [&](const vector_backlog::EmbedBatch& batch) {
        return embedder.backlog->catch_up(store, embedder.name, batch);
    });
    if (!filled) return fail(std::move(filled).error());
    return {};
}

// Returns a list of search_hit_dict dicts, at most the requested limit of them when reranked.
[[nodiscard]] CallResult<PyRef> search(const Store& store, const Embedder* embedder, PyObject* reranker,
                                       const Arguments& args) {
    CallResult<SearchQuery> query = search_query(args);
    if (!query) return fail(std::move(query).error());
    namespace pipeline = quenlith_core::search_pipeline;
    // The caller's limit is kept here because the query's own limit may be widened for the
    // reranker; pipeline::rerank cuts the list back to this value.
    const std::uint64_t limit = query->limit;
    // The wider candidate count is asked for only when the requested limit is within kMaxLimit; a
    // larger limit goes to the pipeline unchanged.
    if (reranker != nullptr && limit <= quenlith_core::limits::kMaxLimit) {
        query->limit = pipeline::rerank_candidates(limit);
    }
    // The store's clock is used, so with replay_at the question's dates are read against the
    // replay clock and not the system clock.
    const pipeline::PreparedSearch prepared = pipeline::prepare(*query, store.now());
    // The question's vector is of the words left once its time is read out.
    const std::string_view text = prepared.query.text;
    std::optional<std::vector<float>> vector;
    // A question with no words left after its time is read out is not embedded. The backlog is
    // filled first so events recorded without a vector can match by meaning.
    if (embedder != nullptr && pipeline::has_words(text)) {
        if (CallResult<void> caught = catch_up(store, *embedder); !caught) return fail(std::move(caught).error());
        CallResult<std::vector<float>> embedded = embed_question(*embedder, text);
        if (!embedded) return fail(std::move(embedded).error());
        vector = std::move(embedded).value();
    }
    // Without a vector, a null pointer is passed and the pipeline runs without search by meaning;
    // the empty name is then never used.
    const quenlith_core::store::Embedding question{embedder != nullptr ? std::string_view(embedder->name) : "",
                                                   vector ? std::span<const float>(*vector) : std::span<const float>()};
    auto hits = pipeline::run(store, prepared, vector ? &question : nullptr);
    if (!hits) return store_failed(hits);
    if (reranker != nullptr) {
        const std::size_t count = pipeline::reranked_count(hits->size());
        std::vector<double> scores;
        if (count > 0) {
            // The reranker is given the question as the caller wrote it, with its time words, not
            // prepared.query.text.
            CallResult<std::vector<double>> scored = rerank_scores(reranker, query->text, hits.value(), count);
            if (!scored) return fail(std::move(scored).error());
            scores = std::move(scored).value();
        }
        // rerank is called even with no scores, so the hits are still cut to `limit` when there
        // were no candidates to score.
        pipeline::rerank(hits.value(), scores, limit);
    }
    // A null item or list is turned into a raised error by `built`.
    return built(new_list(hits.value(), search_hit_dict));
}

}  // namespace

[[nodiscard]] CallResult<PyRef> reranker_argument(const Argument& argument) {
    // An empty PyRef means "not given", so search_method falls back to the Runtime's own reranker.
    if (!argument.given()) return PyRef();
    if (PyCallable_Check(argument.value) == 0) {
        PyErr_Format(PyExc_TypeError, "argument 'reranker': expected a callable (question, texts), found '%s'",
                     Py_TYPE(argument.value)->tp_name);
        return python_error_set();
    }
    return borrow(argument.value);
}

PyObject* search_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        // Arguments are bound and the reranker checked before the Runtime is borrowed, so a bad
        // argument raises even on a closed Runtime.
        CallResult<Arguments> bound = bind(kSearchParameters, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        CallResult<PyRef> given = reranker_argument((*bound)[kSearchReranker]);
        if (!given) return fail(std::move(given).error());
        // The borrow lasts until the lambda returns, so a close() from another thread waits for
        // this search to finish before destroying the store.
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        CallResult<std::optional<Embedder>> embedder = embedder_of(access.runtime());
        if (!embedder) return fail(std::move(embedder).error());
        // A strong reference: the reranker runs Python code, which may close the Runtime.
        PyRef reranker = *given ? std::move(given).value()
                                : (access.object().reranker ? borrow(access.object().reranker) : PyRef());
        // A reranker passed to this call takes precedence over the one the Runtime was opened
        // with.
        return search(access.store(), *embedder ? &**embedder : nullptr, reranker.get(), *bound);
    });
}

[[nodiscard]] CallResult<PyRef> reindex(const Store& store) {
    const auto indexed = store.reindex();
    if (!indexed) return store_failed(indexed);
    // Returns the number the store reports from reindex, as a Python int.
    return built(new_unsigned(indexed.value()));
}

}  // namespace quenlith_runtime::searching
