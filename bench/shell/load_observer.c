/* A measuring instrument, preloaded (LD_PRELOAD) into a web-view program that
 * the benchmarks start: it adds nothing to the program's work but a few
 * writes. Each web view handed to webkit_web_view_load_uri gets a
 * "load-changed" handler, and every load request and finished load is written
 * to the file named by ORV_BENCH_OBSERVER as one line:
 *
 *     <CLOCK_MONOTONIC ns> load-uri <uri>
 *     <CLOCK_MONOTONIC ns> load-finished <uri>
 *
 * The same instrument goes into the product and into the bare program, so
 * both are timed the same way. Its constructor takes LD_PRELOAD out of the
 * environment, so the program's own children (web processes, backend, engine,
 * commands) start without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void WebKitWebView;
typedef unsigned long (*connect_fn)(void*, const char*, void (*)(void), void*, void*, int);
typedef const char* (*get_uri_fn)(WebKitWebView*);
typedef void (*load_uri_fn)(WebKitWebView*, const char*);

enum { LOAD_FINISHED = 3 }; /* WEBKIT_LOAD_FINISHED */

static int g_fd = -1;
static void* g_views[8];
static int g_view_count;

static void record(const char* what, const char* uri) {
    if (g_fd < 0) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[2048];
    int n = snprintf(line, sizeof line, "%lld %s %s\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, what,
                     uri ? uri : "");
    if (n > (int)sizeof line - 1) {
        n = (int)sizeof line - 1;
        line[n - 1] = '\n';
    }
    if (write(g_fd, line, (size_t)n) < 0) return;
}

static void on_load_changed(WebKitWebView* view, int event, void* unused) {
    (void)unused;
    if (event != LOAD_FINISHED) return;
    get_uri_fn get_uri = (get_uri_fn)dlsym(RTLD_DEFAULT, "webkit_web_view_get_uri");
    record("load-finished", get_uri ? get_uri(view) : "");
}

__attribute__((constructor)) static void observer_start(void) {
    const char* path = getenv("ORV_BENCH_OBSERVER");
    if (path && *path) g_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    unsetenv("LD_PRELOAD");
    unsetenv("ORV_BENCH_OBSERVER");
}

void webkit_web_view_load_uri(WebKitWebView* view, const char* uri) {
    static load_uri_fn real;
    if (!real) real = (load_uri_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
    int known = 0;
    for (int i = 0; i < g_view_count; ++i) known = known || g_views[i] == view;
    if (!known && g_view_count < 8) {
        connect_fn connect = (connect_fn)dlsym(RTLD_DEFAULT, "g_signal_connect_data");
        if (connect) connect(view, "load-changed", (void (*)(void))on_load_changed, NULL, NULL, 0);
        g_views[g_view_count++] = view;
    }
    record("load-uri", uri);
    if (real) real(view, uri);
}
