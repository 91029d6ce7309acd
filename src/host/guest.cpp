/*
 * Builds and runs shell scripts in the host layer, and turns a finished run into either its output
 * or an error, with small UTF-8 helpers for trimming and cutting the failure text. guest_command
 * picks the program and arguments for the layer kind. run_guest_command starts that program
 * through run_capture. guest_result then maps the captured status and streams to stdout or to a
 * Failed error.
 */
#include "host/guest.h"

#include "base/utf8.h"
#include "host/child_env.h"
#include "host/lima.h"
#include "host/wsl.h"

namespace qv {

namespace {

// Cap, in Unicode scalar values, on the combined output kept in a Failed error.
constexpr size_t kOutputChars = 4000;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Decodes the character starting at `i` of valid UTF-8; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    // The length comes from the lead byte. A sequence that would run past the end is taken as one
    // byte, so reads stay in bounds. Example: "é" is C3 A9, so n is 2 and out is (0x03 << 6) |
    // 0x29 = 0xE9.
    size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    out = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) out = (out << 6) | (b(k) & 0x3f);
    return n;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        char32_t c;
        size_t n = decode_at(text, start, c);
        if (!is_white_space(c)) break;
        start += n;
    }
    size_t end = text.size();
    while (end > start) {
        size_t begin = end - 1;
        while (begin > start && is_continuation(static_cast<unsigned char>(text[begin]))) --begin;
        char32_t c;
        decode_at(text, begin, c);
        if (!is_white_space(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string_view first_chars(std::string_view text, size_t n) {
    size_t i = 0;
    // Each round takes one lead byte and its continuation bytes. An n of 0 gives an empty view,
    // and text shorter than n characters is returned whole.
    for (size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    }
    return text.substr(0, i);
}

Command guest_command(const Layer& layer, const Pins& pins, std::string_view script) {
    Command cmd;
    switch (layer.kind) {
        case Layer::Kind::Native:
            cmd.program = "sh";
            cmd.args = {"-c", std::string(script)};
            break;
        case Layer::Kind::Lima:
            cmd = lima::limactl_command(pins, layer.dir);
            cmd.args = {"shell", "--workdir",        "/", lima::kInstance, "sh",
                        "-c",    std::string(script)};
            break;
        case Layer::Kind::Wsl:
            cmd = wsl::wsl_command();
            cmd.args = {"-d", wsl::kDistribution, "-u", wsl::kUser, "--cd", "~", "-e", "sh",
                        "-c", std::string(script)};
            break;
    }
    // Applied to every layer's command after its program and arguments are set.
    sanitize_child_env(cmd);
    return cmd;
}

std::expected<std::string, CommandError> guest_result(std::string_view context,
                                                      const CapturedOutput& run) {
    std::string out = utf8_lossy(run.out);
    if (run.status.success()) return out;
    // Only on failure are stdout and then stderr joined, with no separator, then trimmed and cut;
    // success returns stdout untouched.
    std::string joined = out + utf8_lossy(run.err);
    return std::unexpected(CommandError::failed(
        context, run.status.text(), std::string(first_chars(trim_unicode(joined), kOutputChars))));
}

std::expected<std::string, CommandError> run_guest_command(
    const Layer& layer, const Pins& pins, std::string_view context, std::string_view script,
    std::stop_token st, std::optional<std::chrono::milliseconds> limit) {
    auto run = run_capture(guest_command(layer, pins, script), std::move(st), {.limit = limit});
    if (!run) return std::unexpected(CommandError::io(context, run.error()));
    return guest_result(context, *run);
}

}  // namespace qv
