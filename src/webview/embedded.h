// What the build embeds: files compressed with Brotli, keyed by absolute path.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

struct EmbeddedAsset {
    std::string_view path;        // "/index.html"
    std::string_view compressed;  // one complete Brotli stream
    std::size_t size;             // decoded size
};

}  // namespace qv
