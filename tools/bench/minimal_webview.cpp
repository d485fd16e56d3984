/* The reference for the start-up and memory benchmark: the least a WebKitGTK window needs to show a
 * local page, with the launcher's window size and no decorations, so any cost above it is ours.
 *   varnhold-bench-webview URI [WIDTH HEIGHT] */

#include <gtk/gtk.h>
#include <cstdio>
#include <cstdlib>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: %s URI [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        fprintf(stderr, "cannot open the display\n");
        return 101;
    }
    const int width = argc == 4 ? atoi(argv[2]) : 1000;
    const int height = argc == 4 ? atoi(argv[3]) : 660;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal webview");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
