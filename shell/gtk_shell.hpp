#pragma once
// The product's shell: a GTK 3 window hosting a WebKitGTK web view. It serves
// the embedded assets under a URI scheme of its own, injects the page global
// object `window.__ORVANTA__` into those pages only, passes every page message
// through the page protocol (shell/page_protocol.hpp) and turns window-manager
// and signal events into run events.
//
// No GTK or WebKit type appears here, so that programs and tests that drive the
// shell need not include them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "shell/shell.hpp"

namespace orv::shell {

// The scheme under which the embedded assets are served: "orvanta://localhost/".
inline constexpr const char* kAssetScheme = "orvanta";
inline constexpr const char* kAssetOrigin = "orvanta://localhost";

struct GtkShellOptions {
    // Where the web view keeps its persistent data (cookies, local storage,
    // caches). Empty: a folder of the product's own, named by its identifier.
    std::string data_dir;
};

// Initialises GTK on the calling thread, which becomes the main thread.
// Fails when no display can be opened.
Status gtk_shell_init();

class GtkShell : public Shell {
public:
    // The application builder; the shell becomes usable once `build` succeeds.
    explicit GtkShell(GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Builds the application from the context: needs an initialised GTK
    // (gtk_shell_init) and the embedded assets.
    Status build(manifest::AppContext context);

    // On the main thread, after `build`: creates the window from the manifest,
    // loads the start page, calls `hooks.setup` once from the loop, then runs
    // the loop until the application exits. Returns the exit code once the
    // window is gone and no web-view child process remains.
    int run(Hooks hooks);

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    void run_on_main(std::function<void()> task) override;
    void spawn_async(std::function<void()> task) override;
    bool has_window(const std::string& label) override;
    Status navigate(const std::string& label, const std::string& url) override;
    void show(const std::string& label) override;
    void set_focus(const std::string& label) override;
    void exit(int code) override;

    // Test and benchmark side (main thread).
    // Called with the page's address each time a main-frame load finishes.
    void set_load_finished_observer(std::function<void(const std::string&)> observer);
    // Runs `body` as an async function in the main frame; `done` receives the
    // awaited result as JSON text, or the error text.
    void run_script(const std::string& body, std::function<void(bool ok, std::string text)> done);
    // The main frame's committed address ("" before the first commit).
    std::string committed_uri() const;
    // The per-run secret that the global object puts into every message.
    std::string message_token() const;
    // Addresses of navigations the policy refused, oldest first.
    std::vector<std::string> refused_navigations() const;
    // The GtkWindow*, or nullptr once destroyed.
    void* native_window() const;
    // The folder of the web view's persistent data.
    std::string data_dir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The page global object's script, for `token` (also used by the benchmark's
// minimal program so both load the same script).
std::string page_global_script(const std::string& token);

}  // namespace orv::shell
