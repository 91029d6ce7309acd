// Downloads: only a preview's go on, to the user's choice in a save dialog (or a test's asker),
// under a name made safe to offer.
#include "webview/internal.h"

namespace qv::webview {

namespace {

SaveAsker save_asker;  // main thread only; empty: the toolkit's save dialog

// Where the save dialog starts: the user's download folder when it exists, else the home folder.
std::string download_folder() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
    return g_get_home_dir();
}

constexpr const char* kDialogAnswerKey = "qv-save-answer";

// Answers the question a dialog was showing, once, and closes the dialog.
void finish_dialog(GtkFileChooserNative* dialog, std::optional<std::string> path) {
    auto* held = static_cast<SaveAnswer*>(g_object_get_data(G_OBJECT(dialog), kDialogAnswerKey));
    if (!held) return;
    SaveAnswer answer = std::move(*held);
    g_object_set_data(G_OBJECT(dialog), kDialogAnswerKey, nullptr);  // releases the holder
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    answer(std::move(path));
    g_object_unref(dialog);  // the reference from its creation
}

// The toolkit's save dialog (the desktop's own where it offers one), beside the preview the
// download came from. It is not modal, so the rest of the program stays usable; closing the
// preview closes it and saves nothing.
void ask_with_dialog(const SaveQuestion& question, SaveAnswer answer) {
    auto it = rt->windows.find(question.window);
    if (it == rt->windows.end()) {
        answer(std::nullopt);
        return;
    }
    GtkWindow* parent = GTK_WINDOW(it->second);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, question.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, question.name.c_str());
    // The dialog owns the answer until it is given.
    g_object_set_data_full(G_OBJECT(dialog), kDialogAnswerKey, new SaveAnswer(std::move(answer)),
                           [](gpointer held) { delete static_cast<SaveAnswer*>(held); });
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
                const GCharsRef file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                if (file) path = file.get();
            }
            finish_dialog(GTK_FILE_CHOOSER_NATIVE(d), std::move(path));
        }),
        nullptr);
    g_signal_connect_object(parent, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                                finish_dialog(GTK_FILE_CHOOSER_NATIVE(d), std::nullopt);
                            }),
                            dialog, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A preview's page wants to save a file (a download link, or an answer meant to be saved): the
// user says where, or nothing is written. One question per preview at a time, so a page cannot
// pile dialogs up on the user; what it starts meanwhile is dropped.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto state = view ? state_of(view) : nullptr;
    if (!state || state->main || state->asking) {
        webkit_download_cancel(download);
        return TRUE;
    }
    state->asking = GRef<WebKitDownload>::ref(download);
    const SaveQuestion question{state->label, download_folder(),
                                safe_download_name(suggested ? suggested : "")};
    auto answered = std::make_shared<bool>(false);
    SaveAnswer answer = [weak = std::weak_ptr<ViewState>(state),
                         held = GRef<WebKitDownload>::ref(download),
                         answered](std::optional<std::string> path) {
        if (std::exchange(*answered, true)) return;
        if (auto s = weak.lock()) s->asking = {};
        if (!path || !g_path_is_absolute(path->c_str())) {
            webkit_download_cancel(held.get());
            return;
        }
        // The dialog asked before it let an existing file be chosen.
        webkit_download_set_allow_overwrite(held.get(), TRUE);
        webkit_download_set_destination(held.get(), path->c_str());
    };
    // The download waits until it has a destination or is cancelled.
    if (save_asker) {
        save_asker(question, std::move(answer));
    } else {
        ask_with_dialog(question, std::move(answer));
    }
    return TRUE;
}

}  // namespace

// Only a preview's downloads go on, to the user's question; the main view shows our own page,
// which has nothing to save, and whatever else starts one is cancelled at once.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto state = view ? state_of(view) : nullptr;
    if (!state || state->main) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace qv::webview

namespace qv {

namespace {

// What the file systems take as one name.
constexpr size_t kMaxNameBytes = 255;
// A longer tail after the last dot is part of the name, not an extension to keep.
constexpr size_t kMaxExtensionBytes = 32;

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    const size_t slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (size_t at = 0; at < suggested.size();) {
        const char* p = suggested.data() + at;
        if (*p == '\0') {
            ++at;
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(suggested.size() - at));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            name += "\uFFFD";  // not UTF-8: the dialog shows that something was there
            ++at;
            continue;
        }
        const size_t length = static_cast<size_t>(g_utf8_next_char(p) - p);
        at += length;
        // Controls (C0, DEL and C1) and format characters: the bidirectional ones would make the
        // dialog show a name other than the one saved ("invoice\u202Efdp.exe" as "invoiceexe.pdf").
        const GUnicodeType type = g_unichar_type(c);
        if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT) continue;
        if (name.empty() && c == '.') continue;
        name.append(p, length);
    }
    if (name.empty()) return "download";
    if (name.size() > kMaxNameBytes) {
        const size_t dot = name.rfind('.');  // never the first character
        const std::string extension =
            dot != std::string::npos && name.size() - dot <= kMaxExtensionBytes ? name.substr(dot)
                                                                                : std::string();
        size_t keep = kMaxNameBytes - extension.size();
        while ((static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + extension;
    }
    return name;
}

void set_save_asker(SaveAsker asker) { webview::save_asker = std::move(asker); }

}  // namespace qv
