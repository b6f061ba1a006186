#pragma once
// The message protocol between our own pages and the shell, the same whatever
// the web view: the gate every page message passes, the shell's built-in
// commands (the application's identity, the page's event listeners), the
// scripts that deliver an event to a page, the per-run secret and the content
// types of the asset scheme. Nothing here touches a window: the shell says
// whether the page in the window is one of ours and carries out what comes
// back (answers, scripts to run in the page).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace orv::shell {

// The one window's label: the built-in commands and events address it.
inline constexpr const char* kMainWindow = "main";
// The event of files dropped onto the web view from outside.
inline constexpr const char* kDropEvent = "drag-drop";

// What the run's pages are given, fixed when the shell is built.
struct PageGrants {
    std::string token;            // the per-run secret every message must carry
    std::string app_name;         // answers of plugin:app|name, version and identifier
    std::string app_version;
    std::string app_identifier;
    // The "plugin:" commands of the resolved command table that hold for the
    // main window; no other "plugin:" command reaches the built-ins.
    std::vector<std::string> commands;
};

struct PageListener {
    std::string event;
    std::int64_t handler = 0;   // the page's own number for its callback
};

// The event listeners of the document now in the window. A new document
// starts with none; identifiers are not reused within a run.
struct PageListeners {
    std::map<std::int64_t, PageListener> by_id;
    std::int64_t next_id = 1;
};

// What the shell gives one message and does on its behalf.
struct PageMessageIo {
    // The main frame's committed address is one of our own pages. A message
    // says nothing about its sender, so this is the only source of trust.
    bool trusted = false;
    // Gives the page its answer (a text from page_answer) during the call.
    // The shell passes on the first answer of a message and drops the rest.
    std::function<void(const std::string& answer)> answer;
    // The same for a launcher command's resolve or reject, which may come
    // from any thread at any later time.
    std::function<void(const std::string& answer)> answer_later;
    // Hands a command that is not the shell's own to the launcher's hooks;
    // false when the launcher does not handle it.
    std::function<bool(Command&)> to_launcher;
    // Runs a script in the page (event deliveries).
    std::function<void(const std::string& script)> run_in_page;
};

// Gates one page message and carries it out: `text` is the message's JSON
// text, nothing when the page posted something else than a string. Every
// message gets an answer, whatever it holds.
void handle_page_message(const std::optional<std::string>& text, const PageGrants& grants,
                         PageListeners& listeners, const PageMessageIo& io);

// The answer the page's global object reads: {"ok":true,"value":...} or
// {"ok":false,"error":...}.
std::string page_answer(bool ok, const nlohmann::json& value_or_error);

// Letters, digits and "-", "/", ":", "_"; not empty.
bool valid_event_name(const std::string& name);

// One script per listener of `event` that hands it the event; run in the page
// in the order given.
std::vector<std::string> page_event_scripts(const PageListeners& listeners, const std::string& event,
                                            const nlohmann::ordered_json& payload);

// The payload of the drop event: the dropped files' paths and where they fell.
nlohmann::json page_drop_payload(const std::vector<std::string>& paths, int x, int y);

// A fresh secret for the run's messages: hexadecimal digits from the system's
// random source.
std::string new_page_token();

// The content type an embedded asset is served with, from its file name's
// extension (any case); "application/octet-stream" when unknown.
std::string asset_content_type(const std::string& path);

}  // namespace orv::shell
