/*
 * Builds the application context from the texts and the compressed asset table linked into the
 * program, then answers the web view's questions against it. These are which asset serves a
 * request, which Content-Security-Policy goes with an HTML page, whether an address is the app's
 * page, and whether a command or an opener URL is permitted. embedded_web_assets hashes the two
 * injected scripts, and the table it returns goes into build_generated_context, so csp_header can
 * allow those scripts.
 */
#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "webview/webview.h"

namespace qv {

namespace embedded {
extern const std::string_view app_config_json;
extern const std::string_view grant_json;
extern const std::string_view bridge_js;
extern const std::string_view opener_js;
extern const std::string_view icon_rgba;
extern const EmbeddedAsset web_assets[];
extern const std::size_t web_assets_count;
}  // namespace embedded

namespace {

std::string sha256_base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char out[64];
    // A SHA-256 digest is 32 bytes. Its base64 form is 44 characters plus the terminator
    // EVP_EncodeBlock writes, which fits in the 64-byte buffer.
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A % needs two hex digits after it; a short or malformed escape such as "%4" or "%zz" is
        // copied as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

const EmbeddedAsset* find_asset(const WebAssetTable& table, std::string_view key) {
    auto* end = table.assets + table.count;
    // This is a binary search, so the table must be sorted by path in the byte order string_view's
    // operator< uses, or assets are missed.
    auto* it =
        std::lower_bound(table.assets, end, key,
                         [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
    return (it != end && it->path == key) ? it : nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    size_t decoded = asset.size;
    auto rc = BrotliDecoderDecompress(asset.compressed.size(),
                                      reinterpret_cast<const uint8_t*>(asset.compressed.data()),
                                      &decoded, reinterpret_cast<uint8_t*>(out.data()));
    // Output that is not exactly the recorded uncompressed size fails, just like a decode error.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return out;
}

std::string content_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".json", "application/json"}, {".woff2", "font/woff2"},      {".woff", "font/woff"},
        {".ico", "image/x-icon"},      {".wasm", "application/wasm"}, {".txt", "text/plain"},
    };
    for (auto& [ext, type] : types) {
        // Matching is by suffix in table order; any path not listed is served as generic bytes.
        if (path.ends_with(ext)) return std::string(type);
    }
    return "application/octet-stream";
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // '*' matches any run of characters; everything else literally.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // On a mismatch after a star, the star is retried one character further on. For "a*c" against
    // "abbc", the star is taken at t=1, fails at t=1 and t=2, and 'c' then matches at t=3.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

WebAssetTable embedded_web_assets() {
    WebAssetTable table{embedded::web_assets, embedded::web_assets_count, {}};
    for (auto script : {embedded::bridge_js, embedded::opener_js}) {
        // Each hash is quoted in the CSP source form 'sha256-...' and covers the exact bytes of
        // its embedded script.
        table.global_script_hashes.push_back("'sha256-" + sha256_base64(script) + "'");
    }
    return table;
}

AppContext build_generated_context(const WebAssetTable& assets) {
    // The texts are fixed at build time; a document that does not parse is a broken build, which
    // the caller turns into a fatal stop.
    const Json config = Json::parse(embedded::app_config_json);
    const Json grant = Json::parse(embedded::grant_json);

    AppContext ctx;
    // at throws when a required key is missing, so a missing field also stops the build of the
    // context.
    ctx.product_name = config.at("productName");
    ctx.identifier = config.at("identifier");
    ctx.version = config.at("version");
    ctx.description = config.at("package").at("description");

    const Json& w = config.at("windows").at(0);
    WindowConfig& win = ctx.main_window;
    win.label = w.at("label");
    win.url = w.at("url");
    win.title = w.value("title", win.title);
    win.width = w.value("width", win.width);
    win.height = w.value("height", win.height);
    win.min_width = w.value("minWidth", 0);
    win.min_height = w.value("minHeight", 0);
    if (w.contains("backgroundColor")) {
        // backgroundColor must be an array of at least four integers, stored into background in
        // order.
        for (int i = 0; i < 4; ++i) win.background[i] = w.at("backgroundColor").at(i).get<int>();
        win.has_background = true;
    }
    for (auto& [directive, sources] : config.at("security").at("csp").items()) {
        ctx.csp.emplace_back(directive, sources.get<std::string>());
    }

    for (auto& [cmd, scope] : grant.at("commands").items()) {
        // A number names the scope this command uses in scope_urls; any other value gives 0.
        ctx.grant.commands[cmd] = scope.is_number() ? scope.get<int>() : 0;
    }
    ctx.grant.windows = grant.at("windows").get<std::vector<std::string>>();
    // Only the context "local" limits the grant to local origins.
    ctx.grant.local_only = grant.at("context") == "local";
    for (auto& [number, scope] : grant.at("scopes").items()) {
        auto& urls = ctx.grant.scope_urls[std::stoi(number)];
        for (auto& entry : scope.at("allow")) urls.push_back(entry.at("url"));
    }

    ctx.icon_rgba = embedded::icon_rgba;
    ctx.assets = assets;
    return ctx;
}

std::string csp_header(const AppContext& ctx) {
    std::string out;
    for (auto& [directive, sources] : ctx.csp) {
        if (!out.empty()) out += "; ";
        out += directive + " " + sources;
        // Only script-src gets the script hashes, and only when the configured CSP has that
        // directive.
        if (directive == "script-src") {
            for (auto& hash : ctx.assets.global_script_hashes) out += " " + hash;
        }
    }
    return out;
}

std::optional<ServedAsset> resolve_asset(const AppContext& ctx, std::string_view request_path) {
    std::string_view raw = request_path;
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    // The leading slash is stripped and put back, so the key starts with a slash whether or not
    // the request did; the root maps to index.html.
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string key = "/" + path;
    const EmbeddedAsset* asset = nullptr;
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if ((asset = find_asset(ctx.assets, candidate))) break;
    }
    if (!asset) return std::nullopt;
    auto bytes = decompress(*asset);
    if (!bytes) return std::nullopt;
    ServedAsset served{std::string(asset->path), std::move(*bytes), content_type_for(asset->path),
                       std::nullopt};
    // The content type and the CSP follow the matched asset's path, not the requested path.
    if (asset->path.ends_with(".html")) served.csp = csp_header(ctx);
    return served;
}

bool is_page_address(const AppContext& ctx, std::string_view uri) {
    const std::string_view origin = kPageOrigin;
    if (!uri.starts_with(origin)) return false;
    std::string_view path = uri.substr(origin.size());
    // Query and fragment are cut from both the address and the configured URL before they are
    // compared.
    path = path.substr(0, path.find_first_of("?#"));
    std::string_view page = ctx.main_window.url;
    page = page.substr(0, page.find_first_of("?#"));
    if (page.starts_with('/')) page.remove_prefix(1);
    // The bare origin, with or without a slash, is always the page; otherwise the path must be "/"
    // plus the configured page, such as "/index.html" for url "index.html".
    if (path.empty() || path == "/") return true;
    return !page.empty() && path.starts_with('/') && path.substr(1) == page;
}

std::optional<std::string> check_permission(const PermissionGrant& grant, std::string_view command,
                                            std::string_view window_label, bool local_origin) {
    const bool granted =
        grant.commands.contains(std::string(command)) && (local_origin || !grant.local_only) &&
        std::ranges::any_of(grant.windows, [&](const std::string& w) { return w == window_label; });
    if (granted) return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
}

bool opener_allows(const PermissionGrant& grant, std::string_view url) {
    // URLs are matched against the allow list of the scope that the opener command is granted
    // with; a missing command or scope allows nothing.
    auto it = grant.commands.find("plugin:opener|open_url");
    if (it == grant.commands.end()) return false;
    auto scope = grant.scope_urls.find(it->second);
    if (scope == grant.scope_urls.end()) return false;
    return std::ranges::any_of(
        scope->second, [&](const std::string& pattern) { return glob_match(pattern, url); });
}

}  // namespace qv
