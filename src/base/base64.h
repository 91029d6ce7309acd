// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
//
// All functions are pure and safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv {

// Encodes bytes as standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// Decodes standard Base64 strictly: padding must complete the last group of four and stands
// nowhere else, the bits the last symbol leaves over must be zero, and any other character
// (white space included) is refused. The error is one of:
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {count}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

// The same, decoding into the text's own buffer (a body of many megabytes then never exists
// twice): on success `text` holds the bytes; on failure its content is undefined.
std::expected<void, std::string> base64_decode_strict_in_place(std::string& text);

}  // namespace qv
