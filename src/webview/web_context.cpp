// The engine's context: its storage folders, made private; the page's languages; and the asset
// scheme it serves our page from.
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/home.h"
#include "webview/internal.h"

namespace qv::webview {

namespace {

// Makes one of the engine's storage directories private to the user. One an earlier run left
// with the umask's mode is closed too; a symbolic link is the user's own choice and stays.
void make_private_web_dir(const std::filesystem::path& dir) {
    if (auto made = ensure_private_dir(dir); !made) {
        g_warning("web data directory %s: %s", dir.c_str(), made.error().message().c_str());
        return;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
        ::chmod(dir.c_str(), 0700);
    }
}

}  // namespace

// The engine keeps the pages' storage and its cache in directories named after the program
// under the user's data and cache directories, and would make them with whatever mode the umask
// leaves (0777 under umask 000). We make those very directories first, private, and hand the
// engine their paths, so both always agree.
WebKitWebContext* new_web_context() {
    const char* name = g_get_prgname() ? g_get_prgname() : "quarnvale-desktop";
    const auto data = std::filesystem::path(g_get_user_data_dir()) / name;
    const auto cache = std::filesystem::path(g_get_user_cache_dir()) / name;
    make_private_web_dir(data);
    make_private_web_dir(cache);
    auto manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    return webkit_web_context_new_with_website_data_manager(manager.get());
}

// The page's languages from the locale environment, as language tags. "C" and "POSIX" are no
// language: with them the page's date and number formatting would throw, so English stands in.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> tags;
    for (const char* const* name = g_get_language_names(); *name; ++name) {
        std::string tag(*name);
        if (tag == "C" || tag == "POSIX" || tag.find('.') != std::string::npos ||
            tag.find('@') != std::string::npos) {
            continue;
        }
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    if (tags.empty()) tags.push_back("en-US");
    return tags;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    // Only the main view is served: a preview's page gets nothing of ours, not even in a frame.
    const bool main_view =
        rt->main_view && webkit_uri_scheme_request_get_web_view(request) == rt->main_view;
    const bool local = main_view && parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    std::optional<ServedAsset> asset;
    if (local) asset = resolve_asset(rt->ctx, path);
    if (!asset) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = asset->bytes.size();
    auto* copy = new std::string(std::move(asset->bytes));
    // The stream takes a reference of its own to the bytes; ours is released here, so the asset's
    // copy goes once the stream has been read.
    const GBytesRef bytes(g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
    GRef<GInputStream> stream =
        GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->csp)
        soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace qv::webview
