/*
 * Tests the generated application context that is built from a table of Brotli-compressed embedded
 * files. Fixture compresses each file and builds the sorted table, and context_with adds five
 * files and passes that table to build_generated_context. The tests then check how requests
 * resolve to files, with their content types and policy header, the window and identity settings,
 * the permission grant and opener scope, which addresses count as the page, and how suggested
 * download names are cleaned.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "webview/webview.h"

namespace qv {
namespace {

// A small table built at test time the way the build does it.
struct Fixture {
    // A deque leaves earlier elements in place on emplace_back, so the path and bytes given to
    // each asset keep their addresses as more files are added.
    std::deque<std::string> storage;
    std::vector<EmbeddedAsset> assets;

    void add(std::string path, const std::string& data) {
        // Sized for Brotli's worst case, plus slack; size is passed in as the buffer length and
        // comes back as the compressed length.
        size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
        std::string out(size, '\0');
        // Quality 5, window bits 22 and generic mode; the return value is not examined.
        BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        auto& p = storage.emplace_back(std::move(path));
        auto& c = storage.emplace_back(std::move(out));
        // The third field is the uncompressed length, which the later 9184-byte check relies on.
        assets.push_back({p, c, data.size()});
    }
    WebAssetTable table() {
        // Sorted by path before being handed out. The table holds assets.data(), which any later
        // add could reallocate, so the table is taken only after all adds.
        std::sort(assets.begin(), assets.end(),
                  [](auto& a, auto& b) { return a.path < b.path; });
        // The single hash here is what the policy test expects to find under script-src.
        return {assets.data(), assets.size(), {"'sha256-AAAA'"}};
    }
};

AppContext context_with(Fixture& f) {
    f.add("/index.html", "<!doctype html><p>page</p>");
    // 9184 bytes of one letter, so the decompressed length can be checked exactly.
    f.add("/assets/app.css", std::string(9184, 'c'));
    f.add("/docs.html", "<p>docs</p>");
    f.add("/guide/index.html", "<p>guide</p>");
    f.add("/brand/fonts/F.woff2", "wOF2");
    return build_generated_context(f.table());
}

TEST(AssetResolver, FallbacksAndTypes) {
    Fixture f;
    AppContext ctx = context_with(f);
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    };
    // An empty request, "/" and an unknown path all fall back to the index page. "/docs" gains
    // ".html", a trailing slash gains "index.html", and "%46" is percent-decoded to "F" before
    // lookup.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/sandboxes/abc", "/index.html", "text/html"},
        {"/docs", "/docs.html", "text/html"},
        {"/guide/", "/guide/index.html", "text/html"},
        {"/assets/app.css", "/assets/app.css", "text/css"},
        {"/brand/fonts/%46.woff2", "/brand/fonts/F.woff2", "font/woff2"},
    };
    for (const Case& c : cases) {
        auto served = resolve_asset(ctx, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // A policy header comes with HTML responses only.
        EXPECT_EQ(served->csp.has_value(), std::string_view(c.type) == "text/html") << c.request;
    }
    // Two resolves of the same file must give identical, fully decompressed bytes.
    auto css1 = resolve_asset(ctx, "/assets/app.css");
    auto css2 = resolve_asset(ctx, "/assets/app.css");
    EXPECT_EQ(css1->bytes.size(), 9184u);
    EXPECT_EQ(css1->bytes, css2->bytes);
}

TEST(AssetResolver, PolicyHeaderCarriesHashesUnderScriptSrcOnly) {
    Fixture f;
    AppContext ctx = context_with(f);
    const std::string csp = *resolve_asset(ctx, "/")->csp;
    EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
    // Rules out the hashes also appearing under style-src after 'unsafe-inline'.
    EXPECT_EQ(csp.find("style-src 'self' 'unsafe-inline' 'sha"), std::string::npos);
    EXPECT_NE(csp.find("connect-src ipc: http://ipc.localhost ws://127.0.0.1:* ws://localhost:*"),
              std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' data:"), std::string::npos);
}

TEST(Configuration, MainWindowAndIdentity) {
    Fixture f;
    AppContext ctx = context_with(f);
    EXPECT_EQ(ctx.identifier, "dev.quarnvale.desktop");
    EXPECT_EQ(ctx.product_name, "Quarnvale");
    EXPECT_EQ(ctx.version, "0.1.0");
    const WindowConfig& w = ctx.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Quarnvale");
    // Size and minimum size are compared as pairs so that a failure shows both numbers.
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1360, 880));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(960, 600));
    EXPECT_TRUE(w.has_background);
    EXPECT_EQ(w.background[0], 0x0A);
    EXPECT_EQ(w.background[1], 0x11);
    EXPECT_EQ(w.background[2], 0x50);
    EXPECT_EQ(w.background[3], 0xFF);
    EXPECT_EQ(ctx.icon_rgba.size(), 4096u);
    // The command count is pinned, so adding or dropping a grant entry shows up here.
    EXPECT_EQ(ctx.grant.commands.size(), 98u);
}

TEST(PermissionGrant, ChecksCommandWindowAndOrigin) {
    Fixture f;
    const PermissionGrant& g = context_with(f).grant;
    // A false result means allowed; a refusal compares equal to its message text. The same command
    // is refused for a window other than "main" and when the last argument is false.
    EXPECT_FALSE(check_permission(g, "plugin:window|inner_size", "main", true));
    EXPECT_FALSE(check_permission(g, "plugin:opener|open_url", "main", true));
    EXPECT_EQ(check_permission(g, "plugin:window|set_size", "main", true),
              "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(check_permission(g, "plugin:opener|open_path", "main", true),
              "Command plugin:opener|open_path not allowed by ACL");
    EXPECT_TRUE(check_permission(g, "plugin:window|inner_size", "preview-1", true));
    EXPECT_TRUE(check_permission(g, "plugin:window|inner_size", "main", false));
}

TEST(PermissionGrant, OpenerScopeAdmitsOnlyTheProductSites) {
    Fixture f;
    const PermissionGrant& g = context_with(f).grant;
    struct Case {
        const char* url;
        bool allowed;
    };
    // Only https on the product's own domain or its subdomains is allowed. Plain http, a
    // look-alike suffix, a userinfo prefix before another host, and a mailto address are all
    // refused.
    const Case cases[] = {
        {"https://quarnvale.dev/", true},
        {"https://docs.quarnvale.dev/guide/start", true},
        {"https://get.quarnvale.dev/install.sh", true},
        {"https://download.quarnvale.dev/x", true},
        {"http://quarnvale.dev/", false},
        {"https://example.org/", false},
        {"https://quarnvale.dev.example.org/", false},
        {"https://quarnvale.dev@example.org/", false},
        {"mailto:someone@quarnvale.dev", false},
    };
    for (const Case& c : cases) EXPECT_EQ(opener_allows(g, c.url), c.allowed) << c.url;
}

// Only the page itself may stand in the main view as a document; its own files may not.
TEST(PageAddress, OnlyTheRootAndThePageDocument) {
    Fixture f;
    AppContext ctx = context_with(f);
    struct Case {
        const char* uri;
        bool page;
    };
    // Only the root and the window's document count, with any query or fragment. The document's
    // escaped spelling, extra slashes, a port, another host, an upper-case host and other schemes
    // are all refused.
    const Case cases[] = {
        {"quarnvale://localhost", true},
        {"quarnvale://localhost/", true},
        {"quarnvale://localhost/index.html", true},
        {"quarnvale://localhost/index.html?idle", true},
        {"quarnvale://localhost/?x=1#top", true},
        {"quarnvale://localhost/index.html#sandbox", true},
        {"quarnvale://localhost/assets/app.css", false},
        {"quarnvale://localhost/assets/index-DSzq8Aj6.js", false},
        {"quarnvale://localhost/favicon.svg", false},
        {"quarnvale://localhost/docs.html", false},
        {"quarnvale://localhost/sandboxes/abc", false},
        {"quarnvale://localhost/%69ndex.html", false},
        {"quarnvale://localhost/index.html/", false},
        {"quarnvale://localhost//index.html", false},
        {"quarnvale://localhost:80/", false},
        {"quarnvale://localhost.example/", false},
        {"quarnvale://LOCALHOST/", false},
        {"http://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_page_address(ctx, c.uri), c.page) << c.uri;

    // A context whose page is another document: that one, and still the root.
    ctx.main_window.url = "large.html?x";
    EXPECT_TRUE(is_page_address(ctx, "quarnvale://localhost/large.html"));
    EXPECT_TRUE(is_page_address(ctx, "quarnvale://localhost/"));
    EXPECT_FALSE(is_page_address(ctx, "quarnvale://localhost/index.html"));
}

TEST(DownloadName, KeepsNoFolderAndNoHiddenName) {
    struct Case {
        std::string_view suggested;
        std::string offered;
    };
    // 300 ASCII bytes, 200 two-byte characters (400 bytes) and 70 four-byte characters (280
    // bytes).
    const std::string a = std::string(300, 'a'), e_acute = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
        return s;
    }();
    const std::string emoji = [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    const std::string long_pdf = a + ".pdf", accents_pdf = e_acute + ".pdf",
                      emoji_txt = emoji + ".txt", long_tail = "a." + std::string(300, 'b'),
                      in_folder = "../" + long_pdf;
    // Folders are stripped, then leading dots and control or format characters, and invalid UTF-8
    // becomes U+FFFD; an empty result becomes "download". Past 255 bytes the name is cut and the
    // extension kept. For example, 300 "a" plus ".pdf" becomes 251 + 4 = 255 bytes. The 2-byte
    // name keeps 250 bytes (125 characters), because 251 would split one, giving 254. The 4-byte
    // name keeps 248 bytes (62 characters), giving 252. A 300-byte tail counts as no extension and
    // is simply cut.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"two words.txt", "two words.txt"},
        {"../qv-dropped.desktop", "qv-dropped.desktop"},
        {"../../.config/autostart/x.desktop", "x.desktop"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\evil.exe", "evil.exe"},
        {".bashrc", "bashrc"},
        {"...profile", "profile"},
        {"a\nb\x7f.txt", "ab.txt"},
        {"\x01.hidden", "hidden"},
        {std::string_view("x\0y", 3), "xy"},
        {"", "download"},
        {"..", "download"},
        {"dir/", "download"},
        {"Bericht über Öl.txt", "Bericht über Öl.txt"},
        // Format characters: bidirectional controls would show "invoiceexe.pdf".
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"a\u2066b\u2069\u200Bc\u200D.txt", "abc.txt"},
        {"\uFEFFbom.txt", "bom.txt"},
        {"\u200B.hidden", "hidden"},
        // C1 controls (U+0080 to U+009F).
        {"\u0085name\u009F.txt", "name.txt"},
        {"caf\xE9.txt", "caf\uFFFD.txt"},  // not UTF-8
        // At most 255 bytes, cut between characters, the extension kept.
        {std::string_view(a).substr(0, 255), std::string(255, 'a')},
        {std::string_view(a).substr(0, 256), std::string(255, 'a')},
        {long_pdf, std::string(251, 'a') + ".pdf"},
        {accents_pdf, e_acute.substr(0, 250) + ".pdf"},
        {emoji_txt, emoji.substr(0, 248) + ".txt"},
        {long_tail, long_tail.substr(0, 255)},  // no extension, only a long name
        {in_folder, std::string(251, 'a') + ".pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe_download_name(c.suggested), c.offered) << c.suggested;
}

}  // namespace
}  // namespace qv
