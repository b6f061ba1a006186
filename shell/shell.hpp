#pragma once
// What the launcher needs of the desktop web-view shell. The launcher logic
// talks only to this interface; the GTK/WebKitGTK implementation and the
// headless one used by tests live behind it.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orv::shell {

struct RunEvent {
    enum class Kind {
        Exit,            // the event loop has ended
        ExitRequested,   // the application was asked to exit (also SIGTERM/SIGINT/SIGHUP)
        CloseRequested,  // a window's close was requested; `prevent_close` keeps it open
        Destroyed,       // a window was destroyed
    };
    Kind kind = Kind::Exit;
    std::string label;                     // window events: the window's label
    int exit_code = 0;                     // Exit/ExitRequested
    std::function<void()> prevent_close;   // CloseRequested only
};

// A page command: its name, its arguments and the means to answer it once.
struct Command {
    std::string name;
    nlohmann::json args;
    // Ordered, so a record reaches the page with its keys in their own order.
    std::function<void(nlohmann::ordered_json)> resolve;
    std::function<void(std::string)> reject;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Sends `event` with `payload` to every page the launcher served itself;
    // never to a page the backend served.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Queues `task` to run on the main (event-loop) thread.
    virtual void run_on_main(std::function<void()> task) = 0;
    // Runs `task` on the asynchronous runtime, off the main thread.
    virtual void spawn_async(std::function<void()> task) = 0;

    // Window operations: main thread only.
    virtual bool has_window(const std::string& label) = 0;
    virtual Status navigate(const std::string& label, const std::string& url) = 0;
    virtual void show(const std::string& label) = 0;
    virtual void set_focus(const std::string& label) = 0;

    // Asks the application to end its event loop with `code`.
    virtual void exit(int code) = 0;
};

// What the launcher installs into the shell before the event loop runs. All
// three are called on the main thread.
struct Hooks {
    std::function<void()> setup;
    // Returns false when the command is not the launcher's; the shell rejects it.
    std::function<bool(Command&)> on_command;
    std::function<void(const RunEvent&)> on_run_event;
};

}  // namespace orv::shell
