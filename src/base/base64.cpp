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

namespace {

// The whole groups before the last one are decoded first; the last group (up to four
// characters, which may hold padding) is checked on its own. The order of the checks decides
// which message a text with several faults gets, so it is kept deliberately.
//
// Writes the bytes to `out`, which has room for as many bytes as `in` has characters and may be
// `in` itself: each group is read whole before its bytes are written, and they land behind it.
// Answers how many bytes were written.
std::expected<size_t, std::string> decode_into(const char* in, size_t len, char* out) {
    const size_t rem = len % 4;
    // A lone trailing character that is no symbol (a stray newline, say) is named first.
    if (rem == 1 && in[len - 1] != kPad && morsel_of(in[len - 1]) == kInvalid) {
        return std::unexpected(invalid_symbol(len - 1, in[len - 1]));
    }
    size_t body_len = len - rem;
    if (rem == 0 && body_len >= 4) body_len -= 4;

    char* at = out;
    for (size_t i = 0; i < body_len; i += 4) {
        const uint8_t m0 = morsel_of(in[i]), m1 = morsel_of(in[i + 1]), m2 = morsel_of(in[i + 2]),
                      m3 = morsel_of(in[i + 3]);
        if ((m0 | m1 | m2 | m3) == kInvalid) {  // a symbol is 0..63: only kInvalid sets all bits
            for (size_t k = 0; k < 4; ++k) {
                if (morsel_of(in[i + k]) == kInvalid) {
                    return std::unexpected(invalid_symbol(i + k, in[i + k]));
                }
            }
        }
        const uint32_t n = (uint32_t(m0) << 18) | (uint32_t(m1) << 12) | (uint32_t(m2) << 6) | m3;
        at[0] = static_cast<char>(n >> 16);
        at[1] = static_cast<char>((n >> 8) & 0xFF);
        at[2] = static_cast<char>(n & 0xFF);
        at += 3;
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
    if (morsels == 0) return static_cast<size_t>(at - out);

    const uint32_t n = (uint32_t(m[0]) << 26) | (uint32_t(m[1]) << 20) | (uint32_t(m[2]) << 14) |
                       (uint32_t(m[3]) << 8);
    const size_t bytes = morsels * 6 / 8;
    const uint32_t mask = ~0u >> (bytes * 8);
    if ((n & mask) != 0) {
        return std::unexpected("Invalid last symbol " +
                               std::to_string(static_cast<uint8_t>(last_symbol)) + ", offset " +
                               std::to_string(body_len + morsels - 1) + ".");
    }
    for (size_t b = 0; b < bytes; ++b) *at++ = static_cast<char>((n >> (24 - 8 * b)) & 0xFF);
    return static_cast<size_t>(at - out);
}

}  // namespace

std::expected<std::string, std::string> base64_decode_strict(std::string_view in) {
    std::string out;
    std::expected<size_t, std::string> written;
    out.resize_and_overwrite(in.size(), [&](char* buffer, size_t) {
        written = decode_into(in.data(), in.size(), buffer);
        return written ? *written : 0;
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return out;
}

std::expected<void, std::string> base64_decode_strict_in_place(std::string& text) {
    auto written = decode_into(text.data(), text.size(), text.data());
    if (!written) return std::unexpected(std::move(written.error()));
    text.resize(*written);
    return {};
}

}  // namespace qv
