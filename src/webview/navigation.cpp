// The navigation policy: the main view shows our own page and nothing else, and a preview never
// shows our UI.
#include <algorithm>

#include "webview/internal.h"

namespace qv::webview {

namespace {

bool is_own_page(std::string_view uri) { return is_page_address(rt->ctx, uri); }

}  // namespace

bool page_is_ours(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_own_page(uri);
}

namespace {

// The address a navigation decision is about, or nullptr for other decisions (responses, new
// windows, which the view's defaults and its "create" handler already settle).
const char* navigation_target(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return nullptr;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean refuse(WebKitPolicyDecision* decision) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Empty documents a frame of our page may show; they load nothing.
constexpr std::string_view kEmptyDocuments[] = {"about:blank", "about:srcdoc"};

bool may_show_in_main_view(std::string_view uri) {
    return is_own_page(uri) || std::find(std::begin(kEmptyDocuments), std::end(kEmptyDocuments),
                                         uri) != std::end(kEmptyDocuments);
}

}  // namespace

// The main view shows our own page and nothing else: a link or file dropped on the window, a
// form post, a location change or a redirect to anywhere else is refused before any request goes
// out, so the UI can never be replaced. Links meant to leave go to the user's browser through the
// opener script instead. The toolkit does not say which frame navigates, so frames are held to
// the same addresses, which the content policy allows them anyway.
gboolean on_main_view_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer) {
    const char* target = navigation_target(decision, type);
    if (!target || may_show_in_main_view(target)) return FALSE;
    return refuse(decision);
}

void load_own_page(WebKitWebView* view) {
    const std::string url = std::string(kPageOrigin) + "/" + rt->ctx.main_window.url;
    webkit_web_view_load_uri(view, url.c_str());
}

// Anything but our page that made it to the top (a dropped "about:blank", one of the page's own
// files) would leave the window without its UI: the page is loaded again.
void keep_own_page(WebKitWebView* view) {
    if (!page_is_ours(view)) load_own_page(view);
}

// A preview shows a sandbox's page, which must not load our UI into the window and dress it up
// as ours.
gboolean on_preview_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
    const char* target = navigation_target(decision, type);
    if (!target) return FALSE;
    const std::string own_scheme = std::string(kAssetScheme) + ":";
    if (g_ascii_strncasecmp(target, own_scheme.c_str(), own_scheme.size()) != 0) return FALSE;
    return refuse(decision);
}

}  // namespace qv::webview
