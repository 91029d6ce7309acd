// Per-view state, and views whose page process ended: the page is loaded again, until it ends too
// often, and then a plain message takes its place.
#include "base/runtime.h"
#include "webview/internal.h"

namespace qv::webview {

namespace {

constexpr const char* kViewStateKey = "qv-view-state";

}  // namespace

void attach_state(WebKitWebView* view, std::string label, bool main) {
    auto* state = new std::shared_ptr<ViewState>(std::make_shared<ViewState>());
    (*state)->label = std::move(label);
    (*state)->main = main;
    g_object_set_data_full(G_OBJECT(view), kViewStateKey, state,
                           [](gpointer p) { delete static_cast<std::shared_ptr<ViewState>*>(p); });
}

std::shared_ptr<ViewState> state_of(WebKitWebView* view) {
    auto* state =
        static_cast<std::shared_ptr<ViewState>*>(g_object_get_data(G_OBJECT(view), kViewStateKey));
    return state ? *state : nullptr;
}

namespace {

// A page whose process ends this often within the span is not loaded again: it would only end
// once more.
constexpr size_t kEndsBeforeGivingUp = 3;
constexpr gint64 kEndsSpanUs = 60 * G_USEC_PER_SEC;

constexpr const char* kStoppedViewKey = "qv-stopped-view";

constexpr const char* kMainStoppedText =
    "The page stopped working and could not be restored. Close this window and start Quarnvale "
    "Desktop again.";
constexpr const char* kPreviewStoppedText =
    "The page stopped working and could not be restored. Close this window and open the preview "
    "again.";

// Puts a plain message where the view was: the toolkit draws it, so it shows whatever keeps the
// page's process from running.
void say_page_stopped(WebKitWebView* view) {
    GtkWidget* window = gtk_widget_get_parent(GTK_WIDGET(view));
    if (!window) return;  // closed meanwhile
    // The page was let go already, when its process ended.
    const bool main = view == rt->main_view;
    if (main) rt->main_view = nullptr;
    // Taken out of the window but kept with it, as the engine may still be finishing with the view;
    // it goes with the window.
    g_object_set_data_full(G_OBJECT(window), kStoppedViewKey, g_object_ref(view), g_object_unref);
    gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
    GtkWidget* label = gtk_label_new(main ? kMainStoppedText : kPreviewStoppedText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    g_object_set(label, "margin", 32, nullptr);
    if (main && rt->ctx.main_window.has_background) {
        // Light text on the window's own dark colour.
        GRef<GtkCssProvider> provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), "label { color: #FFFFFF; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(label),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show(label);
}

}  // namespace

// A page's process ended (it crashed, went over its memory limit or was killed): the page is
// loaded again in a new one, and the main view's page starts over and finds the server running.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    if (view == rt->main_view) page_gone();
    auto state = state_of(view);
    if (!state) return;
    const gint64 now = g_get_monotonic_time();
    state->ended.push_back(now);
    while (now - state->ended.front() > kEndsSpanUs) state->ended.pop_front();
    const bool give_up = state->ended.size() >= kEndsBeforeGivingUp;
    // From the loop, not inside the view's own signal.
    post_to_main([held = GRef<WebKitWebView>::ref(view), give_up] {
        WebKitWebView* v = held.get();
        if (!gtk_widget_get_parent(GTK_WIDGET(v))) return;  // its window was closed
        if (give_up) {
            say_page_stopped(v);
        } else if (v == rt->main_view) {
            load_own_page(v);
        } else {
            webkit_web_view_reload(v);
        }
    });
}

}  // namespace qv::webview
