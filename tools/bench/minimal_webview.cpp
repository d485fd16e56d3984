/* The reference for the start-up, memory and bridge benchmark: the least a WebKitGTK window needs to
 * show a local page, with the launcher's window size and no decorations, so any cost above it is ours.
 *   varnhold-bench-webview URI [WIDTH HEIGHT [PROBE]]
 * With PROBE (a script file), the script runs in the page at document start and the window gets one
 * script-message handler, "bench", answered the way the launcher's shell answers its bridge: a message
 * "ID:..." is answered by evaluating window.__benchResolve(ID, true, null) in the page. A message
 * "result:TEXT" prints TEXT on standard output. */

#include <gtk/gtk.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <webkit2/webkit2.h>

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (g_str_has_prefix(text, "result:")) {
        std::printf("%s\n", text + 7);
        std::fflush(stdout);
    } else {
        const std::string script = "window.__benchResolve(" + std::to_string(std::strtoll(text, nullptr, 10)) +
                                   ", true, null)";
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s URI [WIDTH HEIGHT [PROBE]]\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        fprintf(stderr, "cannot open the display\n");
        return 101;
    }
    const int width = argc >= 4 ? atoi(argv[2]) : 1000;
    const int height = argc >= 4 ? atoi(argv[3]) : 660;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal webview");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    if (argc == 5) {
        std::ifstream in(argv[4], std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", argv[4]);
            return 2;
        }
        const std::string probe{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
        WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler(content, "bench");
        g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), view);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
