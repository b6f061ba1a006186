/*
 * Runs the application's one window on GTK and WebKitGTK. build fills the page grants and the data
 * folder; run creates the window, turns SIGTERM, SIGINT and SIGHUP into an exit request, spins the
 * main loop until request_exit quits it, then delivers Exit and tears down. Pages come from the
 * embedded assets through the custom scheme, and their script messages go to handle_page_message,
 * answered through PendingReply. Other threads reach window code only by post_to_main, and long
 * tasks go to the Executor. Only the launcher's requested address, or a trusted page, may navigate
 * into the scheme.
 */
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process_table.hpp"
#include "shell/page_protocol.hpp"

namespace orv::shell {
namespace {

using json = nlohmann::json;

// Must match the handler name the page script posts to, window.webkit.messageHandlers.orvanta.
constexpr const char* kHandlerName = "orvanta";

// ---------------------------------------------------------------- main-thread dispatch

struct MainTask {
    std::function<void()> fn;
};

// Catches a task's exception so it cannot unwind through the GLib loop; G_SOURCE_REMOVE makes it a
// one-shot idle source, after which GLib calls free_main_task.
gboolean run_main_task(gpointer data) {
    auto* task = static_cast<MainTask*>(data);
    try {
        task->fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shell: tarea del hilo principal falló: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "shell: tarea del hilo principal falló\n");
    }
    return G_SOURCE_REMOVE;
}

// The idle source's destroy notify: frees the task whether or not it ran, including when the
// source is removed first.
void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

// The one way onto the GTK main loop: queued in order, never run inline, so a
// caller holding a lock never re-enters window code on its own stack.
void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask{std::move(fn)}, free_main_task);
}

// ---------------------------------------------------------------- asynchronous runtime

// A small executor: two threads to start with, one more whenever a task
// arrives and every thread is busy (the sidecar output task blocks for the
// backend's whole life, so a fixed pool could starve later tasks).
struct Executor {
    // Shared with every detached worker through shared_ptr, so it outlives the Executor while a
    // worker is still inside a task.
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        // Threads waiting on `ready`; post compares it with the queue length to decide whether a
        // new thread is needed.
        int idle = 0;
        int threads = 0;
        bool stopping = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    static void work(std::shared_ptr<State> s) {
        std::unique_lock g(s->lock);
        for (;;) {
            ++s->idle;
            // Counted idle before the wait, so a post that arrives in the meantime sees this
            // thread as available.
            s->ready.wait(g, [&] { return s->stopping || !s->tasks.empty(); });
            --s->idle;
            // Reached only when stopping with an empty queue: while stopping, tasks still queued
            // are run first.
            if (s->tasks.empty()) break;
            auto task = std::move(s->tasks.front());
            s->tasks.pop_front();
            // The lock is let go while the task runs, so posts and other workers are not held up
            // by it.
            g.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "shell: tarea asíncrona falló: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "shell: tarea asíncrona falló\n");
            }
            g.lock();
        }
        --s->threads;
    }

    void start_thread_locked() {
        ++state->threads;
        // Detached: nothing joins it, and it keeps the state alive through its own copy of the
        // pointer.
        std::thread(work, state).detach();
    }

    Executor() {
        std::lock_guard g(state->lock);
        start_thread_locked();
        start_thread_locked();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard g(state->lock);
            // Tasks posted after the destructor began are dropped without a word.
            if (state->stopping) return;
            state->tasks.push_back(std::move(task));
            // Example: two threads, both busy (idle 0), one queued task: 1 > 0 starts a third
            // thread. With one thread idle, 1 > 1 fails and the idle thread is woken instead.
            if (static_cast<int>(state->tasks.size()) > state->idle) start_thread_locked();
        }
        // Notified after the lock is released, so the woken worker can take it at once.
        state->ready.notify_one();
    }

    // Idle threads end; a thread inside a task ends when the task does.
    ~Executor() {
        {
            std::lock_guard g(state->lock);
            // The destructor does not wait: it only sets the flag and wakes the idle workers,
            // which drain the queue and end.
            state->stopping = true;
        }
        state->ready.notify_all();
    }
};

// ---------------------------------------------------------------- helpers

PageGrants fresh_grants() {
    // Each shell gets its own token when Impl is constructed, before build runs.
    PageGrants g;
    g.token = new_page_token();
    return g;
}

// True for an address of our own scheme and origin.
bool is_asset_uri(const std::string& uri) {
    if (uri.empty()) return false;
    // Example: an address with the asset scheme in capitals and host LOCALHOST is ours; another
    // host, or a text that fails to parse, is not.
    GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return false;
    const char* scheme = g_uri_get_scheme(u);
    const char* host = g_uri_get_host(u);
    bool ours = scheme && g_ascii_strcasecmp(scheme, kAssetScheme) == 0 && host &&
                g_ascii_strcasecmp(host, "localhost") == 0;
    g_uri_unref(u);
    return ours;
}

// Gives GLib's canonical form, so the launcher's requested address and the one in a navigation
// request compare equal; an unparsable text comes back unchanged.
std::string normalise_uri(const std::string& uri) {
    GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return uri;
    char* s = g_uri_to_string(u);
    std::string r = s ? s : uri;
    g_free(s);
    g_uri_unref(u);
    return r;
}

// An answer to one script message: given once, on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    // Guards the reply so it is returned at most once, whether by a handler or by the destructor.
    bool answered = false;

    // `answer` is the whole answer text (page_answer).
    void send(const std::string& answer) {
        if (answered || !reply) return;
        answered = true;
        JSCValue* v = jsc_value_new_string(context, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
    ~PendingReply() {
        // A message nobody answered still gets an error answer, so the page's promise settles.
        if (!answered && reply) send(page_answer(false, "comando sin respuesta"));
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
    }
};

// Destroyed on the main thread whichever thread drops the last reference.
std::shared_ptr<PendingReply> make_pending_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    // Takes its own references to the reply and the JavaScript context; the destructor drops both.
    auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), false};
    // The deleter captures the creating thread's id: a last reference dropped on a worker thread
    // posts the delete to the loop, so the reply is always returned and released on the main
    // thread.
    return std::shared_ptr<PendingReply>(p, [main = std::this_thread::get_id()](PendingReply* r) {
        if (std::this_thread::get_id() == main)
            delete r;
        else
            post_to_main([r] { delete r; });
    });
}

// Our own direct children that belong to the web view (its processes and
// their sandbox helpers), while they have not ended.
std::vector<pid_t> web_view_children() {
    std::vector<pid_t> out;
    // Children are picked by the kernel's short command name: names starting with WebKit, and
    // bwrap and xdg-dbus-proxy; live_children has already left out the ended ones.
    for (const auto& p : platform::live_children(::getpid()))
        if (p.command.rfind("WebKit", 0) == 0 || p.command == "bwrap" || p.command == "xdg-dbus-proxy")
            out.push_back(p.pid);
    return out;
}

// Waits for the web view's processes to end on their own once the web context
// is gone (the network process writes the pages' stored data back before it
// ends), then stops what is left: SIGTERM, and SIGKILL as the last resort.
void stop_web_view_children() {
    // Three rounds: the first only waits, the second sends SIGTERM, the third SIGKILL, each
    // followed by up to 150 looks 20 ms apart (about 3 s); it returns as soon as none is listed.
    for (int round = 0; round < 3; ++round) {
        auto pids = web_view_children();
        if (pids.empty()) return;
        if (round > 0)
            for (pid_t p : pids) ::kill(p, round == 1 ? SIGTERM : SIGKILL);
        for (int i = 0; i < 150; ++i) {
            // GLib's child watch may be the one that reaps them.
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            bool all = true;
            // child_gone is called before the &&, so every pid gets its reaping attempt on each
            // look even after one is still running.
            for (pid_t p : pids) all = platform::child_gone(p) && all;
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- the shell

struct GtkShell::Impl {
    manifest::AppContext ctx;
    GtkShellOptions options;
    PageGrants grants = fresh_grants();   // the run's token and what the pages may call
    std::string data_dir;
    Hooks hooks;
    Executor executor;
    // Set in the constructor and again in run; on_main compares the calling thread against it.
    std::thread::id main_thread;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<guint> signal_sources;

    std::string committed;   // the main frame's committed address
    bool trusted = false;    // that address is one of our own pages
    // Consumed by the first matching navigation in decide_policy, so it lets exactly one load
    // through.
    std::string launcher_navigation;   // an address of our scheme the launcher asked for
    // Every address decide_policy ignored, in order, as refused_navigations gives them.
    std::vector<std::string> refused;

    // Cleared at each commit and on destroy, so a new document starts with no listeners.
    PageListeners listeners;   // of the current document

    bool built = false;
    // Cleared by teardown, so no run event reaches the hooks after Exit.
    bool events_enabled = true;
    bool exit_requested = false;
    int exit_code = 0;
    // Set by drag-drop only for a drop from outside; drag-data-received ignores the data unless it
    // is set.
    bool drop_pending = false;
    std::function<void(const std::string&)> load_observer;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // A throwing hook is logged and stopped here, instead of unwinding through a GTK signal or the
    // main loop.
    void deliver(const RunEvent& e) {
        if (!events_enabled || !hooks.on_run_event) return;
        try {
            hooks.on_run_event(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "shell: manejador de eventos falló: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "shell: manejador de eventos falló\n");
        }
    }

    void request_exit(int code) {
        // Only the first request counts: a later code, such as the 0 of a signal after exit(3), is
        // ignored.
        if (exit_requested) return;
        exit_requested = true;
        exit_code = code;
        // The web view goes first, and the run event waits until the loop is
        // idle: by then WebKit has closed its connections and its processes
        // end while the handler stops the launcher's own processes.
        release_web_view();
        // At idle priority this runs after the default-priority work, so WebKit's closing from
        // release_web_view goes first.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer self) -> gboolean {
                static_cast<Impl*>(self)->finish_exit_request();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    void finish_exit_request() {
        RunEvent e;
        e.kind = RunEvent::Kind::ExitRequested;
        e.exit_code = exit_code;
        deliver(e);
        // Quitting the loop returns control to run, which then delivers Exit and tears down.
        if (loop) g_main_loop_quit(loop);
    }

    // ---- events to pages

    void deliver_to_page(const std::string& event, const nlohmann::ordered_json& payload) {
        // Events reach only our own pages, and only through the listeners the current document
        // registered.
        if (!view || !trusted) return;
        for (const auto& script : page_event_scripts(listeners, event, payload)) run_in_page(script);
    }

    void run_in_page(const std::string& script) {
        if (!view) return;
        // Fire and forget: with no callback, the script's result and errors are not seen.
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // ---- page commands

    void on_script_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
        // Wrapped first, so every path ends with one answer, including a message that is not a
        // string.
        auto reply = make_pending_reply(raw_reply, jsc_value_get_context(value));
        std::optional<std::string> text;
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            // A string that cannot be converted becomes an empty text; a message that is not a
            // string leaves `text` empty.
            text = s ? s : "";
            g_free(s);
        }
        PageMessageIo io;
        // Read when the message arrives, from the last committed address.
        io.trusted = trusted;
        // `answer` captures the reply by reference and only serves during this call; answer_later
        // copies the shared pointer, keeping the reply alive until the posted task runs.
        io.answer = [&reply](const std::string& answer) { reply->send(answer); };
        // A launcher's answer is queued to the loop even when given on it, so
        // that it never runs inside the launcher's own call.
        io.answer_later = [reply](const std::string& answer) {
            post_to_main([reply, answer] { reply->send(answer); });
        };
        io.to_launcher = [this](Command& c) { return hooks.on_command && hooks.on_command(c); };
        io.run_in_page = [this](const std::string& script) { run_in_page(script); };
        handle_page_message(text, grants, listeners, io);
    }

    // ---- navigation policy

    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // One window only; no page opens another.
            webkit_policy_decision_ignore(decision);
            return true;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = request ? webkit_uri_request_get_uri(request) : "";
        // file: addresses are refused whoever asks for them, the launcher included.
        if (g_str_has_prefix(uri.c_str(), "file:")) {
            refused.push_back(uri);
            webkit_policy_decision_ignore(decision);
            return true;
        }
        // Addresses of other schemes are left to WebKit's own handling by returning false.
        if (!g_str_has_prefix(uri.c_str(), (std::string(kAssetScheme) + ":").c_str())) return false;
        // Only the launcher moves the window into our scheme; our own pages
        // may move among themselves, but a redirect may not lead there.
        bool allowed = false;
        // Example: after navigate to a page of our scheme, the navigation to it passes once and
        // clears the mark; a second navigation to the same address from a foreign page is refused.
        if (!launcher_navigation.empty() && normalise_uri(uri) == launcher_navigation) {
            allowed = true;
            launcher_navigation.clear();
        } else if (trusted && !webkit_navigation_action_is_redirect(action)) {
            allowed = true;
        }
        if (allowed) {
            webkit_policy_decision_use(decision);
        } else {
            refused.push_back(uri);
            webkit_policy_decision_ignore(decision);
        }
        return true;
    }

    void on_load_changed(WebKitLoadEvent event) {
        if (!view) return;
        // Trust follows the committed address, not the requested one.
        if (event == WEBKIT_LOAD_COMMITTED) {
            const char* uri = webkit_web_view_get_uri(view);
            committed = uri ? uri : "";
            trusted = is_asset_uri(committed);
            listeners.by_id.clear();
        } else if (event == WEBKIT_LOAD_FINISHED && load_observer) {
            const char* uri = webkit_web_view_get_uri(view);
            load_observer(uri ? uri : "");
        }
    }

    // ---- assets

    void serve(WebKitURISchemeRequest* request) {
        const char* raw = webkit_uri_scheme_request_get_path(request);
        char* unescaped = g_uri_unescape_string(raw ? raw : "", nullptr);
        // Looked up unescaped: a request for /a%20b.html finds the asset /a b.html.
        std::string path = unescaped ? unescaped : "";
        g_free(unescaped);
        // An empty path and the root serve the manifest's start page.
        if (path.empty() || path == "/") path = "/" + ctx.manifest.window.url;
        const manifest::Asset* asset = ctx.assets ? ctx.assets->find(path) : nullptr;
        // A one-byte buffer, so the stream gets a valid pointer with length 0 when there is no
        // asset.
        static const unsigned char kEmpty[1] = {0};
        // The stream wraps the asset's bytes without copying and with no destroy function, so the
        // asset data must outlive the response.
        GInputStream* stream = g_memory_input_stream_new_from_data(asset ? asset->data : kEmpty,
                                                                   asset ? static_cast<gssize>(asset->size) : 0, nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->size) : 0);
        if (asset) {
            webkit_uri_scheme_response_set_content_type(response, asset_content_type(path).c_str());
        } else {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset ? asset_content_type(path).c_str() : "text/plain");
        // No frames in our pages: a foreign frame could post to the message
        // handler, and a message carries no sender.
        soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'none'");
        // no-store: every load is served from the embedded assets again.
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- window

    std::string start_uri() const { return std::string(kAssetOrigin) + "/" + ctx.manifest.window.url; }

    void create_window() {
        const auto& w = ctx.manifest.window;
        // The cache lives under data_dir, so all the web view's stored data sits in one folder.
        std::string cache_dir = data_dir + "/cache";
        data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                       cache_dir.c_str(), nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(data_manager);
        webkit_web_context_register_uri_scheme(
            web_context, kAssetScheme,
            [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve(r); }, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

        content = webkit_user_content_manager_new();
        // The global is injected only when the manifest asks for it; the message handler below is
        // registered either way, so a page without the object can still post but holds no token.
        if (ctx.manifest.global_object) {
            // Limits injection to addresses under this pattern; the script checks the protocol and
            // frame again itself.
            const char* allow[] = {"orvanta://localhost/*", nullptr};
            WebKitUserScript* script = webkit_user_script_new(
                page_global_script(grants.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        // Registered with reply: each message comes with a reply object that on_script_message
        // must answer.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                        gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->on_script_message(v, r);
                             // TRUE tells WebKit the reply is taken care of, possibly later from
                             // another thread's task.
                             return TRUE;
                         }),
                         this);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, nullptr));
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                        gpointer self) -> gboolean {
                             return static_cast<Impl*>(self)->decide_policy(d, t) ? TRUE : FALSE;
                         }),
                         this);
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             static_cast<Impl*>(self)->on_load_changed(e);
                         }),
                         this);
        if (w.drag_drop_enabled) connect_drop_handling();

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
        GdkGeometry hints{};
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        // Only the minimum size is hinted; the window may grow freely.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        set_icon();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<Impl*>(self)->on_close_requested();
                             // TRUE stops GTK's default destroy; on_close_requested decides and
                             // destroys the window itself.
                             return TRUE;
                         }),
                         this);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<Impl*>(self)->on_destroyed();
                         }),
                         this);
        gtk_widget_show_all(window);
        // Marks the start page as the launcher's request before loading it, so decide_policy lets
        // it into the scheme while no page is trusted yet.
        launcher_navigation = normalise_uri(start_uri());
        webkit_web_view_load_uri(view, start_uri().c_str());
    }

    void set_icon() {
        const auto& icon = ctx.default_icon;
        // Needs exactly width × height × 4 bytes; example: a 32 × 32 icon needs 4096 bytes,
        // anything else keeps the default icon.
        if (icon.width <= 0 || icon.height <= 0 ||
            icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
            return;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        // Rows are width × 4 bytes with no padding, alpha included.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                      icon.width * 4);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    void on_close_requested() {
        // Only a prevent_close called while deliver runs counts: the check follows it at once.
        auto prevented = std::make_shared<bool>(false);
        RunEvent e;
        e.kind = RunEvent::Kind::CloseRequested;
        e.label = kMainWindow;
        e.prevent_close = [prevented] { *prevented = true; };
        deliver(e);
        if (!*prevented && window) gtk_widget_destroy(window);
    }

    // Closes the window and lets go of the web context. Once the loop has run
    // WebKit's part of it, its processes end on their own, which takes a
    // while (the network process writes the pages' stored data back first):
    // done as soon as the application is to end, that overlaps the run-event
    // handler's stop of the launcher's own processes instead of following it.
    // The window closed on the way out is part of the exit, not an event of
    // its own.
    void release_web_view() {
        // Called from request_exit, exit_requested is already set, so on_destroyed returns before
        // reporting Destroyed.
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        // The view belongs to the window and goes with it; only the pointer is cleared.
        view = nullptr;
        if (content) g_object_unref(content);
        if (web_context) g_object_unref(web_context);
        if (data_manager) g_object_unref(data_manager);
        content = nullptr;
        web_context = nullptr;
        data_manager = nullptr;
    }

    void on_destroyed() {
        // The widgets are gone: the pointers are cleared and trust and listeners dropped before
        // anything else runs.
        window = nullptr;
        view = nullptr;
        trusted = false;
        listeners.by_id.clear();
        // When the exit was asked for first, the rest of the release and the events belong to that
        // exit.
        if (exit_requested) return;
        release_web_view();
        RunEvent e;
        e.kind = RunEvent::Kind::Destroyed;
        e.label = kMainWindow;
        deliver(e);
        // The last window is gone: the application ends.
        if (events_enabled) request_exit(0);
    }

    // Files dropped onto the web view from outside become the event
    // kDropEvent with their paths, instead of a navigation to the file.
    void connect_drop_handling() {
        g_signal_connect(view, "drag-drop",
                         G_CALLBACK(+[](GtkWidget* w, GdkDragContext* dc, gint, gint, guint time,
                                        gpointer self) -> gboolean {
                             // Drags within the page stay the page's own.
                             if (gtk_drag_get_source_widget(dc)) return FALSE;
                             GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
                             for (GList* t = gdk_drag_context_list_targets(dc); t; t = t->next) {
                                 if (GDK_POINTER_TO_ATOM(t->data) == uris) {
                                     // Set before asking for the data, so drag-data-received knows
                                     // this drop is ours.
                                     static_cast<Impl*>(self)->drop_pending = true;
                                     gtk_drag_get_data(w, dc, uris, time);
                                     return TRUE;
                                 }
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view, "drag-data-received",
                         G_CALLBACK(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* data,
                                        guint, guint time, gpointer self) {
                             auto* impl = static_cast<Impl*>(self);
                             if (!impl->drop_pending) return;
                             impl->drop_pending = false;
                             std::vector<std::string> paths;
                             if (gchar** uris = gtk_selection_data_get_uris(data)) {
                                 for (gchar** u = uris; *u; ++u) {
                                     // Only local file addresses become paths; g_filename_from_uri
                                     // gives null for the others, which are skipped.
                                     if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
                                         paths.push_back(f);
                                         g_free(f);
                                     }
                                 }
                                 g_strfreev(uris);
                             }
                             // Finishes the drag as a success and stops the emission, so WebKit
                             // does not also handle the data as a navigation.
                             gtk_drag_finish(dc, TRUE, FALSE, time);
                             g_signal_stop_emission_by_name(w, "drag-data-received");
                             // x and y are the drop point in the view's coordinates.
                             impl->deliver_to_page(kDropEvent, page_drop_payload(paths, x, y));
                         }),
                         this);
    }

    // Order matters: event delivery and the signal sources stop first, then WebKit is let go, the
    // loop's pending work runs so its connections close, and only then are the web view's
    // processes waited for or stopped.
    void teardown() {
        events_enabled = false;
        for (guint id : signal_sources) g_source_remove(id);
        signal_sources.clear();
        release_web_view();
        // Let WebKit finish closing its connections before looking for what is left.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        stop_web_view_children();
        if (loop) g_main_loop_unref(loop);
        loop = nullptr;
    }
};

Status gtk_shell_init() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("no se pudo abrir la pantalla (DISPLAY)");
    return success();
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->main_thread = std::this_thread::get_id();
}

Status GtkShell::build(manifest::AppContext context) {
    // Requires gtk_shell_init to have succeeded first.
    if (!gdk_display_get_default()) return fail("GTK no está inicializado o no hay pantalla");
    if (!context.assets) return fail("faltan los recursos web incrustados");
    impl_->ctx = std::move(context);
    PageGrants& g = impl_->grants;
    g.app_name = impl_->ctx.package.name;
    g.app_version = impl_->ctx.package.version;
    g.app_identifier = impl_->ctx.manifest.identity.identifier;
    g.commands.clear();
    // Only the commands bound to the main window are granted to its pages.
    for (const auto& e : impl_->ctx.commands)
        if (e.window == kMainWindow) g.commands.push_back(e.id);
    impl_->data_dir = impl_->options.data_dir;
    if (impl_->data_dir.empty()) {
        // Absolute, like the launcher's data folder: the web view's helper
        // processes need not share the launcher's working folder.
        std::string home = platform::home_dir();
        // A relative home is made absolute from the current folder; example: home "x" with folder
        // "/w" gives "/w/x", and "." gives "/w".
        if (home.front() != '/') {
            const std::string cwd = platform::current_folder();
            if (!cwd.empty()) home = home == "." ? cwd : cwd + "/" + home;
        }
        // Example: home /h and identifier com.ex.app give /h/Library/WebKit/com.ex.app.
        impl_->data_dir = home + "/Library/WebKit/" + impl_->ctx.manifest.identity.identifier;
    }
    impl_->built = true;
    return success();
}

GtkShell::~GtkShell() {
    // Tasks still queued for the loop refer to this shell: run them while it
    // exists (a finished shell ignores window work).
    if (impl_->on_main())
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

// Returns 1 without a window when build did not succeed.
int GtkShell::run(Hooks hooks) {
    Impl& s = *impl_;
    if (!s.built) return 1;
    s.main_thread = std::this_thread::get_id();
    s.hooks = std::move(hooks);
    s.loop = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        s.signal_sources.push_back(g_unix_signal_add(
            sig,
            [](gpointer d) -> gboolean {
                static_cast<Impl*>(d)->request_exit(0);
                // G_SOURCE_CONTINUE keeps the source for a second signal, which request_exit then
                // ignores.
                return G_SOURCE_CONTINUE;
            },
            &s));
    }
    s.create_window();
    // Posted rather than called, so setup runs from the loop once it runs, and is skipped when an
    // exit came first.
    post_to_main([&s] {
        if (s.hooks.setup && !s.exit_requested) s.hooks.setup();
    });
    g_main_loop_run(s.loop);
    RunEvent e;
    e.kind = RunEvent::Kind::Exit;
    e.exit_code = s.exit_code;
    // Delivered while events_enabled is still true; teardown then turns delivery off.
    s.deliver(e);
    s.teardown();
    return s.exit_code;
}

void GtkShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    Impl* s = impl_.get();
    // Captures the raw Impl pointer: the task relies on the shell still existing when it runs,
    // which the destructor's draining of queued tasks serves.
    post_to_main([s, event, payload] { s->deliver_to_page(event, payload); });
}

void GtkShell::run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }

// Tasks run on executor threads; window work from them has to go through run_on_main.
void GtkShell::spawn_async(std::function<void()> task) { impl_->executor.post(std::move(task)); }

bool GtkShell::has_window(const std::string& label) { return label == kMainWindow && impl_->window != nullptr; }

Status GtkShell::navigate(const std::string& label, const std::string& url) {
    // Checked for syntax on the calling thread, so a malformed address fails at once even when the
    // load itself is posted.
    GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return fail("URL no válida: " + url);
    g_uri_unref(u);
    Impl* s = impl_.get();
    auto go = [s, label, url]() -> Status {
        if (label != kMainWindow || !s->view) return fail("no existe la ventana " + label);
        // Only an address of our scheme is marked, so decide_policy lets exactly this load in.
        if (is_asset_uri(url)) s->launcher_navigation = normalise_uri(url);
        webkit_web_view_load_uri(s->view, url.c_str());
        return success();
    };
    if (s->on_main()) return go();
    // From another thread the result of go is lost: success is given before the window is looked
    // up.
    post_to_main([go] { (void)go(); });
    return success();
}

void GtkShell::show(const std::string& label) {
    Impl* s = impl_.get();
    post_to_main([s, label] {
        if (label == kMainWindow && s->window) gtk_widget_show_all(s->window);
    });
}

void GtkShell::set_focus(const std::string& label) {
    Impl* s = impl_.get();
    post_to_main([s, label] {
        if (label == kMainWindow && s->window) gtk_window_present(GTK_WINDOW(s->window));
    });
}

void GtkShell::exit(int code) {
    Impl* s = impl_.get();
    post_to_main([s, code] { s->request_exit(code); });
}

void GtkShell::set_load_finished_observer(std::function<void(const std::string&)> observer) {
    impl_->load_observer = std::move(observer);
}

void GtkShell::run_script(const std::string& body, std::function<void(bool, std::string)> done) {
    // With no view, done is called at once on the calling thread; otherwise later from the loop,
    // with the result as JSON text.
    if (!impl_->view) {
        done(false, "no hay vista web");
        return;
    }
    // Moved to the heap for the C callback, and deleted after its one call.
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* cb = static_cast<std::function<void(bool, std::string)>*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!v) {
                (*cb)(false, error ? error->message : "error");
                if (error) g_error_free(error);
            } else {
                // undefined has no JSON form, so it is reported as "null".
                char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
                (*cb)(true, text ? text : "null");
                g_free(text);
                g_object_unref(v);
            }
            delete cb;
        },
        cb);
}

std::string GtkShell::committed_uri() const { return impl_->committed; }
// These return copies of the shell's state, read on the calling thread.
std::vector<std::string> GtkShell::refused_navigations() const { return impl_->refused; }
std::string GtkShell::message_token() const { return impl_->grants.token; }
void* GtkShell::native_window() const { return impl_->window; }
std::string GtkShell::data_dir() const { return impl_->data_dir; }

}  // namespace orv::shell
