// Downloads in real windows: a sandbox's page in a preview window offers files to save (a link with
// `download` clicked by its own script, and an answer sent as an attachment with a name that climbs
// out of the folder), and the main view's page tries to save one too. Nothing is written under
// HOME unless the user's choice (answered here for the user) says where.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../integration/proxy_support.h"
#include "webview/gobject.h"
#include "webview/webview.h"
#include "webview/windows.h"
#include "window_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Every body offered for saving carries this, so a copy of it is found wherever it lands.
constexpr const char* kMarker = "qv-download-marker";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names the main view's page asks its files to be saved under.
const std::set<std::string> kMainViewNames = {"main.bin", "main.desktop", "main-own.js"};

// The files under `root` that hold a saved body or carry a name the main view asked for, with
// what they hold.
std::map<std::string, std::string> saved_files(const fs::path& root) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string text = read_text(it->path());
        if (text.find(kMarker) != std::string::npos ||
            kMainViewNames.contains(it->path().filename().string()))
            found[it->path().string()] = text;
    }
    return found;
}

// A sandbox's page: it clicks a download link itself, then goes to an address that answers
// with an attachment.
void serve_sandbox(const testing::Conn& c, const testing::Received& r) {
    std::string head = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\n";
    std::string body;
    if (r.target == "/page" || r.target == "/page-one") {
        // "/page-one" leaves the second offer to the test.
        head += "Content-Type: text/html\r\n";
        body =
            "<!doctype html><title>offers</title><body><script>"
            "const a = document.createElement('a'); a.href = '/evil.bin'; a.download = '';"
            "document.body.append(a); a.click();" +
            std::string(r.target == "/page"
                            ? "setTimeout(() => { location.href = '/attach'; }, 300);"
                            : "") +
            "</script></body>";
    } else if (r.target == "/evil.bin") {
        head += "Content-Type: application/octet-stream\r\n";
        body = std::string(kMarker) + " link";
    } else if (r.target == "/attach") {
        head +=
            "Content-Type: text/plain\r\n"
            "Content-Disposition: attachment; filename=\"../qv-dropped.desktop\"\r\n";
        body = std::string(kMarker) + " attachment";
    } else {
        head = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n";
    }
    c.write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The main view's page tries to save what it made itself, and one of its own files.
constexpr const char* kMainViewSaves = R"JS((() => {
  const save = (href, name) => {
    const a = document.createElement('a');
    a.href = href;
    a.download = name;
    document.body.append(a);
    a.click();
  };
  save(URL.createObjectURL(new Blob(['qv-download-marker main blob'])), 'main.bin');
  save('data:application/octet-stream,qv-download-marker%20main%20data', 'main.desktop');
  save('/fixture.js', 'main-own.js');
  return true;
})())JS";

// How the user answers: cancel every question, or save at paths of the test's choosing (both
// answered in place of the dialog), or through the toolkit's own save dialog, its buttons
// clicked: Cancel for the first file, Save under another name for the second.
enum class Answer { Cancel, Save, Dialog };

struct Downloads {
    Answer answer = Answer::Cancel;
    fs::path home;
    std::string sandbox;
    std::vector<SaveQuestion> questions;
    int started_main = 0, started_other = 0, finished = 0;  // `finished`: the preview's
    Json page = Json::object();                             // the main view's, last probed
    bool probing = false, main_saves_tried = false;
    int dialogs_left = 0;  // save dialogs still on the screen at the end
    std::string failure;
};

Downloads* current = nullptr;

// Sees every download before the application's own handler does, and counts the ends of the
// preview's.
gboolean watch_download(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* download = WEBKIT_DOWNLOAD(g_value_get_object(&values[1]));
    WebKitWebView* view = webkit_download_get_web_view(download);
    GtkWindow* main = testing::window_titled("Quarnvale");
    if (view && main && GTK_WIDGET(view) == gtk_bin_get_child(GTK_BIN(main))) {
        ++current->started_main;
        return TRUE;
    }
    ++current->started_other;
    g_signal_connect(download, "finished",
                     G_CALLBACK(+[](WebKitDownload*, gpointer) { ++current->finished; }), nullptr);
    return TRUE;
}

// A save dialog on the screen that the test has not answered yet.
GtkFileChooserDialog* open_save_dialog() {
    GtkFileChooserDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
            !g_object_get_data(G_OBJECT(l->data), "qv-answered"))
            found = GTK_FILE_CHOOSER_DIALOG(l->data);
    }
    g_list_free(all);
    return found;
}

// Reads what an open save dialog offers and clicks one of its buttons as the user would.
void answer_dialog(Downloads* d, testing::Steps& steps) {
    GtkFileChooserDialog* dialog = open_save_dialog();
    if (!dialog) return;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    const GCharsRef name(gtk_file_chooser_get_current_name(chooser));
    const GCharsRef folder(gtk_file_chooser_get_current_folder(chooser));
    if (!folder) return;  // still opening its folder
    d->questions.push_back(
        {parent && gtk_window_get_title(parent) ? gtk_window_get_title(parent) : "",
         folder ? folder.get() : "", name ? name.get() : ""});
    const bool first = d->questions.size() == 1;
    if (!first) gtk_file_chooser_set_current_name(chooser, "kept.desktop");
    GtkWidget* button = gtk_dialog_get_widget_for_response(
        GTK_DIALOG(dialog), first ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    if (!button) return steps.fail("the save dialog has no such button");
    g_object_set_data(G_OBJECT(dialog), "qv-answered", GINT_TO_POINTER(1));
    gtk_button_clicked(GTK_BUTTON(button));
    if (first) {
        // The page's second offer, once the first is answered.
        GtkWindow* preview = testing::window_titled("offers");
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(preview))),
                                            "location.href = '/attach'", -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void add_steps(testing::Steps& steps, Downloads& d) {
    steps.add("the main view's page has loaded", {}, [&d] {
        testing::probe_page("({ state: document.readyState })", d.probing, d.page);
        return d.page.value("state", "") == "complete";
    });
    steps.add(
        "the main view's page has tried its saves",
        [&d] { evaluate_in_page(kMainViewSaves, [&d](auto) { d.main_saves_tried = true; }); },
        [&d] { return d.main_saves_tried; });
    // The preview's two, each saved or cancelled. The main view's came first, had they started
    // at all.
    steps.add(
        "the preview's two offers have ended",
        [&d, &steps] {
            const std::string page = d.answer == Answer::Dialog ? "/page-one" : "/page";
            auto opened = open_window({"preview-1", d.sandbox + page, "offers", 600, 400});
            if (!opened) steps.fail(opened.error());
        },
        [&d, &steps] {
            if (d.answer == Answer::Dialog) answer_dialog(&d, steps);
            return d.finished >= 2;
        });
    steps.add("the save dialogs are counted", [&d] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                ++d.dialogs_left;
        }
        g_list_free(all);
    });
}

Downloads run_downloads(Answer how) {
    Downloads d;
    d.answer = how;
    d.home = testing_host::temp_folder("qv-downloads");
    setenv("HOME", d.home.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(name);
    if (how == Answer::Save) {
        // A download folder of the user's own.
        fs::create_directories(d.home / ".config");
        fs::create_directories(d.home / "Dl");
        std::ofstream(d.home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n";
    }
    testing::LoopbackServer sandbox(serve_sandbox);
    d.sandbox = sandbox.url();
    current = &d;

    if (how != Answer::Dialog) {
        set_save_asker([&d](const SaveQuestion& q, SaveAnswer answer) {
            d.questions.push_back(q);
            if (d.answer == Answer::Cancel) {
                answer(std::nullopt);
                return;
            }
            const fs::path path =
                d.home / "picked" / (q.name == "evil.bin" ? "a.bin" : "b.desktop");
            fs::create_directories(path.parent_path());
            answer(path.string());
        });
    }
    g_signal_add_emission_hook(
        g_signal_lookup("download-started",
                        G_TYPE_FROM_CLASS(g_type_class_ref(WEBKIT_TYPE_WEB_CONTEXT))),
        0, watch_download, nullptr, nullptr);
    testing::Steps steps(std::chrono::minutes(2));
    add_steps(steps, d);
    g_timeout_add(200, testing::Steps::tick, &steps);

    WebAssetTable table{fixture::page_assets, fixture::page_assets_count, {}};
    AppContext ctx = build_generated_context(table);
    ctx.main_window.url = "index.html?idle";
    auto ran = testing::run_window(
        std::move(ctx), [](CommandCall&&) { return false; }, nullptr);
    d.failure = ran ? steps.failure() : ran.error();
    current = nullptr;
    return d;
}

// The names the preview's page suggested, as the question offered them, and where it started.
void expect_questions(const Downloads& d, const fs::path& folder,
                      const std::string& window = "preview-1") {
    ASSERT_EQ(d.questions.size(), 2u) << "the main view's downloads must not be asked about";
    // The two offers may overtake each other.
    std::set<std::string> names;
    for (const auto& q : d.questions) names.insert(q.name);
    EXPECT_EQ(names, (std::set<std::string>{"evil.bin", "qv-dropped.desktop"}));
    for (const auto& q : d.questions) {
        EXPECT_EQ(q.window, window);
        EXPECT_EQ(q.folder, folder.string());
    }
}

TEST(Downloads, NothingIsSavedWhenTheUserCancels) {
    Downloads d = run_downloads(Answer::Cancel);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.started_main, 0);
    EXPECT_EQ(d.started_other, 2);
    expect_questions(d, d.home);  // no download folder of its own: the home folder
    const auto saved = saved_files(d.home);
    EXPECT_TRUE(saved.empty()) << "saved: " << Json(saved).dump();
    testing::remove_home_of_run(d.home);
}

TEST(Downloads, APreviewsFileGoesExactlyWhereTheUserChose) {
    Downloads d = run_downloads(Answer::Save);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.started_main, 0);
    EXPECT_EQ(d.started_other, 2);
    expect_questions(d, d.home / "Dl");
    const std::map<std::string, std::string> expected = {
        {(d.home / "picked/a.bin").string(), std::string(kMarker) + " link"},
        {(d.home / "picked/b.desktop").string(), std::string(kMarker) + " attachment"},
    };
    EXPECT_EQ(saved_files(d.home), expected);
    testing::remove_home_of_run(d.home);
}

// The toolkit's own dialog, beside the preview: it starts in the home folder with the safe name,
// Cancel saves nothing, and Save writes the file under the name the user typed.
TEST(Downloads, TheSaveDialogAsksAndCancelSavesNothing) {
    Downloads d = run_downloads(Answer::Dialog);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.started_main, 0);
    EXPECT_EQ(d.started_other, 2);
    expect_questions(d, d.home, "offers");
    EXPECT_EQ(d.dialogs_left, 0);
    const std::map<std::string, std::string> expected = {
        {(d.home / "kept.desktop").string(), std::string(kMarker) + " attachment"},
    };
    EXPECT_EQ(saved_files(d.home), expected);
    testing::remove_home_of_run(d.home);
}

}  // namespace
}  // namespace qv
