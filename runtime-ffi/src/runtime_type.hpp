#pragma once
// The Runtime type and its lifetime: opening a store (the constructor's
// arguments and their table), adopting it into a new object, closing it
// (`close` and the context manager), collection and deallocation, and the
// type itself, made from its spec when the module is created.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "binder.hpp"

namespace quenlith_runtime {

// The Runtime's methods, the core seven first (method_table.cpp).
extern PyMethodDef g_runtime_methods[];

namespace lifetime {

// ---------------------------------------------------------------------------
// Doc strings and parameter tables, side by side so they cannot drift apart.
// The part of a doc string before "\n--\n\n" is what Python shows as the
// text signature.

inline constexpr char kRuntimeDoc[] = "Runtime(path, policy=None)\n--\n\nThe main Quenlith Runtime instance.";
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
inline constexpr std::array<const char*, 9> kNewNames = {"path",     "policy",  "busy_timeout_ms", "replay_at", "embedder",
                                                  "reembed", "embed_on_record", "reranker", "create"};
inline constinit std::array<PyObject*, 9> g_new_interned{};
inline constexpr Parameters kNewParameters{"Runtime", "__new__", kNewNames, 1, g_new_interned, 2};

inline constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the store. Waits for calls in progress on other threads; any call afterwards\n"
    "raises RuntimeError. Closing twice is harmless.";
inline constexpr char kEnterDoc[] = "__enter__($self)\n--\n\nReturn the Runtime itself, for `with Runtime(path) as rt:`.";
inline constexpr char kExitDoc[] = "__exit__($self, *exc_info)\n--\n\nClose the Runtime at the end of a `with` block.";

inline constexpr std::array<const Parameters*, 1> kParameters = {&kNewParameters};
static_assert(all_fit_binder(kParameters));

PyObject* close_method(PyObject* self, PyObject* /*unused*/) noexcept;
PyObject* enter_method(PyObject* self, PyObject* /*unused*/) noexcept;
// The exception, if any, goes on: the Runtime is closed and nothing is suppressed.
PyObject* exit_method(PyObject* self, PyObject* /*args*/) noexcept;

// A new reference to the Runtime type, or null with the exception set.
[[nodiscard]] PyObject* make_runtime_type() noexcept;

}  // namespace lifetime
}  // namespace quenlith_runtime
