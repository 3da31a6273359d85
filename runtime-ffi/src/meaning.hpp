#pragma once
// Vectors for search by meaning: resolving the embedder a Runtime is opened
// with and checking it against the model the store's vectors were made by,
// embedding what has no vector, the state of the vectors, and dropping them.
// Doc strings and parameter tables side by side.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>

#include "arguments.hpp"
#include "binder.hpp"
#include "embedding.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::meaning {

using quenlith_core::store::Store;

inline constexpr char kEmbedMissingDoc[] =
    "embed_missing($self, *, batch_size=64, limit=None)\n--\n\n"
    "Embed the events that have no vector yet, oldest first, `batch_size` texts per call of\n"
    "the embedder and per transaction, at most `limit` of them. Returns how many were embedded.";
inline constexpr std::array<const char*, 2> kEmbedMissingNames = {"batch_size", "limit"};
inline constinit std::array<PyObject*, 2> g_embed_missing_interned{};
inline constexpr Parameters kEmbedMissingParameters{"Runtime", "embed_missing", kEmbedMissingNames, 0,
                                             g_embed_missing_interned, 0};

inline constexpr char kEmbeddingStatusDoc[] =
    "embedding_status($self)\n--\n\n"
    "The vectors of the file: {\"model\": name or None, \"dimension\": int or None, \"embedded\":\n"
    "events with a vector, \"events\": all events, \"embedder\": this Runtime's model name or None}.";

inline constexpr char kDropVectorsDoc[] =
    "drop_vectors($self)\n--\n\n"
    "Drop every stored vector and the recorded model (before embedding anew with another\n"
    "model). Returns how many were dropped. Searches rank by words until vectors are back.";

inline constexpr std::array<const Parameters*, 1> kParameters = {&kEmbedMissingParameters};
static_assert(all_fit_binder(kParameters));

[[nodiscard]] CallResult<PyRef> embed_missing(const Store& store, const Embedder* embedder, const Arguments& args);
[[nodiscard]] CallResult<PyRef> embedding_status(const Store& store, const Embedder* embedder);
[[nodiscard]] CallResult<PyRef> drop_vectors(const Store& store);

// None: no embedder. "default": the model of the semantic extra, loaded by
// quenlith.semantic (an ImportError naming the extra when it is missing).
// A callable, or an object with embed_documents and embed_query: the
// caller's own.
[[nodiscard]] CallResult<std::optional<Embedder>> resolve_embedder(const Argument& argument);

// A file holding another model's vectors is refused, or with `reembed` has
// them dropped; their new vectors come from `embed_missing`.
[[nodiscard]] CallResult<void> check_embedding_model(const Store& store, const Embedder& embedder, bool reembed);

}  // namespace quenlith_runtime::meaning
