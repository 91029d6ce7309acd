// Where the quarnvale server runs. Fixed when the program is built; this build is always native.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

struct Layer {
    enum class Kind { Native = 0, Lima = 1, Wsl = 2 };
    Kind kind = Kind::Native;
    // The application data directory for lima (its tools live there) and wsl (its image); empty
    // for native.
    std::filesystem::path dir;

    std::string_view name() const {
        static constexpr std::string_view names[] = {"native", "lima", "wsl"};
        return names[static_cast<int>(kind)];
    }
};

// The layer this build uses.
inline Layer build_layer(const std::filesystem::path& /*data_dir*/) { return Layer{}; }

}  // namespace qv
