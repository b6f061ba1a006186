// The yardstick: the least a WebKitGTK program does to show the same start
// page through a URI scheme served from memory. Prints "loaded <ns>" (the
// monotonic clock) when the page has finished loading; ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "manifest/asset_table.hpp"

namespace {

// Serves each orvanta: request from the embedded asset table rather than from disk; an empty path
// or "/" becomes "/index.html", and an unknown path finishes with a not-found G_IO_ERROR.
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const orv::manifest::Asset* a = orv::manifest::embedded_assets().find(path);
    if (!a) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // With no destroy function the stream borrows the table's bytes, so the asset's data must
    // outlive the request.
    GInputStream* s = g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
    // The type is chosen by suffix, so "/site.css" is sent as text/css; every suffix other than
    // these three goes out as application/octet-stream.
    const char* type = g_str_has_suffix(path.c_str(), ".html")  ? "text/html"
                       : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                       : g_str_has_suffix(path.c_str(), ".png") ? "image/png"
                                                                : "application/octet-stream";
    webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(a->size), type);
    g_object_unref(s);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "orvanta", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "orvanta");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK can
    // cast; the handler stays connected, so every finished load prints a line, not only the first.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         timespec ts;
                         clock_gettime(CLOCK_MONOTONIC, &ts);
                         // The time is seconds × 10⁹ plus nanoseconds: 12 s and 5 ns print "loaded
                         // 12000000005"; the flush lets a reader on a pipe see the line at once.
                         std::printf("loaded %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // G_SOURCE_REMOVE drops the handler after the first SIGTERM.
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orvanta://localhost/index.html");
    gtk_main();
    return 0;
}
