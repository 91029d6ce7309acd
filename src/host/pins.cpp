#include "host/pins.h"

#include "base/json.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace qv {

namespace embedded {
extern const std::string_view pins_json;
}

namespace {

// The reader walks the token stream itself: the library's DOM would silently keep only the last
// of two members with one name, and a duplicate must be an error.
using PJson = nlohmann::json;

struct Reader {
    std::string error;

    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
};

template <typename F>
bool read_object(const PJson& value, const char* record, Reader& r, F&& on_member) {
    if (!value.is_object()) return r.fail(std::string("invalid type: expected ") + record);
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!on_member(it.key(), it.value())) return false;
    }
    return true;
}

bool read_string(const PJson& v, const std::string& key, std::string& out, Reader& r) {
    if (!v.is_string()) return r.fail("invalid type for `" + key + "`: expected a string");
    out = v.get<std::string>();
    return true;
}

bool need(bool seen, const char* key, Reader& r) {
    return seen || r.fail(std::string("missing field `") + key + "`");
}

bool read_pinned(const PJson& v, Pinned& out, Reader& r) {
    bool url = false, sha = false;
    return read_object(v, "struct Pinned", r,
                       [&](const std::string& k, const PJson& m) {
                           if (k == "url") return (url = true) && read_string(m, k, out.url, r);
                           if (k == "sha256") return (sha = true) && read_string(m, k, out.sha256, r);
                           return true;
                       }) &&
           need(url, "url", r) && need(sha, "sha256", r);
}

bool read_by_arch(const PJson& v, ByArch& out, Reader& r) {
    auto opt = [&](const PJson& m, std::optional<Pinned>& slot) {
        if (m.is_null()) return true;
        Pinned p;
        if (!read_pinned(m, p, r)) return false;
        slot = std::move(p);
        return true;
    };
    return read_object(v, "struct ByArch", r, [&](const std::string& k, const PJson& m) {
        if (k == "aarch64") return opt(m, out.aarch64);
        if (k == "x86_64") return opt(m, out.x86_64);
        return true;
    });
}

}  // namespace

std::expected<Pins, std::string> parse_pins(std::string_view text) {
    // Duplicate members are found with a parser callback, which sees every key as it is read.
    std::vector<std::set<std::string>> seen_keys;
    std::string duplicate;
    auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) seen_keys.emplace_back();
        else if (ev == E::object_end) seen_keys.pop_back();
        else if (ev == E::key && !seen_keys.empty()) {
            auto k = parsed.get<std::string>();
            if (!seen_keys.back().insert(k).second && duplicate.empty()) duplicate = k;
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");

    Reader r;
    Pins pins;
    bool q = false, l = false, g = false, w = false;
    bool ok = read_object(doc, "struct Pins", r, [&](const std::string& k, const nlohmann::json& m) {
        if (k == "quarnvale") {
            q = true;
            bool version = false, installer = false, sha = false;
            return read_object(m, "struct Quarnvale", r,
                               [&](const std::string& k2, const nlohmann::json& m2) {
                                   if (k2 == "version")
                                       return (version = true) &&
                                              read_string(m2, k2, pins.quarnvale.version, r);
                                   if (k2 == "installer")
                                       return (installer = true) &&
                                              read_string(m2, k2, pins.quarnvale.installer, r);
                                   if (k2 == "installerSha256")
                                       return (sha = true) &&
                                              read_string(m2, k2, pins.quarnvale.installer_sha256, r);
                                   return true;
                               }) &&
                   need(version, "version", r) && need(installer, "installer", r) &&
                   need(sha, "installerSha256", r);
        }
        if (k == "lima") {
            l = true;
            bool version = false, arm = false, x86 = false;
            return read_object(m, "struct Lima", r,
                               [&](const std::string& k2, const nlohmann::json& m2) {
                                   if (k2 == "version")
                                       return (version = true) &&
                                              read_string(m2, k2, pins.lima.version, r);
                                   if (k2 == "darwin-aarch64")
                                       return (arm = true) && read_pinned(m2, pins.lima.darwin_aarch64, r);
                                   if (k2 == "darwin-x86_64")
                                       return (x86 = true) && read_pinned(m2, pins.lima.darwin_x86_64, r);
                                   return true;
                               }) &&
                   need(version, "version", r) && need(arm, "darwin-aarch64", r) &&
                   need(x86, "darwin-x86_64", r);
        }
        if (k == "guest") return (g = true) && read_by_arch(m, pins.guest, r);
        if (k == "wsl") return (w = true) && read_by_arch(m, pins.wsl, r);
        return true;
    });
    ok = ok && need(q, "quarnvale", r) && need(l, "lima", r) && need(g, "guest", r) &&
         need(w, "wsl", r);
    if (!ok) return std::unexpected(r.error);
    return pins;
}

const Pins& pins() {
    static const Pins value = [] {
        auto parsed = parse_pins(embedded::pins_json);
        if (!parsed) {
            std::fprintf(stderr, "pins.json is valid: %s\n", parsed.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        return std::move(*parsed);
    }();
    return value;
}

std::string_view build_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

const std::optional<Pinned>& for_build_arch(const ByArch& by_arch) {
#if defined(__aarch64__)
    return by_arch.aarch64;
#else
    return by_arch.x86_64;
#endif
}

}  // namespace qv
