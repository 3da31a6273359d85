#include "store.hpp"

#include <charconv>
#include <cstring>

namespace quenlith_core::store {

// Sixteen hexadecimal digits of the salience's bits, a colon, the id: exact
// for every double, infinities included, and unambiguous.
std::string format_cursor(const PageCursor& cursor) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &cursor.salience, sizeof bits);
    char digits[16];
    for (int i = 15; i >= 0; --i) {
        digits[i] = "0123456789abcdef"[bits & 0xF];
        bits >>= 4;
    }
    return std::string(digits, sizeof digits) + ":" + cursor.id;
}

quenlith_types::Expected<PageCursor, std::string> parse_cursor(std::string_view text) {
    constexpr std::string_view kWhy = "not a cursor returned by query_page";
    if (text.size() < 18 || text[16] != ':') return quenlith_types::fail(std::string(kWhy));
    std::uint64_t bits = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + 16, bits, 16);
    if (ec != std::errc{} || end != text.data() + 16) return quenlith_types::fail(std::string(kWhy));
    auto id = quenlith_types::parse_uuid(text.substr(17));
    if (!id) return quenlith_types::fail(std::string(kWhy));
    PageCursor cursor;
    std::memcpy(&cursor.salience, &bits, sizeof bits);
    if (cursor.salience != cursor.salience) return quenlith_types::fail(std::string(kWhy));  // NaN
    cursor.id = id->to_hyphenated();
    return cursor;
}

// Tiers are ranked strongest first, in declaration order.
void count_move(SweepResult& result, quenlith_types::MemoryTier from, quenlith_types::MemoryTier to,
                bool undo) noexcept {
    if (from == to) return;
    std::uint64_t& counter = to == quenlith_types::MemoryTier::Forgotten      ? result.forgotten
                             : static_cast<int>(to) < static_cast<int>(from) ? result.promoted
                                                                              : result.demoted;
    if (undo) {
        --counter;
    } else {
        ++counter;
    }
}

// A backend that keeps no vectors: every vector operation fails plainly,
// except those whose right answer is "none".

namespace {
[[nodiscard]] error::RuntimeError no_vectors() {
    return error::RuntimeError::storage(std::string(kNoVectors), error::Cause::NotSupported);
}
}  // namespace

Result<double> Store::record_with_vector(const quenlith_types::Event& /*event*/, const Embedding& /*vector*/) const {
    return error::fail(no_vectors());
}

Result<std::vector<double>> Store::record_many_with_vectors(std::span<const quenlith_types::Event> /*events*/,
                                                            std::string_view /*model*/,
                                                            std::span<const std::vector<float>> /*vectors*/,
                                                            BatchFailure& failure) const {
    failure.index = 0;
    return error::fail(no_vectors());
}

Result<std::vector<quenlith_types::SearchHit>> Store::search_with_vector(const quenlith_types::SearchQuery& /*query*/,
                                                                         const Embedding& /*question*/) const {
    return error::fail(no_vectors());
}

// Asked when a Runtime opens with an embedder: such a store is refused then,
// rather than at its first record.
Result<std::optional<EmbeddingModel>> Store::embedding_model() const { return error::fail(no_vectors()); }

Result<std::uint64_t> Store::vector_count() const { return std::uint64_t{0}; }

Result<std::uint64_t> Store::drop_vectors() const { return std::uint64_t{0}; }

Result<std::vector<UnembeddedEvent>> Store::missing_vectors(std::uint64_t /*limit*/,
                                                            const std::optional<quenlith_types::Uuid>& /*after*/) const {
    return error::fail(no_vectors());
}

Result<std::uint64_t> Store::store_vectors(std::string_view /*model*/, std::span<const EventVector> /*vectors*/) const {
    return error::fail(no_vectors());
}

}  // namespace quenlith_core::store
