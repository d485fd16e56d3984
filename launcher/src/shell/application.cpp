/*
 * Runs the launcher as one GTK window holding a WebKitGTK view. run initialises GTK, wires the
 * bridge and the main-thread queue, builds the window and then the view, loads the start page and
 * blocks in gtk_main until the window is destroyed. The page's files come through a custom URI
 * scheme served from the context's page files, bridge scripts are injected only into the
 * launcher's own origin, and page messages return through a script message handler to on_message.
 * Window queries report device pixels by multiplying GTK's logical units by the integer widget
 * scale. When the web process dies and page_died refuses a restart, run_error is set and the
 * window destroyed, so run returns that error.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/builtin_window.hpp"
#include "shell/page_files.hpp"
#include "shell/shell_host.hpp"

namespace vh::shell {
namespace {

// The queue's wake-up: an idle source of the default main context, which any thread may add.
bool wake_main_loop(const std::weak_ptr<MainQueue>& weak) {
    // If the queue is already gone, nothing is scheduled and false is returned.
    auto queue = weak.lock();
    if (!queue) return false;
    // The idle source owns a heap-held shared_ptr that keeps the queue alive until the source has
    // run; the destroy notify deletes it once the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<MainQueue>*>(data))->run();
            // One-shot: each wake-up runs the queue once and then removes itself.
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<MainQueue>(std::move(queue)),
        [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    return true;
}

// A null address, as before any page is loaded, counts as not the launcher's own page.
bool is_own_page(const char* uri) { return uri && shell::is_own_page(uri, kWebKitTransport.origin); }

// GDK geometry is in logical units, so position and size are multiplied by the integer scale to
// give device pixels; a 1920x1080 area at (1920,0) with scale 2 becomes 3840x2160 at (3840,0). A
// monitor without a model name gets an empty optional.
Monitor monitor_of(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Monitor{model ? std::optional<std::string>(model) : std::nullopt, Point{area.x * scale, area.y * scale},
                   Size{area.width * scale, area.height * scale}, static_cast<double>(scale)};
}

}  // namespace

// The raw this pointer is passed as user data to every signal and to the URI scheme with no
// destroy notify, so this object must outlive the window, the view and their signals.
struct GtkShell final : ShellGlue, ShellHost {
    const AppContext* context = nullptr;

    // Set by build_window and build_view, and reset to null by the window's destroy handler.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;

    // Copied from the button-press event that reached the view; the root coordinates and timestamp
    // are what gtk_window_begin_move_drag needs.
    struct Press {
        guint button;
        double x_root, y_root;
        guint32 time;
    };
    // Set on each press in the view and cleared on each release, so it is empty whenever no button
    // is held.
    std::optional<Press> last_press;
    // Cached from window-state-event; before the first such event every state bit reads as clear.
    GdkWindowState window_state = GdkWindowState(0);
    // Why the launcher must end though the player did not close it; run() then reports it.
    std::optional<std::string> run_error;

    std::expected<void, std::string> run(const AppContext& ctx) override;
    void build_window();
    void build_view();

    // No world, source URI, cancellable or callback is given, so the script's result and any error
    // are dropped. After the window is destroyed view is null and this does nothing.
    void run_script(const std::string& script) override {
        if (!view) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    void on_message(const std::string& text);
    void minimize() override { gtk_window_iconify(window); }
    void close() override { gtk_window_close(window); }
    Answer start_dragging() override;
    void toggle_maximize() override;
    Size inner_size() override;
    Size outer_size() override { return inner_size(); }
    Point inner_position() override;
    Point outer_position() override { return inner_position(); }
    double scale_factor() override { return static_cast<double>(scale()); }
    std::string title() override;
    WindowFlags flags() override;
    bool dark_theme() override;
    std::optional<Monitor> current_monitor() override;
    std::optional<Monitor> primary_monitor() override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> monitor_at(Point point) override;
    Point cursor_position() override;
    Size webview_size() override;
    void show_message(MessageDialog dialog, std::shared_ptr<Responder> responder) override;
    void show_file_dialog(FileDialog dialog, std::shared_ptr<Responder> responder) override;
    void show_folder_picker(PickFolderCallback callback) override;
    void serve(WebKitURISchemeRequest* request);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_web_process_ended();
    void load_start_page();

    // Falls back to 1 once the window is gone, so the scaled getters stay defined; GTK's widget
    // scale is an integer.
    int scale() const { return window ? gtk_widget_get_scale_factor(GTK_WIDGET(window)) : 1; }
};

// ---- calls from the page ----

void GtkShell::on_message(const std::string& text) {
    // The text goes on together with a flag that is true only when the view's current address is
    // the launcher's own page.
    page_message(text, is_own_page(webkit_web_view_get_uri(view)));
}

// ---- the window and web view modules ----

Answer GtkShell::start_dragging() {
    // Without a held button there is no press to start from, so an error answer is given instead
    // of a drag; success answers with an empty json::Value.
    if (!last_press) return std::unexpected(std::string("no mouse button is held on the window"));
    gtk_window_begin_move_drag(window, static_cast<gint>(last_press->button), static_cast<gint>(last_press->x_root),
                               static_cast<gint>(last_press->y_root), last_press->time);
    return json::Value();
}

void GtkShell::toggle_maximize() {
    // Decides from the cached window_state, not from a fresh query of the window.
    if (window_state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
}

// GTK reports logical size; for example 800x600 at scale 2 is returned as 1600x1200.
Size GtkShell::inner_size() {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return Size{width * scale(), height * scale()};
}

Point GtkShell::inner_position() {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return Point{x * scale(), y * scale()};
}

std::string GtkShell::title() {
    const char* text = gtk_window_get_title(window);
    return text ? text : "";
}

WindowFlags GtkShell::flags() {
    WindowFlags f;
    // Each mask test against the cached state converts to a bool flag.
    f.fullscreen = window_state & GDK_WINDOW_STATE_FULLSCREEN;
    f.minimized = window_state & GDK_WINDOW_STATE_ICONIFIED;
    f.maximized = window_state & GDK_WINDOW_STATE_MAXIMIZED;
    f.focused = gtk_window_is_active(window);
    f.decorated = gtk_window_get_decorated(window);
    f.resizable = gtk_window_get_resizable(window);
    f.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    f.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window));
    f.always_on_top = window_state & GDK_WINDOW_STATE_ABOVE;
    return f;
}

// Reads only GTK's prefer-dark-theme setting; it is false when the setting is unset.
bool GtkShell::dark_theme() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

std::optional<Monitor> GtkShell::current_monitor() {
    // Before the window is realised it has no GdkWindow, and no monitor is reported.
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native) return std::nullopt;
    return monitor_of_optional(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), native),
                               monitor_of);
}

std::optional<Monitor> GtkShell::primary_monitor() {
    return monitor_of_optional(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window))), monitor_of);
}

std::vector<Monitor> GtkShell::monitors() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    std::vector<Monitor> out;
    // The monitor count is asked again on every pass of the loop.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    return out;
}

std::optional<Monitor> GtkShell::monitor_at(Point point) {
    // The point arrives in device pixels and is divided back into GDK's logical units, the inverse
    // of monitor_of; integer division truncates, so x 3841 at scale 2 looks up 1920.
    const int s = scale();
    return monitor_of_optional(
        gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), point.x / s, point.y / s),
        monitor_of);
}

Point GtkShell::cursor_position() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // Without a pointer device the position stays at 0,0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return Point{x * scale(), y * scale()};
}

// Uses the view's own allocation, not the window's size.
Size GtkShell::webview_size() {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(view), &area);
    return Size{area.width * scale(), area.height * scale()};
}

// ---- dialogs ----

namespace {

// Heap record handed to a dialog's response signal; the closure's destroy notify deletes it.
// multiple is read only by the file dialog; the message dialog leaves it false.
struct FileDialogRequest {
    std::shared_ptr<Responder> responder;
    bool multiple = false;
};

// Collects the local paths of the chosen files; a file with no local path is skipped, and the list
// and its references are freed afterwards.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    GSList* files = gtk_file_chooser_get_files(chooser);
    std::vector<std::string> paths;
    for (GSList* item = files; item; item = item->next) {
        if (char* path = g_file_get_path(G_FILE(item->data))) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

}  // namespace

void GtkShell::show_message(MessageDialog dialog, std::shared_ptr<Responder> responder) {
    // Any kind other than Warning or Error is shown as information.
    const GtkMessageType type = dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                : dialog.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                                    : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that percent signs in it are not read as format directives.
    GtkWidget* box = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                            dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    auto* request = new FileDialogRequest{std::move(responder)};
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            // Every response, OK or closing the box, answers with an empty value. Destroying the
            // dialog disconnects the handler, whose destroy notify then deletes the request.
            static_cast<FileDialogRequest*>(data)->responder->answer(json::Value());
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        request, [](gpointer data, GClosure*) { delete static_cast<FileDialogRequest*>(data); }, GConnectFlags(0));
    gtk_widget_show(box);
}

void GtkShell::show_file_dialog(FileDialog options, std::shared_ptr<Responder> responder) {
    // save takes precedence: a dialog asking for both save and directory becomes a save dialog.
    const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
                                                               window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // multiple selection is applied only to open and folder dialogs.
    if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    else gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // A directory becomes the start folder; a file path is used only when saving, as the suggested
    // name, so "/home/x/save.dat" suggests "save.dat" with the folder left unchanged. An open
    // dialog given a file path ignores it.
    if (const auto& start = options.default_path) {
        if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, start->c_str());
        } else if (options.save) {
            gchar* base = g_path_get_basename(start->c_str());
            gtk_file_chooser_set_current_name(chooser, base);
            g_free(base);
        }
    }
    // multiple is copied into the request so the response can shape the answer after options is
    // gone.
    auto* request = new FileDialogRequest{std::move(responder), options.multiple};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* req = static_cast<FileDialogRequest*>(data);
            // Only an accepted dialog answers with paths; cancel or close answers with an empty
            // value.
            req->responder->answer(response == GTK_RESPONSE_ACCEPT
                                       ? file_dialog_answer(chosen_paths(GTK_FILE_CHOOSER(d)), req->multiple)
                                       : json::Value());
            // Drops the reference taken at creation; freeing the dialog releases the handler and
            // with it the request.
            g_object_unref(d);
        }),
        request, [](gpointer data, GClosure*) { delete static_cast<FileDialogRequest*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::show_folder_picker(PickFolderCallback callback) {
    // No owner window, title or start folder: the player's own system dialog, which leaves the
    // launcher usable while it is open.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // Left non-modal so the launcher keeps taking input while the picker is open.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    auto* holder = new PickFolderCallback(std::move(callback));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* cb = static_cast<PickFolderCallback*>(data);
            std::optional<std::string> folder;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                    if (char* path = g_file_get_path(file)) {
                        folder = path;
                        g_free(path);
                    }
                    g_object_unref(file);
                }
            }
            // The callback is cleared before it is called, so a second response cannot call it
            // again. folder stays empty on cancel or when the choice has no local path.
            if (*cb) std::exchange(*cb, nullptr)(std::move(folder));
            g_object_unref(d);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<PickFolderCallback*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- the page's files and navigation ----

void GtkShell::serve(WebKitURISchemeRequest* request) {
    // Every failure is reported as G_IO_ERROR_NOT_FOUND carrying the reason text.
    const auto fail = [request](const std::string& why) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // Requests on the scheme for any address other than the own page are refused before any path
    // lookup.
    if (!is_own_page(webkit_uri_scheme_request_get_uri(request))) return fail("unknown page address");
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing path is looked up as the empty string.
    auto file = serve_page_file(context->page_files, path ? path : "");
    if (!file) return fail(file.error());
    // Copied into a std::string so that a null-terminated type can be passed to WebKit.
    const std::string type(file->type);
    const gsize size = file->bytes.size();
    // g_bytes_new copies the file's bytes, and the stream holds its own reference, so the local
    // one is dropped at once.
    GBytes* data = g_bytes_new(file->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
    g_object_unref(stream);
}

// TRUE means the decision was made here; FALSE for other decision types, such as responses, leaves
// them to WebKit's default handling.
gboolean GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);  // the page opens links through open_url
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only targets that may_navigate accepts are loaded; a null target is ignored.
    if (target && may_navigate(target)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// A page whose web process ended is gone, whatever ended it: it cannot paint or answer its own
// buttons, and the undecorated window could not even be closed. The start page comes back in a new
// process, unless it keeps dying.
void GtkShell::on_web_process_ended() {
    // A success from page_died means the start page may be loaded again; an error is kept so run
    // can report it.
    if (auto back = page_died(); !back) {
        run_error = back.error();
        // Not inside the web view's own signal: destroying the window destroys the view that emits it.
        post([this] {
            if (window) gtk_widget_destroy(GTK_WIDGET(window));
        });
        return;
    }
    // Loading the start page again brings the page back in a new web process.
    load_start_page();
}

void GtkShell::load_start_page() {
    // The address is built from the WebKit transport and the configured start page.
    const std::string start = start_address(kWebKitTransport, context->window.start_page);
    webkit_web_view_load_uri(view, start.c_str());
}

// ---- building and running ----

void GtkShell::build_view() {
    // An ephemeral context keeps no website data on disk.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    // Each request on the launcher's scheme is routed to serve on this object.
    webkit_web_context_register_uri_scheme(
        web_context, std::string(kWebKitTransport.scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
        nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allowed = std::string(kWebKitTransport.origin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    // Each bridge script is added for the top frame only, at document start, before the page's own
    // scripts.
    for (std::string_view source : context->bridge_scripts) {
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    const std::string handler_name(kMessageHandler);
    // Registering the name enables the matching "script-message-received::" signal detail that the
    // next line connects to.
    webkit_user_content_manager_register_script_message_handler(content, handler_name.c_str());
    g_signal_connect(content, ("script-message-received::" + handler_name).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         // Messages that are not strings are dropped.
                         if (!jsc_value_is_string(value)) return;
                         char* text = jsc_value_to_string(value);
                         static_cast<GtkShell*>(self)->on_message(text);
                         g_free(text);
                     }),
                     this);

    // The view takes its own references to the context and the content manager, so the local ones
    // are released right after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);

    const Rgb bg = context->window.background;
    // Byte components become 0 to 1 fractions with full opacity; for example r 255 gives 1.0 and r
    // 51 gives 0.2.
    const GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    // The configured minimum size is set on the view, so the window cannot shrink below it.
    gtk_widget_set_size_request(GTK_WIDGET(view), context->window.min_width, context->window.min_height);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) { return static_cast<GtkShell*>(self)->decide_policy(decision, type); }),
                     this);
    // Events are kept for the new document from the start of its load until it is committed; a load
    // that ends without a commit leaves the old page, which then hears them.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         // Other load events, such as redirects, are ignored.
                         if (event == WEBKIT_LOAD_STARTED) shell->navigation_started();
                         else if (event == WEBKIT_LOAD_COMMITTED) shell->new_document();
                         else if (event == WEBKIT_LOAD_FINISHED) shell->navigation_ended();
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<GtkShell*>(self)->on_web_process_ended();
                     }),
                     this);
    // The drag starts from the press that reached the page, so remember it before WebKit takes it.
    g_signal_connect(view, "button-press-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton* event, gpointer self) {
                         auto* impl = static_cast<GtkShell*>(self);
                         // Returning FALSE lets WebKit still handle the press.
                         impl->last_press = Press{event->button, event->x_root, event->y_root, event->time};
                         return FALSE;
                     })),
                     this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) {
                         // Clearing on release means start_dragging succeeds only while a button
                         // is held.
                         static_cast<GtkShell*>(self)->last_press.reset();
                         return FALSE;
                     }),
                     this);
}

void GtkShell::build_window() {
    const WindowConfig& config = context->window;
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The name "main" is what the CSS selector window#main below matches.
    gtk_widget_set_name(GTK_WIDGET(window), "main");
    const std::string title(config.title);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    const Rgb bg = config.background;
    // With two hex digits per component the rule is well under 96 bytes; g_snprintf truncates
    // anything longer.
    char css[96];
    g_snprintf(css, sizeof css, "window#main { background-color: #%02x%02x%02x; }", bg.r, bg.g, bg.b);
    GtkCssProvider* provider = gtk_css_provider_new();
    // Parse errors are not collected; a bad rule is ignored.
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    // The icon bytes are read as kWindowIconSide by kWindowIconSide RGBA pixels at 8 bits with
    // alpha and 4 bytes per pixel, so a side of 64 means 256-byte rows and 16384 bytes. The pixbuf
    // keeps its own reference to the bytes.
    GBytes* pixels = g_bytes_new(context->icon.data(), context->icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide, kWindowIconSide,
                                                kWindowIconSide * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);

    // Returning FALSE leaves the event to GTK's default handling.
    g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) {
                         static_cast<GtkShell*>(self)->window_state = event->new_window_state;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* impl = static_cast<GtkShell*>(self);
                         // Pointers are cleared so run_script and later posted tasks see a closed
                         // window, then the main loop is told to end, which returns control to
                         // run.
                         impl->window = nullptr;
                         impl->view = nullptr;
                         gtk_main_quit();
                     }),
                     this);
}

std::expected<void, std::string> GtkShell::run(const AppContext& ctx) {
    // Fails when GTK cannot open a display.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
    }
    // Only a pointer is kept, so ctx must stay alive for as long as the main loop runs.
    context = &ctx;
    make_bridge(ctx, *this);
    // The wake function holds only a weak pointer, so it does not keep the queue alive by itself.
    queue->attach([weak = std::weak_ptr<MainQueue>(queue)] { return wake_main_loop(weak); });
    // data() is handed over as a C string, so these names must end in a null character.
    g_set_prgname(ctx.identity.package_name.data());
    g_set_application_name(ctx.identity.product_name.data());

    build_window();
    // The view is built after the window, then placed in it, and the start page is requested
    // before the window is shown.
    build_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    load_start_page();
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);

    // Blocks until the destroy handler quits the loop.
    gtk_main();
    // Closed once the loop is over, since no idle source can run after it.
    queue->close();
    // Only the dead-web-process path sets run_error; a window the player closed returns success.
    if (run_error) return std::unexpected(*run_error);
    return {};
}

std::unique_ptr<ShellHost> make_shell_host() { return std::make_unique<GtkShell>(); }

void report_startup_failure(const std::string& message) {
    // The message goes to stderr and is flushed right away.
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

}  // namespace vh::shell
