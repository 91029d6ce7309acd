#include "base/base64.h"

#include <array>
#include <cstdint>

namespace qv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    t.fill(kInvalid);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

uint8_t morsel_of(char c) { return kTable[static_cast<uint8_t>(c)]; }

std::string invalid_symbol(size_t offset, char c) {
    return "Invalid symbol " + std::to_string(static_cast<uint8_t>(c)) + ", offset " +
           std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : kPad;
        out += kPad;
    }
    return out;
}

// The whole groups before the last one are decoded first; the last group (up to four
// characters, which may hold padding) is checked on its own. The order of the checks decides
// which message a text with several faults gets, so it is kept deliberately.
std::expected<std::string, std::string> base64_decode_strict(std::string_view in) {
    const size_t len = in.size();
    const size_t rem = len % 4;
    // A lone trailing character that is no symbol (a stray newline, say) is named first.
    if (rem == 1 && in.back() != kPad && morsel_of(in.back()) == kInvalid) {
        return std::unexpected(invalid_symbol(len - 1, in.back()));
    }
    size_t body_len = len - rem;
    if (rem == 0 && body_len >= 4) body_len -= 4;

    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (size_t i = 0; i < body_len; i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            const uint8_t m = morsel_of(in[i + k]);
            if (m == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
            n = (n << 6) | m;
        }
        out += static_cast<char>(n >> 16);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }

    // The last group.
    size_t morsels = 0, pads = 0, first_pad = 0;
    std::array<uint8_t, 4> m{};
    char last_symbol = 0;
    for (size_t k = 0; body_len + k < len; ++k) {
        const size_t offset = body_len + k;
        const char c = in[offset];
        if (c == kPad) {
            if (k < 2) return std::unexpected(invalid_symbol(pads > 0 ? first_pad : offset, c));
            if (pads == 0) first_pad = offset;
            ++pads;
            continue;
        }
        if (pads > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
        const uint8_t v = morsel_of(c);
        if (v == kInvalid) return std::unexpected(invalid_symbol(offset, c));
        last_symbol = c;
        m[morsels++] = v;
    }
    if (len > 0 && morsels < 2) {
        return std::unexpected("Invalid input length: " + std::to_string(body_len + morsels));
    }
    if ((pads + morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    if (morsels == 0) return out;

    const uint32_t n = (uint32_t(m[0]) << 26) | (uint32_t(m[1]) << 20) | (uint32_t(m[2]) << 14) |
                       (uint32_t(m[3]) << 8);
    const size_t bytes = morsels * 6 / 8;
    const uint32_t mask = ~0u >> (bytes * 8);
    if ((n & mask) != 0) {
        return std::unexpected("Invalid last symbol " +
                               std::to_string(static_cast<uint8_t>(last_symbol)) + ", offset " +
                               std::to_string(body_len + morsels - 1) + ".");
    }
    for (size_t b = 0; b < bytes; ++b) out += static_cast<char>((n >> (24 - 8 * b)) & 0xFF);
    return out;
}

}  // namespace qv
