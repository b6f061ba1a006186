/* The yardstick of the shell benchmarks: the least a WebKitGTK program does to
 * show the product's start page in a window of the product's size, served
 * through a URI scheme of the same name. The page's files are read from the
 * folder given as the first argument (the folder the product embeds).
 * SIGUSR1 moves the window to the address given as the second argument (the
 * navigation benchmark's reference hand-over). Ends on SIGTERM or when the
 * window is closed.
 *     bench_bare_webview <assets folder> [address for SIGUSR1] */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* g_dir;
static const char* g_next;
static WebKitWebView* g_view;

static const char* content_type(const char* path) {
    if (g_str_has_suffix(path, ".html")) return "text/html";
    if (g_str_has_suffix(path, ".css")) return "text/css";
    if (g_str_has_suffix(path, ".png")) return "image/png";
    if (g_str_has_suffix(path, ".ico")) return "image/x-icon";
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || g_strcmp0(path, "/") == 0) path = "/index.html";
    char* file = g_build_filename(g_dir, path, NULL);
    char* data = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (strstr(path, "..") || !g_file_get_contents(file, &data, &size, &error)) {
        if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
    g_object_unref(stream);
    g_free(file);
}

static gboolean on_sigterm(gpointer unused) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static gboolean on_sigusr1(gpointer unused) {
    if (g_next) webkit_web_view_load_uri(g_view, g_next);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    g_dir = argv[1];
    g_next = argc > 2 ? argv[2] : NULL;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "orvanta", serve, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "orvanta");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_view = WEBKIT_WEB_VIEW(view);
    g_unix_signal_add(SIGTERM, on_sigterm, NULL);
    g_unix_signal_add(SIGUSR1, on_sigusr1, NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orvanta://localhost/index.html");
    gtk_main();
    return 0;
}
