#pragma once
// The three products' manifests, compiled in, and the application context
// built from one of them at start-up.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/asset_table.hpp"

namespace orv::manifest {

struct Identity {
    std::string product_name;   // also the window title
    std::string version;
    std::string identifier;     // reverse-DNS
    std::string package_name;
    std::string authors;
    std::string description;
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";   // a page of the embedded assets
    int width = 1280;
    int height = 840;
    int min_width = 960;
    int min_height = 640;
    bool center = true;
    bool drag_drop_enabled = true;    // the shell handles dropped files itself
};

// One allowed entry of the sidecar spawn scope.
struct SpawnScopeEntry {
    std::string name;
    bool sidecar = true;
    bool args = true;   // any arguments
};

// What the window's pages may call. It applies only to pages loaded from the
// program's own assets (no remote origin is listed).
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
    std::vector<SpawnScopeEntry> spawn_allow;
    std::vector<SpawnScopeEntry> spawn_deny;
};

// A command of the shell's built-in groups that a page may call, with the
// permission that grants it. Identifier: "plugin:<group>|<command>".
struct CommandEntry {
    std::string id;
    std::string permission;
    std::string window = "main";
    bool local_pages_only = true;
};

struct Manifest {
    Identity identity;
    WindowConfig window;
    std::string frontend_dist = "../ui";
    bool global_object = true;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_bin;
    Capability capability;
};

struct WindowIcon {
    int width = 32;
    int height = 32;
    std::vector<std::uint8_t> rgba;   // rows from the top, R G B A per pixel
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
};

struct AppContext {
    Manifest manifest;
    const AssetTable* assets = nullptr;
    WindowIcon default_icon;
    PackageInfo package;
    std::vector<CommandEntry> commands;   // the resolved command table
};

const Manifest& tallyra_manifest();
const Manifest& pennaro_manifest();
const Manifest& chorvin_manifest();
// By package name ("tallyra"); nullptr when unknown.
const Manifest* find_manifest(std::string_view package_name);

// The commands of the shell's built-in groups that our shell implements for
// pages, each with the permission that grants it. The sidecar facility's
// spawn, kill, stdin_write, open and execute are not among them: no page
// starts or controls any process.
const std::vector<CommandEntry>& shell_page_commands();

// The entries of shell_page_commands() that `capability` grants.
std::vector<CommandEntry> resolve_command_table(const Capability& capability);

// The default window icon: the product's background with the "HVN" mark.
WindowIcon default_window_icon(const Manifest& manifest);

AppContext build_app_context(const Manifest& manifest, const AssetTable& assets);

}  // namespace orv::manifest
