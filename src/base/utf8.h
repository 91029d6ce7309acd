// Text from other programs' bytes.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD (as lossy decoders do: a maximal
// invalid prefix is one replacement).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace qv
