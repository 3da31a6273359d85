#pragma once
// The rules of the vectors a store holds for search by meaning, written once
// for every backend: how the recorded model is read from its two settings,
// which vectors a store admits, and the messages of a refusal. A backend
// reads and writes the settings and the vectors; it decides nothing here.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "store.hpp"
#include "vectors.hpp"

namespace quenlith_core::vector_admission {

using error::Result;
using store::EmbeddingModel;

// The settings a store keeps its model in (store_settings, in both stores).
inline constexpr std::string_view kModelSetting = "embedding_model";
inline constexpr std::string_view kDimensionSetting = "embedding_dimension";
inline constexpr std::string_view kGenerationSetting = "embedding_generation";

// The recorded model from the texts of the two settings as stored: nothing
// without a name; a dimension of 0 while it is not recorded; a storage error
// when the dimension is not a whole number.
[[nodiscard]] Result<std::optional<EmbeddingModel>> read_model(std::optional<std::string> name,
                                                               const std::optional<std::string>& dimension);

// Why a vector of `model` with `dimension` components does not fit the
// vectors already held; `holder` names where they are ("file", "store").
[[nodiscard]] std::string mismatch_message(std::string_view holder, const EmbeddingModel& recorded,
                                           std::string_view model, std::size_t dimension);

// What the store writes when it admits a vector.
enum class Admitted {
    FirstVector,     // record the model (and create what holds the vectors)
    DimensionFound,  // the model was recorded without a dimension: record it
    Fits,            // nothing to record
};

struct Admission {
    Admitted what = Admitted::Fits;
    quenlith_vectors::Quantized vector;
};

// Checks `values` (of `model`) against the recorded model: a vector with a
// component that is not a finite number, or of another model or dimension,
// is refused with a storage error; an admitted one comes back quantized.
[[nodiscard]] Result<Admission> admit(std::string_view holder, const std::optional<EmbeddingModel>& recorded,
                                      std::string_view model, std::span<const float> values);

// The next vector of a batch whose first (of `model`, `dimension`
// components) was admitted: the same checks, without the recorded model.
[[nodiscard]] Result<quenlith_vectors::Quantized> admit_next(std::string_view holder, std::string_view model,
                                                             std::size_t dimension, std::span<const float> values);

}  // namespace quenlith_core::vector_admission
