#pragma once
// The embedder of a Runtime (search by meaning): a Python callable that
// takes a list of str and returns one sequence of floats per text, or an
// object that embeds questions and documents apart, as LangChain's
// `Embeddings` do: `embed_documents(texts)` for what is recorded and
// `embed_query(text)` for a search's question (models trained with
// "query:" / "passage:" prefixes need the two told apart). An object with
// both methods is used through them, callable or not. The binding calls it,
// with the interpreter lock held, before the store call that needs its
// vectors; whatever it returns is checked before anything is stored, so a
// faulty embedder records nothing.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "results.hpp"
#include "store.hpp"
#include "vector_backlog.hpp"

namespace quenlith_runtime {

// A Runtime's embedder for the length of one call: the callable (a strong
// reference, so that closing the Runtime meanwhile cannot free it), the
// model name its vectors are stored under, and, for a Runtime that records
// without waiting for it (`embed_on_record=False`), the Runtime's backlog
// of events left without a vector (vector_backlog.hpp).
struct Embedder {
    PyRef callable;
    std::string name;
    quenlith_core::vector_backlog::Backlog* backlog = nullptr;  // null: recording embeds
};

using Vectors = std::vector<std::vector<float>>;

namespace embedding_detail {

// One vector from one item of the embedder's result.
[[nodiscard]] inline CallResult<std::vector<float>> vector_from(PyObject* item, std::size_t index) {
    PyRef sequence = steal(PySequence_Fast(item, "the embedder returned something that is not a sequence of numbers"));
    if (!sequence) return python_error_set();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.get());
    PyObject** numbers = PySequence_Fast_ITEMS(sequence.get());
    std::vector<float> vector(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        const double value = PyFloat_AsDouble(numbers[i]);
        if (value == -1.0 && PyErr_Occurred()) return python_error_set();
        if (!std::isfinite(value) || !std::isfinite(static_cast<float>(value))) {
            return runtime_error("the embedder's vector " + std::to_string(index) + " holds " +
                                 std::to_string(value) + " at " + std::to_string(i) + ", not a finite number");
        }
        vector[static_cast<std::size_t>(i)] = static_cast<float>(value);
    }
    return vector;
}

}  // namespace embedding_detail

// Whether `embedder` tells questions from documents (both methods present).
[[nodiscard]] inline bool embeds_questions_apart(PyObject* embedder) {
    return PyObject_HasAttrString(embedder, "embed_documents") != 0 &&
           PyObject_HasAttrString(embedder, "embed_query") != 0;
}

// The vectors of `texts` as documents, one per text, all of one dimension (at least 1).
[[nodiscard]] inline CallResult<Vectors> embed(const Embedder& embedder, std::span<const std::string_view> texts) {
    PyRef list = steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return python_error_set();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* text = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "strict");
        if (text == nullptr) return python_error_set();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    PyRef result = embeds_questions_apart(embedder.callable.get())
                       ? steal(PyObject_CallMethod(embedder.callable.get(), "embed_documents", "O", list.get()))
                       : steal(PyObject_CallOneArg(embedder.callable.get(), list.get()));
    if (!result) return python_error_set();
    PyRef items = steal(PySequence_Fast(result.get(), "the embedder must return a sequence of vectors"));
    if (!items) return python_error_set();
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()));
    if (count != texts.size()) {
        return runtime_error("the embedder returned " + std::to_string(count) + " vectors for " +
                             std::to_string(texts.size()) + (texts.size() == 1 ? " text" : " texts"));
    }
    Vectors vectors;
    vectors.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        CallResult<std::vector<float>> vector =
            embedding_detail::vector_from(PySequence_Fast_ITEMS(items.get())[i], i);
        if (!vector) return quenlith_types::fail(std::move(vector).error());
        if (vector->empty()) return runtime_error("the embedder returned an empty vector");
        if (!vectors.empty() && vector->size() != vectors.front().size()) {
            return runtime_error("the embedder's vectors differ in length: " + std::to_string(vectors.front().size()) +
                                 " and " + std::to_string(vector->size()));
        }
        vectors.push_back(std::move(vector).value());
    }
    return vectors;
}

// The vector of a search's question: `embed_query(text)` for an embedder
// that tells questions apart, else the one vector of `[text]`.
[[nodiscard]] inline CallResult<std::vector<float>> embed_question(const Embedder& embedder, std::string_view text) {
    if (!embeds_questions_apart(embedder.callable.get())) {
        CallResult<Vectors> vectors = embed(embedder, std::span(&text, 1));
        if (!vectors) return quenlith_types::fail(std::move(vectors).error());
        return std::move(vectors->front());
    }
    PyRef question = steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!question) return python_error_set();
    PyRef result = steal(PyObject_CallMethod(embedder.callable.get(), "embed_query", "O", question.get()));
    if (!result) return python_error_set();
    CallResult<std::vector<float>> vector = embedding_detail::vector_from(result.get(), 0);
    if (!vector) return vector;
    if (vector->empty()) return runtime_error("the embedder returned an empty vector");
    return vector;
}

// Embeds events without a vector (vector_backlog::fill) through
// `embedder`; a failure of the embedder comes back as its own error. A long
// backfill lets Ctrl-C through between batches.
// `backfill` takes the batch embedder and returns the backfill's result.
template <class Backfill>
[[nodiscard]] CallResult<quenlith_core::vector_backlog::Filled> fill_missing(const Embedder& embedder,
                                                                             Backfill&& backfill) {
    std::optional<quenlith_types::Failure<CallError>> failure;
    bool first = true;
    const quenlith_core::vector_backlog::EmbedBatch batch =
        [&](std::span<const std::string_view> texts) -> std::optional<Vectors> {
        if (!std::exchange(first, false) && PyErr_CheckSignals() < 0) {
            failure = python_error_set();
            return std::nullopt;
        }
        CallResult<Vectors> vectors = embed(embedder, texts);
        if (!vectors) {
            failure = quenlith_types::fail(std::move(vectors).error());
            return std::nullopt;
        }
        return std::move(vectors).value();
    };
    auto filled = backfill(batch);
    if (!filled) return store_failed(filled);
    if (filled->stopped && failure) return std::move(*failure);
    return std::move(filled).value();
}

}  // namespace quenlith_runtime
