#include "codec.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace quenlith_postgres::codec {

using quenlith_types::fail;

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kNameRule = "use 1 to 48 of a-z, 0-9, _ and -, starting with a letter";

// U+10FFFF and U+10FFFE in UTF-8.
constexpr std::string_view kEscape = "\xF4\x8F\xBF\xBF";
constexpr std::string_view kEscapedNul = "\xF4\x8F\xBF\xBE";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void add_secret(std::vector<std::string>& secrets, std::string_view raw) {
    if (raw.empty()) return;
    secrets.emplace_back(raw);
    std::string decoded = percent_decode(raw);
    if (decoded != raw && !decoded.empty()) secrets.push_back(std::move(decoded));
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> check_store_name(std::string_view name) {
    auto refuse = [&](std::string_view why) {
        std::string message = "invalid store name \"";
        message.append(name.substr(0, 64)).append(name.size() > 64 ? "...\": " : "\": ").append(why);
        return std::optional<std::string>(std::move(message));
    };
    if (name.empty()) return std::optional<std::string>("invalid store name: it is empty; " + std::string(kNameRule));
    if (name.size() > kMaxStoreNameLength) return refuse("it is longer than 48 characters; " + std::string(kNameRule));
    if (!(name[0] >= 'a' && name[0] <= 'z')) return refuse(kNameRule);
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return refuse(kNameRule);
    }
    // PostgreSQL keeps these schema names for itself.
    if (name.starts_with("pg_") || name == "information_schema") return refuse("PostgreSQL reserves that schema name");
    return std::nullopt;
}

std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

Expected<Location, std::string> parse_location(std::string_view url) {
    std::size_t scheme_size = 0;
    for (std::string_view scheme : kSchemes) {
        if (starts_with_ignoring_case(url, scheme)) {
            scheme_size = scheme.size();
            break;
        }
    }
    if (scheme_size == 0) return fail(std::string("not a postgresql:// or postgres:// URL"));
    if (url.find('\0') != std::string_view::npos) return fail(std::string("the URL holds a NUL character"));

    Location location;
    // As libpq reads it: user information runs up to an '@' met before any '/'.
    std::size_t authority_end = scheme_size;
    while (authority_end < url.size() && url[authority_end] != '@' && url[authority_end] != '/') ++authority_end;
    std::size_t after_userinfo = scheme_size;
    if (authority_end < url.size() && url[authority_end] == '@') {
        const std::string_view userinfo = url.substr(scheme_size, authority_end - scheme_size);
        const auto colon = userinfo.find(':');
        if (colon != std::string_view::npos) add_secret(location.secrets, userinfo.substr(colon + 1));
        after_userinfo = authority_end + 1;
    }
    const auto question = url.find('?', after_userinfo);
    const std::string_view base = url.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : url.substr(question + 1);

    std::optional<std::string> store;
    std::string kept;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const std::string key = percent_decode(pair.substr(0, equals));
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        if (key == "password") add_secret(location.secrets, value);
        if (key == "store") {
            if (store) return fail(std::string("the URL gives the store parameter more than once"));
            store = percent_decode(value);
            continue;
        }
        if (!kept.empty()) kept.push_back('&');
        kept.append(pair);
    }
    location.store_name = store ? std::move(*store) : std::string(kDefaultStoreName);
    if (auto why = check_store_name(location.store_name)) return fail(std::move(*why));
    location.conninfo.assign(base);
    if (!kept.empty()) location.conninfo.append("?").append(kept);
    return location;
}

std::string scrub(std::string text, std::span<const std::string> secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

std::string encode_text(std::string_view text) {
    if (text.find('\0') == std::string_view::npos && text.find(kEscape) == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\0') {
            out.append(kEscape).append(kEscapedNul);
            ++i;
        } else if (text.substr(i, kEscape.size()) == kEscape) {
            out.append(kEscape).append(kEscape);
            i += kEscape.size();
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::string decode_text(std::string_view stored) {
    if (stored.find(kEscape) == std::string_view::npos) return std::string(stored);
    std::string out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size();) {
        if (stored.substr(i, kEscape.size()) == kEscape) {
            const std::string_view next = stored.substr(i + kEscape.size(), kEscape.size());
            if (next == kEscapedNul) {
                out.push_back('\0');
                i += 2 * kEscape.size();
                continue;
            }
            if (next == kEscape) {
                out.append(kEscape);
                i += 2 * kEscape.size();
                continue;
            }
        }
        out.push_back(stored[i]);
        ++i;
    }
    return out;
}

std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

Expected<double, std::string> parse_double(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
        return fail("not a number: " + std::string(text.substr(0, 40)));
    }
    return value;
}

std::string text_array(std::span<const std::string> elements) {
    std::string out = "{";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('"');
        for (char c : elements[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

std::string any_lexeme_query(std::span<const std::string> lexemes) {
    std::string out;
    for (const std::string& lexeme : lexemes) {
        if (!out.empty()) out.append(" | ");
        out.push_back('\'');
        for (char c : lexeme) {
            if (c == '\'' || c == '\\') out.push_back(c);
            out.push_back(c);
        }
        out.push_back('\'');
    }
    return out;
}

std::int64_t lock_key(std::initializer_list<std::string_view> parts) {
    std::uint64_t hash = 14695981039346656037ULL;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) {
            hash ^= 0xFFu;  // a byte no UTF-8 text holds
            hash *= 1099511628211ULL;
        }
        first = false;
        for (unsigned char c : part) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
    }
    std::int64_t key = 0;
    std::memcpy(&key, &hash, sizeof key);
    return key;
}

}  // namespace quenlith_postgres::codec
