#pragma once
// Method wrappers: the interpreter's calling conventions around the bodies.
// Each binds the arguments by the method's parameter table, borrows the
// Runtime for the call, refuses a closed one, and hands the store (and the
// embedder, for the methods that embed) to the body; `guarded` raises what
// the body returns as a failure.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>

#include "binder.hpp"
#include "embedding.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "runtime_object.hpp"
#include "store.hpp"

namespace quenlith_runtime {

using VectorBody = CallResult<PyRef> (*)(const quenlith_core::store::Store&, const Arguments&);
using PlainBody = CallResult<PyRef> (*)(const quenlith_core::store::Store&);
using EmbeddingBody = CallResult<PyRef> (*)(const quenlith_core::store::Store&, const Embedder*, const Arguments&);
using PlainEmbeddingBody = CallResult<PyRef> (*)(const quenlith_core::store::Store&, const Embedder*);

template <const Parameters& Described, VectorBody Body>
PyObject* vector_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(Described, args, nargs, kwnames);
        if (!bound) return quenlith_types::fail(std::move(bound).error());
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        return Body(access.store(), *bound);
    });
}

template <const Parameters& Described, EmbeddingBody Body>
PyObject* embedding_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(Described, args, nargs, kwnames);
        if (!bound) return quenlith_types::fail(std::move(bound).error());
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        CallResult<std::optional<Embedder>> embedder = embedder_of(access.runtime());
        if (!embedder) return quenlith_types::fail(std::move(embedder).error());
        return Body(access.store(), *embedder ? &**embedder : nullptr, *bound);
    });
}

template <PlainEmbeddingBody Body>
PyObject* plain_embedding_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        const SharedAccess access(self);
        if (access.closed()) return closed_error();
        CallResult<std::optional<Embedder>> embedder = embedder_of(access.runtime());
        if (!embedder) return quenlith_types::fail(std::move(embedder).error());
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

// PyMethodDef stores every function as PyCFunction; going through a pointer
// to a function without parameters keeps the cast free of warnings.
template <class Function>
PyCFunction as_method(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quenlith_runtime
