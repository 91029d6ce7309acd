#include "agents/text.h"

#include <cstring>

namespace qv::agents {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t valid_sequence_length(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return len;
}

// Decodes one code point of valid UTF-8 at the start of `s` (length `len`).
char32_t decode(std::string_view s, size_t len) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (len == 1) return b(0);
    char32_t cp = b(0) & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    // From the front: decode forwards.
    while (!text.empty()) {
        size_t n = valid_sequence_length(text);
        if (n == 0 || !is_white_space(decode(text, n))) break;
        text.remove_prefix(n);
    }
    // From the back: find the start of the last code point.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::string_view last = text.substr(start);
        size_t n = valid_sequence_length(last);
        if (n != last.size() || !is_white_space(decode(last, n))) break;
        text.remove_suffix(last.size());
    }
    return text;
}

std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace qv::agents

namespace qv::agents {

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

}  // namespace qv::agents
