// Vectors for search by meaning (meaning.hpp).

#include "meaning.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "compat.hpp"
#include "convert.hpp"
#include "results.hpp"
#include "vector_backlog.hpp"

namespace quenlith_runtime::meaning {

using quenlith_types::fail;
namespace vector_backlog = quenlith_core::vector_backlog;

namespace {

// The batch size used when `batch_size` is left out; it matches the `batch_size=64` in the doc
// string, so the two must change together.
constexpr std::uint64_t kDefaultEmbedBatch = 64;

// The name a caller's embedder stores its vectors under: its `name`
// attribute when that is a non-empty str, else its __qualname__ (a
// function's, or its class's for an instance).
[[nodiscard]] CallResult<std::string> embedder_name(PyObject* callable) {
    // Candidates are tried in order, so a `name` attribute beats `__qualname__`. A missing
    // attribute (AttributeError) is cleared and the next one is tried, but any other exception
    // raised while reading the attribute is returned as it is.
    for (const char* attribute : {"name", "__qualname__"}) {
        PyRef value = steal(PyObject_GetAttrString(callable, attribute));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return python_error_set();
            PyErr_Clear();
            continue;
        }
        // An attribute that exists but is not text, or is empty, is skipped rather than rejected.
        // For example, `name = None` or `name = ""` falls through to `__qualname__`.
        if (!PyUnicode_Check(value.get()) || PyUnicode_GetLength(value.get()) == 0) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
        // Converting to UTF-8 can fail, for example on lone surrogates, and leaves a Python error
        // set. Passing the size keeps any embedded NUL in the returned string.
        if (text == nullptr) return python_error_set();
        return std::string(text, static_cast<std::size_t>(size));
    }
    // Reached only when neither attribute gave usable text. The qualified name of the object's
    // type is then used, so every embedder still gets a name.
    PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(callable)));
    if (!type_name) return python_error_set();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(type_name.get(), &size);
    if (text == nullptr) return python_error_set();
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

// Both arguments are checked before the embedder, so a bad `batch_size` is reported even on a
// Runtime that has no embedder.
[[nodiscard]] CallResult<PyRef> embed_missing(const Store& store, const Embedder* embedder, const Arguments& args) {
    std::uint64_t batch_size = kDefaultEmbedBatch;
    if (args[0].passed()) {
        CallResult<std::uint64_t> converted = unsigned_argument(args[0]);
        if (!converted) return fail(std::move(converted).error());
        // Zero is refused here, before any event is read or any embedder call is made.
        if (*converted == 0) return runtime_error("batch_size must be at least 1");
        batch_size = *converted;
    }
    std::optional<std::uint64_t> limit;
    // `given()` is false both when `limit` is left out and when it is None, as `metadata_argument`
    // treats it. In both cases `limit` stays `std::nullopt`, and the backlog is filled without a
    // cap.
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
            // Vectors are filled under `embedder->name`, the same name that
            // `check_embedding_model` compares with the store's recorded model.
            return vector_backlog::fill(store, embedder->name, batch_size, limit, std::nullopt, batch);
        });
    if (!filled) return fail(std::move(filled).error());
    const std::uint64_t embedded = filled->embedded;
    return built(new_unsigned(embedded));
}

// Each store read returns early on failure, before the dict is made. No Python object is built
// unless all three reads succeed.
[[nodiscard]] CallResult<PyRef> embedding_status(const Store& store, const Embedder* embedder) {
    const auto model = store.embedding_model();
    if (!model) return store_failed(model);
    const auto embedded = store.vector_count();
    if (!embedded) return store_failed(embedded);
    const auto events = store.count();
    if (!events) return store_failed(events);
    PyRef dict = steal(PyDict_New());
    const auto& recorded = model.value();
    // The `&&` chain stops at the first failure, and a failed `PyDict_New` stops it too. `built`
    // then gets an empty reference in place of a half-filled dict. With no recorded model, both
    // "model" and "dimension" are None.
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

// Leaving the argument out, or passing None, gives an empty optional, which means the Runtime has
// no embedder.
CallResult<std::optional<Embedder>> resolve_embedder(const Argument& argument) {
    if (!argument.given()) return std::optional<Embedder>();
    PyRef callable;
    if (PyUnicode_Check(argument.value)) {
        // Only the exact string "default" is accepted. Any other str raises ValueError showing its
        // repr, for example `'minilm'`.
        if (PyUnicode_CompareWithASCIIString(argument.value, "default") != 0) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'embedder': the only named embedder is \"default\"; pass a callable for "
                         "another, not %R",
                         argument.value);
            return python_error_set();
        }
        PyRef module = steal(PyImport_ImportModule("quenlith.semantic"));
        if (!module) return python_error_set();
        // `default_embedder()` is called with no arguments. What it returns becomes the embedder,
        // and its name comes from `embedder_name` below.
        callable = steal(PyObject_CallMethod(module.get(), "default_embedder", nullptr));
        if (!callable) return python_error_set();
    } else if (PyCallable_Check(argument.value) || embeds_questions_apart(argument.value)) {
        // Borrowed rather than stolen, because the caller's argument stays owned by the caller.
        callable = borrow(argument.value);
    } else {
        PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(argument.value)));
        // If reading the type's name fails, its own error stays set and no TypeError is raised
        // over it.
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

CallResult<void> check_embedding_model(const Store& store, const Embedder& embedder, bool reembed) {
    const auto recorded = store.embedding_model();
    if (!recorded) return store_failed(recorded);
    // A store with no recorded model accepts any embedder. A matching name is compared as an exact
    // string.
    if (!recorded.value() || recorded.value()->name == embedder.name) return {};
    if (reembed) {
        // With `reembed`, a mismatch drops every vector and the recorded model. Nothing is
        // embedded here, so searches rank by words until `embed_missing` runs.
        const auto dropped = store.drop_vectors();
        if (!dropped) return store_failed(dropped);
        return {};
    }
    return runtime_error("this file's vectors were made by the model '" + recorded.value()->name +
                         "', not by this Runtime's embedder '" + embedder.name +
                         "'; pass reembed=True (or run `quenlith embed --all`) to replace them");
}

}  // namespace quenlith_runtime::meaning
