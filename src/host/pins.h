// The pinned versions, addresses and digests of everything the application fetches or installs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Pinned {
    std::string url;
    std::string sha256;
};

struct ServerPin {
    std::string version;
    std::string installer;
    std::string installer_sha256;
};

struct LimaPin {
    std::string version;
    Pinned darwin_aarch64;
    Pinned darwin_x86_64;
};

struct ByArch {
    std::optional<Pinned> aarch64;
    std::optional<Pinned> x86_64;
};

struct Pins {
    ServerPin quarnvale;
    LimaPin lima;
    ByArch guest;
    ByArch wsl;
};

// Parses a pins document. Unknown members are skipped at every level; a missing required member,
// a duplicate member or a value of the wrong type is an error. Records are read in the file's
// order, and the error names the first problem and its place ("… at line L column C").
std::expected<Pins, std::string> parse_pins(std::string_view text);

// The compiled-in pins, parsed on first use (thread-safe, once per process). A document that does
// not parse stops the program with "pins.json is valid: ...".
const Pins& pins();

// The name of the processor this build is for: "x86_64" or "aarch64".
std::string_view build_arch();

// The build processor's entry of a ByArch, or none.
const std::optional<Pinned>& for_build_arch(const ByArch& by_arch);

}  // namespace qv
