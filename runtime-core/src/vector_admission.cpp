/*
 * Checks embedding vectors against the model recorded for a store and quantizes the ones it
 * accepts. read_model turns the stored name and dimension text into an optional record. admit
 * checks a vector against that record and says whether it is the first vector or the one that sets
 * the dimension. admit_next checks later vectors against a dimension already known. Every refusal
 * is a storage error.
 */
#include "vector_admission.hpp"

#include <charconv>
#include <utility>

namespace quenlith_core::vector_admission {

using error::fail;
using error::RuntimeError;

Result<std::optional<EmbeddingModel>> read_model(std::optional<std::string> name,
                                                 const std::optional<std::string>& dimension) {
    // With no name there is no record, even if a dimension text is present.
    if (!name) return std::optional<EmbeddingModel>();
    // Without dimension text the dimension stays 0, which admit accepts at any size.
    EmbeddingModel model{std::move(*name), 0};
    if (dimension) {
        const std::string& text = *dimension;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), model.dimension);
        // The whole text must parse: "12a" stops at 'a' and is refused, as are empty text and
        // values too large for the field.
        if (ec != std::errc{} || end != text.data() + text.size()) {
            std::string message = "unreadable embedding_dimension in store_settings: '";
            message.append(text).append("'");
            return fail(RuntimeError::storage(std::move(message)));
        }
    }
    return std::optional<EmbeddingModel>(std::move(model));
}

std::string mismatch_message(std::string_view holder, const EmbeddingModel& recorded, std::string_view model,
                             std::size_t dimension) {
    std::string message = "this ";
    message.append(holder).append("'s vectors were made by the model '");
    message.append(recorded.name).append("' (").append(std::to_string(recorded.dimension));
    message.append(" dimensions), not by '").append(model).append("' (").append(std::to_string(dimension));
    message.append(
        " dimensions); to replace them, drop them (Runtime.drop_vectors(), reembed=True for another model's "
        "name, or `quenlith embed --all`) and embed anew");
    return message;
}

Result<Admission> admit(std::string_view holder, const std::optional<EmbeddingModel>& recorded,
                        std::string_view model, std::span<const float> values) {
    // Values the vector library calls unusable are refused before any model check.
    if (auto refused = quenlith_vectors::unusable(values)) return fail(RuntimeError::storage(std::move(*refused)));
    Admission admission;
    if (!recorded) {
        admission.what = Admitted::FirstVector;
    } else if (recorded->name != model || (recorded->dimension != 0 && recorded->dimension != values.size())) {
        return fail(RuntimeError::storage(mismatch_message(holder, *recorded, model, values.size())));
    } else if (recorded->dimension == 0) {
        admission.what = Admitted::DimensionFound;
    }
    // When name and dimension both match, admission.what keeps its default.
    admission.vector = quenlith_vectors::quantize(values);
    return admission;
}

Result<quenlith_vectors::Quantized> admit_next(std::string_view holder, std::string_view model,
                                               std::size_t dimension, std::span<const float> values) {
    if (auto refused = quenlith_vectors::unusable(values)) return fail(RuntimeError::storage(std::move(*refused)));
    if (values.size() != dimension) {
        // The expected size goes in as a record under the same name, so the message gives both
        // sizes for one model.
        return fail(RuntimeError::storage(mismatch_message(
            holder, EmbeddingModel{std::string(model), static_cast<std::uint32_t>(dimension)}, model, values.size())));
    }
    return quenlith_vectors::quantize(values);
}

}  // namespace quenlith_core::vector_admission
