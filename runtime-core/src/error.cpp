/*
 * Builds an error's message by putting the phrase for its Kind in front of the detail; the Cause
 * plays no part in the text.
 */
#include "error.hpp"

namespace quenlith_core::error {

std::string RuntimeError::display() const {
    switch (kind_) {
        case Kind::Storage: return "storage error: " + detail_;
        case Kind::Query: return "query error: " + detail_;
        case Kind::Search: return "search error: " + detail_;
    }
    return detail_;
}

}  // namespace quenlith_core::error
