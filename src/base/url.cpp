/*
 * Parses URL text into Url values with a character-at-a-time state machine modelled on the WHATWG
 * URL Standard's basic parser, and serialises them back through Url's accessors. parse_url trims
 * the input and strips tabs and newlines, then Parser::run walks it once. States collect text in
 * buffer_ and hand it to host, port, path, query or fragment handling, stepping p_ back to make
 * the next state see the same character again. Hosts go through parse_host, which chooses between
 * IPv6, opaque, IDNA domain and IPv4 parsing. An optional base Url supplies scheme, authority,
 * path and query for relative input.
 */
#include "base/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace qv {

namespace {

// These texts are the error values of parse_url and the host parsers, passed to callers unchanged.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kBadIdn = "invalid international domain name";

// at() returns this past the end of the input, so each state gets one final end-of-input step.
// Bytes are read as unsigned char (0..255), so no byte can equal it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// c must already be a hex digit. OR-ing 0x20 lower-cases A-F, so 'B' (0x42) becomes 'b' (0x62) and
// yields 11.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// ASCII letters only: 'A' (65) plus 32 is 'a' (97). Bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ---- percent-encode sets ---------------------------------------------------------------------

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != chars.npos;
    };
    switch (set) {
        case Set::C0:
            return false;
        case Set::Fragment:
            return any(" \"<>`");
        case Set::Query:
            return any(" \"#<>");
        case Set::SpecialQuery:
            return any(" \"#<>'");
        case Set::Path:
            return any(" \"#<>?`{}");
        case Set::Userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

// Hex digits are upper-case, so a space in Path gives "%20" and UTF-8 byte 0xC3 gives "%C3".
void percent_encode_into(std::string& out, unsigned char c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// Only '%' followed by two hex digits decodes, so "%41b" gives "Ab" while "%4g" and a trailing
// "%4" are copied literally. Decoded bytes can be any value, and parse_host checks the result for
// forbidden characters afterwards.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- schemes ---------------------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
    // These schemes make backslash act as a slash, require a non-empty parsed host, and for all
    // but file have a default port.
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- hosts -----------------------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
    // The explicit length 17 keeps the leading NUL byte in the view; built from the literal alone,
    // the view would end at that NUL.
    constexpr std::string_view chars = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// Domains additionally forbid every C0 control, '%' and DEL. A '%' left after percent-decoding, as
// in "a%25b", therefore rejects the host.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The serialised host text, brackets included for IPv6, together with the kind of host it came
// from.
struct Host {
    std::string text;
    Url::HostKind kind;
};

// "0x" or "0X" selects hex and a leading 0 selects octal, otherwise the number is decimal: "0x7f"
// gives 127, "017" gives 15, "08" fails, and "0x" alone gives 0. An empty part yields nullopt,
// which makes an IPv4 parse fail.
std::optional<uint64_t> parse_ipv4_number(std::string_view s, bool& bad) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate; fails below anyway
    }
    (void)bad;
    return v;
}

// Empty parts are kept, so "a..b." gives {"a", "", "b", ""}. The result always has at least one
// element, which makes back() safe in callers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One trailing dot is ignored, so "1.2.3.4." tests "4". "foo.0x10" counts as ending in a number,
// which sends the whole host to parse_ipv4 and fails on "foo" instead of accepting a domain.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
        return true;
    bool bad = false;
    return parse_ipv4_number(last, bad).has_value();
}

std::expected<Host, std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(kBadIpv4);
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        bool bad = false;
        auto n = parse_ipv4_number(p, bad);
        if (!n) return std::unexpected(kBadIpv4);
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(kBadIpv4);
    }
    const size_t n = numbers.size();
    // The limit on the last number is 2^(8*(5-n)), so a single number may reach 2^32-1 and the
    // fourth of four numbers may reach 255. n is 1 to 4 here because split_dots never returns
    // nothing and more than four parts are refused.
    if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::unexpected(kBadIpv4);
    uint64_t v = numbers.back();
    for (size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
    std::string text = std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) +
                       "." + std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
    return Host{std::move(text), Url::HostKind::Ipv4};
}

// Takes the text between the brackets and fills eight 16-bit pieces. compress records the piece
// index where "::" occurred. Any malformed input returns the same error.
std::expected<Host, std::string> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    auto at = [&](size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
    };
    const auto fail = std::unexpected(std::string(kBadIpv6));
    // A leading colon must be part of "::", so ":1" fails. The "::" itself takes up one piece
    // index.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail;
        // A "::" after groups takes a piece index too, so it always stands for at least one zero
        // group: seven groups followed by "::8" reach piece 8 before "8" is read, and fail.
        if (at(p) == ':') {
            if (compress != -1) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        // At most four hex digits are read. A fifth hex digit is neither '.', ':' nor the end of
        // input, and fails at the final else below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            p -= length;
            if (piece > 6) return fail;
            int seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (!is_digit(at(p))) return fail;
                while (is_digit(at(p))) {
                    const int d = at(p) - '0';
                    if (v4 == -1)
                        v4 = d;
                    else if (v4 == 0)
                        return fail;
                    else
                        v4 = v4 * 10 + d;
                    if (v4 > 255) return fail;
                    ++p;
                }
                a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail;
            // The IPv4 tail must end the address, so the loop stops here and compression follows.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A group followed by a colon at the end, such as "1:", fails.
            if (at(p) == kEof) return fail;
        } else if (at(p) != kEof) {
            return fail;
        }
        a[piece++] = static_cast<uint16_t>(value);
    }
    // The pieces after the "::" are moved to the end, last piece first. For "1::2", a is {1, 0, 2,
    // 0, ...} with compress 2 and piece 3; one swap of a[7] with a[2] gives {1, 0, 0, 0, 0, 0, 0,
    // 2}.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    // Serialise, compressing the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    // A run must be longer than best_len, which starts at 1, so a single zero piece is never
    // compressed and the first of equally long runs wins. {1, 0, 0, 0, 0, 0, 0, 2} gives "[1::2]".
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    // The colon after the previous piece plus ":" written here make "::". At index 0 there is no
    // previous colon, hence "::". {1, 0, 0, 0, 0, 0, 0, 0} serialises as "[1::]" because the
    // trailing zeros are skipped.
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string h;
        uint16_t v = a[i];
        do {
            // Lower-case hex without leading zeros, so 0x00ab becomes "ab" and 0 becomes "0".
            h.insert(h.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    out += ']';
    return Host{std::move(out), Url::HostKind::Ipv6};
}

// libidn2 runs with non-transitional processing and NFC input normalisation. ASCII labels already
// starting with "xn--" go through it too, so their Punycode is checked. An empty result is
// rejected with kBadIdn.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    // Plain ASCII labels only need lower-casing; the rest goes through IDNA processing.
    const bool plain = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered = domain;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    bool has_ace = false;
    for (auto label : split_dots(lowered)) has_ace |= label.starts_with("xn--");
    std::string result;
    if (plain && !has_ace) {
        result = std::move(lowered);
    } else {
        char* out = nullptr;
        const int rc =
            idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        // libidn2 allocates out, so it is released with idn2_free on both the failure and success
        // paths.
        if (rc != IDN2_OK) {
            if (out) idn2_free(out);
            return std::unexpected(kBadIdn);
        }
        result = out;
        idn2_free(out);
        std::transform(result.begin(), result.end(), result.begin(), lower);
    }
    if (result.empty()) return std::unexpected(kBadIdn);
    return result;
}

// Used for non-special schemes: forbidden host characters fail, but '%' is allowed. Only controls
// and non-ASCII bytes are encoded, so "héllo" becomes "h%C3%A9llo", and empty input gives an empty
// opaque host.
std::expected<Host, std::string> parse_opaque_host(std::string_view in) {
    for (unsigned char c : in) {
        if (forbidden_host_char(c)) return std::unexpected(kBadDomainChar);
    }
    std::string out;
    for (unsigned char c : in) percent_encode_into(out, c, Set::C0);
    return Host{std::move(out), Url::HostKind::Opaque};
}

// Brackets mean IPv6 for any scheme. Otherwise non-special hosts stay opaque. Special hosts must
// be non-empty and are percent-decoded, converted by IDNA and checked for forbidden characters,
// then parsed as IPv4 when the last label is numeric.
std::expected<Host, std::string> parse_host(std::string_view in, bool not_special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::unexpected(kBadIpv6);
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (not_special) return parse_opaque_host(in);
    if (in.empty()) return std::unexpected(kEmptyHost);
    auto ascii = domain_to_ascii(percent_decode(in));
    if (!ascii) return std::unexpected(ascii.error());
    for (unsigned char c : *ascii) {
        if (forbidden_domain_char(c)) return std::unexpected(kBadDomainChar);
    }
    // "example.123" ends in a number, so it is rejected by parse_ipv4 rather than kept as a
    // domain.
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return Host{std::move(*ascii), Url::HostKind::Domain};
}

// ---- paths -----------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Only ".." has two characters, since each "%2e" takes three. The lower-cased copy lets ".%2E" and
// "%2E%2e" match.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), lower);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// With normalized_only, "c|" is rejected and only "c:" counts. Otherwise both forms are drive
// letters.
bool is_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The drive letter must be the whole string or be followed by a path or query/fragment delimiter:
// "c:/x" and "c:" match, "c:x" does not.
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A relative reference keeps the base's credentials, host and port.
void take_authority(Url& url, const Url& base) {
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.host_kind = base.host_kind;
    url.port = base.port;
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
    if (!url.path.empty()) url.path.pop_back();
}

// ---- the state machine -----------------------------------------------------------------------

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Leading and trailing bytes up to 0x20 (controls and space) are cut, then every tab, LF and CR
// inside is dropped: " a\tb\n" becomes "ab".
std::string preprocess(std::string_view input) {
    size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
        const char c = input[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Single-use: run() moves url_ out, so each Parser parses one input.
class Parser {
  public:
    Parser(std::string in, const Url* base) : in_(std::move(in)), base_(base) {}

    std::expected<Url, std::string> run();

  private:
    int c() const { return at(p_); }
    int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
    std::string_view remaining() const {
        return p_ + 1 <= in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
    }
    bool special() const { return is_special_scheme(url_.scheme); }
    bool special_slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }

    std::string in_;
    const Url* base_;
    Url url_;
    // Index of the current byte. A state writes --p_ to have the next state reread the same byte,
    // because the loop's ++p_ undoes it. From 0 it wraps to SIZE_MAX and the increment brings it
    // back to 0.
    size_t p_ = 0;
    std::string buffer_;
    // at_sign_seen_ is set by the first '@' in the authority. inside_brackets_ stops colons of an
    // IPv6 literal from starting a port. password_token_seen_ marks the first ':' of the userinfo.
    bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

std::expected<Url, std::string> Parser::run() {
    State state = State::SchemeStart;
    for (;; ++p_) {
        const int ch = c();
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(ch)) {
                    buffer_ += lower(static_cast<char>(ch));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // p_ is 0 here, so the decrement wraps and NoScheme starts at the first byte.
                    --p_;
                }
                break;

            case State::Scheme:
                if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
                    buffer_ += lower(static_cast<char>(ch));
                } else if (ch == ':') {
                    // buffer_ is cleared after the move so the next state starts from a known
                    // empty string.
                    url_.scheme = std::move(buffer_);
                    buffer_.clear();
                    if (url_.scheme == "file") {
                        state = State::File;
                    } else if (special() && base_ && base_->scheme == url_.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p_ + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p_;
                    } else {
                        // No slash after the colon, as in "mailto:x", makes the rest an opaque
                        // path.
                        url_.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme, as with "a b" or "foo/bar", or the end of input without a
                    // colon: parsing restarts from byte 0 as a scheme-less reference. Setting p_
                    // to -1 makes the loop's increment land on 0.
                    buffer_.clear();
                    state = State::NoScheme;
                    p_ = static_cast<size_t>(-1);
                }
                break;

            case State::NoScheme:
                if (!base_) return std::unexpected(kNoBase);
                // A base with an opaque path only accepts a fragment-only reference: against
                // "mailto:a", "#x" gives "mailto:a#x" and anything else fails.
                if (base_->opaque_path && ch != '#') return std::unexpected(kOpaqueBase);
                if (base_->opaque_path && ch == '#') {
                    url_.scheme = base_->scheme;
                    url_.opaque_path = true;
                    url_.opaque = base_->opaque;
                    url_.query = base_->query;
                    url_.fragment = "";
                    state = State::Fragment;
                } else if (base_->scheme != "file") {
                    state = State::Relative;
                    --p_;
                } else {
                    state = State::File;
                    --p_;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (ch == '/' && at(p_ + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    state = State::Relative;
                    --p_;
                }
                break;

            case State::PathOrAuthority:
                if (ch == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p_;
                }
                break;

            case State::Relative:
                url_.scheme = base_->scheme;
                if (ch == '/') {
                    state = State::RelativeSlash;
                } else if (special() && ch == '\\') {
                    state = State::RelativeSlash;
                } else {
                    take_authority(url_, *base_);
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (ch == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (ch == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    } else if (ch != kEof) {
                        // A path segment replaces the base's last segment and drops its query: "c"
                        // against "/a/b?q" gives "/a/c".
                        url_.query.reset();
                        shorten_path(url_);
                        state = State::Path;
                        --p_;
                    }
                }
                break;

            case State::RelativeSlash:
                // For special schemes a second slash or backslash starts the authority, and
                // further slashes are skipped. Non-special "//" goes straight to Authority.
                if (special() && (ch == '/' || ch == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (ch == '/') {
                    state = State::Authority;
                } else {
                    // "/x" keeps the base's authority but builds its path from scratch.
                    take_authority(url_, *base_);
                    state = State::Path;
                    --p_;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (ch == '/' && at(p_ + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    // A special scheme without "//", as in "http:h", still reads an authority: p_
                    // is stepped back so the byte is reread.
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p_;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (ch != '/' && ch != '\\') {
                    state = State::Authority;
                    --p_;
                }
                break;

            case State::Authority:
                if (ch == '@') {
                    // Each later '@' turns the previous one into data, because "%40" is outside
                    // the Userinfo set and survives encoding: "a@b@h" gives username "a%40b".
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (unsigned char b : buffer_) {
                        // Only the first ':' splits the username from the password. Later colons
                        // are percent-encoded into the password.
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        percent_encode_into(password_token_seen_ ? url_.password : url_.username, b,
                                            Set::Userinfo);
                    }
                    buffer_.clear();
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    if (at_sign_seen_ && buffer_.empty()) return std::unexpected(kEmptyHost);
                    // The text after the last '@' is reread by Host: p_ moves back over the
                    // buffered bytes plus one for the loop's increment. Without any '@', the whole
                    // authority is reread.
                    p_ -= buffer_.size() + 1;
                    buffer_.clear();
                    state = State::Host;
                } else {
                    buffer_ += static_cast<char>(ch);
                }
                break;

            case State::Host:
                // A ':' inside brackets belongs to the IPv6 literal, so "[::1]:80" reaches Port
                // only after ']'.
                if (ch == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return std::unexpected(kEmptyHost);
                    auto host = parse_host(buffer_, !special());
                    if (!host) return std::unexpected(host.error());
                    url_.host = std::move(host->text);
                    url_.host_kind = host->kind;
                    buffer_.clear();
                    state = State::Port;
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    --p_;
                    if (special() && buffer_.empty()) return std::unexpected(kEmptyHost);
                    auto host = parse_host(buffer_, !special());
                    if (!host) return std::unexpected(host.error());
                    url_.host = std::move(host->text);
                    // An empty buffer gives Empty rather than the Opaque kind that
                    // parse_opaque_host would report for "".
                    url_.host_kind = buffer_.empty() ? Url::HostKind::Empty : host->kind;
                    buffer_.clear();
                    state = State::PathStart;
                } else {
                    if (ch == '[') inside_brackets_ = true;
                    if (ch == ']') inside_brackets_ = false;
                    buffer_ += static_cast<char>(ch);
                }
                break;

            case State::Port:
                if (is_digit(ch)) {
                    buffer_ += static_cast<char>(ch);
                } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' ||
                           (special() && ch == '\\')) {
                    if (!buffer_.empty()) {
                        // Leading zeros are allowed; only the value counts.
                        size_t i = buffer_.find_first_not_of('0');
                        // Leading zeros are stripped: "00080" gives "80", and all zeros give "0".
                        std::string digits = i == std::string::npos ? "0" : buffer_.substr(i);
                        // The length check comes first, so std::stoul never sees more than five
                        // digits and cannot throw out_of_range: "99999" passes it and fails on the
                        // value.
                        if (digits.size() > 5 || std::stoul(digits) > 65535) {
                            return std::unexpected(kBadPort);
                        }
                        const auto port = static_cast<uint16_t>(std::stoul(digits));
                        if (default_port(url_.scheme) == port)
                            url_.port.reset();
                        else
                            url_.port = port;
                        buffer_.clear();
                    }
                    state = State::PathStart;
                    --p_;
                } else {
                    return std::unexpected(kBadPort);
                }
                break;

            case State::File:
                url_.scheme = "file";
                url_.host = "";
                url_.host_kind = Url::HostKind::Empty;
                if (ch == '/' || ch == '\\') {
                    state = State::FileSlash;
                } else if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    url_.host_kind = base_->host_kind;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (ch == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (ch == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    } else if (ch != kEof) {
                        url_.query.reset();
                        // A reference starting with a drive letter, such as "c:/x", replaces the
                        // base path. Otherwise the base path loses its last segment.
                        if (!starts_with_drive_letter(std::string_view(in_).substr(p_))) {
                            shorten_path(url_);
                        } else {
                            url_.path.clear();
                        }
                        state = State::Path;
                        --p_;
                    }
                } else {
                    state = State::Path;
                    --p_;
                }
                break;

            case State::FileSlash:
                if (ch == '/' || ch == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ && base_->scheme == "file") {
                        url_.host = base_->host;
                        url_.host_kind = base_->host_kind;
                        if (!starts_with_drive_letter(std::string_view(in_).substr(p_)) &&
                            !base_->path.empty() && is_drive_letter(base_->path[0], true)) {
                            url_.path.push_back(base_->path[0]);
                        }
                    }
                    state = State::Path;
                    --p_;
                }
                break;

            case State::FileHost:
                if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                    --p_;
                    if (is_drive_letter(buffer_)) {
                        state = State::Path;  // the buffer is a drive letter, not a host
                    } else if (buffer_.empty()) {
                        url_.host = "";
                        url_.host_kind = Url::HostKind::Empty;
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer_, false);
                        if (!host) return std::unexpected(host.error());
                        if (host->text == "localhost") {
                            url_.host = "";
                            url_.host_kind = Url::HostKind::Empty;
                        } else {
                            url_.host = std::move(host->text);
                            url_.host_kind = host->kind;
                        }
                        buffer_.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer_ += static_cast<char>(ch);
                }
                break;

            case State::PathStart:
                // Special schemes consume one leading slash or backslash here. Non-special ones
                // handle '?' and '#' directly and leave the path empty at the end of input.
                if (special()) {
                    state = State::Path;
                    if (ch != '/' && ch != '\\') --p_;
                } else if (ch == '?') {
                    url_.query = "";
                    state = State::Query;
                } else if (ch == '#') {
                    url_.fragment = "";
                    state = State::Fragment;
                } else if (ch != kEof) {
                    state = State::Path;
                    if (ch != '/') --p_;
                }
                break;

            case State::Path:
                if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' ||
                    ch == '#') {
                    const bool slash = ch == '/' || (special() && ch == '\\');
                    // ".." removes the last segment. At the end of the path it also adds an empty
                    // segment, so "/a/b/.." gives "/a/" while "/a/b/../c" gives "/a/c". A "." adds
                    // an empty segment only at the end: "/a/." gives "/a/".
                    if (is_double_dot(buffer_)) {
                        shorten_path(url_);
                        if (!slash) url_.path.emplace_back();
                    } else if (is_single_dot(buffer_) && !slash) {
                        url_.path.emplace_back();
                    } else if (!is_single_dot(buffer_)) {
                        // Only the first segment of a file path is normalised, so "c|" becomes
                        // "c:".
                        if (url_.scheme == "file" && url_.path.empty() &&
                            is_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        url_.path.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (ch == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (ch == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Bytes are encoded as they arrive, so a space becomes "%20" while an existing
                    // "%2e" passes through and is recognised as a dot above.
                    percent_encode_into(buffer_, static_cast<unsigned char>(ch), Set::Path);
                }
                break;

            case State::OpaquePath:
                if (ch == '?') {
                    url_.query = "";
                    state = State::Query;
                } else if (ch == '#') {
                    url_.fragment = "";
                    state = State::Fragment;
                } else if (ch == ' ') {
                    // A space just before '?' or '#' becomes "%20", and any other space stays
                    // literal: "a ?q" gives "a%20" and "a b" stays "a b".
                    const int next = at(p_ + 1);
                    url_.opaque += (next == '?' || next == '#') ? "%20" : " ";
                } else if (ch != kEof) {
                    percent_encode_into(url_.opaque, static_cast<unsigned char>(ch), Set::C0);
                }
                break;

            case State::Query:
                if (ch == '#' || ch == kEof) {
                    // The query is buffered raw and encoded once at its end. Every transition into
                    // Query sets query to "", so dereferencing it is valid. "'" becomes %27 only
                    // for special schemes.
                    const Set set = special() ? Set::SpecialQuery : Set::Query;
                    for (unsigned char b : buffer_) percent_encode_into(*url_.query, b, set);
                    buffer_.clear();
                    if (ch == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer_ += static_cast<char>(ch);
                }
                break;

            case State::Fragment:
                // Every transition into Fragment sets fragment to "", so it can be appended to
                // directly.
                if (ch != kEof) {
                    percent_encode_into(*url_.fragment, static_cast<unsigned char>(ch),
                                        Set::Fragment);
                }
                break;
        }
        // The loop stops only after the end-of-input step leaves p_ at or past the end. A state
        // that rewinds at the end of input has the next state handle the end of input again. The
        // -1 check keeps Scheme's restart from ending the parse.
        if (ch == kEof && p_ != static_cast<size_t>(-1) && p_ >= in_.size()) break;
    }
    // Moving is required because url_ is a member, not a local that would be moved on return.
    return std::move(url_);
}

}  // namespace

// ---- Url -------------------------------------------------------------------------------------

bool Url::special() const { return is_special_scheme(scheme); }

// file and non-special schemes have no default port, so origin() reports "null" for them and
// same_origin never matches them.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A URL without a host gives "". The port appears only when it differs from the default, since the
// parser drops default ports.
std::string Url::host_and_port() const {
    if (!host) return "";
    return port ? *host + ":" + std::to_string(*port) : *host;
}

// Each segment is preceded by '/', so {"a", "b"} gives "/a/b" and an empty list gives "".
std::string Url::pathname() const {
    if (opaque_path) return opaque;
    std::string out;
    for (const auto& seg : path) {
        out += '/';
        out += seg;
    }
    return out;
}

// An empty query or fragment gives "", although href() still writes the bare "?" or "#".
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += host_and_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // A hostless path that starts with an empty segment would serialise as "//x" and be
        // reparsed as an authority. The "/." prefix keeps it a path.
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// A blob URL takes its origin from the URL held in its path, and only when that URL is http or
// https. Everything else is "null".
std::string Url::origin() const {
    if (scheme == "blob") {
        auto inner = parse_url(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (!default_port(scheme)) return "null";  // file and non-special schemes
    return scheme + "://" + host_and_port();
}

bool same_origin(const Url& a, const Url& b) {
    // Both sides must have default ports, and the omitted port is filled with the scheme's default
    // before comparing. Two URLs with "null" origins are never the same origin, even when they are
    // identical.
    const auto pa = default_port(a.scheme), pb = default_port(b.scheme);
    if (!pa || !pb) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port.value_or(*pa) == b.port.value_or(*pb);
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
    // Inputs over 0xFFFFFFFF bytes are refused before preprocessing copies them.
    if (input.size() > 0xFFFFFFFFull)
        return std::unexpected("URLs more than 4 GB are not supported");
    return Parser(preprocess(input), base).run();
}

}  // namespace qv
