/*
 * Validates and repairs UTF-8 text. utf8_sequence measures one sequence at a time, and both public
 * functions walk the input with it. utf8_lossy copies each valid sequence and replaces each
 * invalid run with U+FFFD, advancing by the reported bad length. is_valid_utf8 stops at the first
 * failure.
 */
#include "base/utf8.h"

namespace qv {

namespace {

// Length of the valid UTF-8 sequence at `s` (1..4), or 0 with `bad` set to the number of bytes
// that form the maximal invalid prefix (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t need;
    // Only the first continuation byte has a narrowed range, set by the lead byte; this rejects
    // overlong forms, surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
        need = 1;
    else if (c == 0xe0)
        need = 2, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec)
        need = 2;
    else if (c == 0xed)
        need = 2, hi = 0x9f;
    else if (c >= 0xee && c <= 0xef)
        need = 2;
    else if (c == 0xf0)
        need = 3, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3)
        need = 3;
    else if (c == 0xf4)
        need = 3, hi = 0x8f;
    else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input counts as one invalid prefix of the k bytes
        // present.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char x = b(k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (x < l || x > h) {
            // The lead byte plus k-1 good continuations form the bad prefix. For E0 80, 80 is
            // below A0, so bad is 1 and 80 is then examined as its own invalid lead, giving two
            // replacements.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        size_t n = utf8_sequence(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        size_t n = utf8_sequence(bytes, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

}  // namespace qv
