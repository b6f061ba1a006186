// A stand-in for the Ollama engine, built as a real program named `ollama`.
//
//   ollama --version   exits with the scenario's code (0 by default)
//   ollama serve       listens on OLLAMA_HOST, answers /api/tags and streams
//                      /api/pull as the scenario says
//
// The scenario is a JSON file named by FAKE_OLLAMA_SCENARIO (all keys optional):
//   "version_exit": 0                 exit code of --version
//   "version_exit_for": {"<real path of this program>": 1}
//   "report": "<file>"                 serve writes pid, group, cwd, argv and env here
//   "runner_pidfile": "<file>"         serve first forks a runner of its own (as the real
//                                      engine starts its model runners), which stays in
//                                      its group and waits; its pid goes here
//   "pull_log": "<file>"               one line per pull request: content type, tab, body
//   "start_delay_ms": 0                pause before listening
//   "listen": true                     false: serve runs but never listens
//   "tags_status": 200                 status of /api/tags
//   "tags_body": "{\"models\":[]}"     body of /api/tags
//   "tags_ok_from": 1                  /api/tags answers 503 until its Nth request
//   "tags_delay_ms": 0                 pause before each /api/tags answer
//   "tags_log": "<file>"               one line per /api/tags request
//   "pulls": {"default": P, "<model>": P}
//      P = {"status": 200, "lines": ["..."], "crlf": false, "line_delay_ms": 0}
//      without "pulls" every model streams one progress line and "success".
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/held_fds.hpp"

extern char** environ;

namespace {

using nlohmann::json;

json load_scenario() {
    const char* path = std::getenv("FAKE_OLLAMA_SCENARIO");
    if (!path || !*path) return json::object();
    std::ifstream in(path);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    json s = json::parse(ss.str(), nullptr, false);
    return s.is_object() ? s : json::object();
}

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void write_atomic(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

void append_line(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << "\n";
}

int version(const json& s) {
    std::string self = self_path();
    if (s.contains("version_exit_for") && s["version_exit_for"].is_object() && s["version_exit_for"].contains(self))
        return s["version_exit_for"][self].get<int>();
    return s.value("version_exit", 0);
}

void write_report(const json& s, int argc, char** argv) {
    std::string path = s.value("report", std::string());
    if (path.empty()) return;
    json r;
    r["pid"] = ::getpid();
    r["pgid"] = ::getpgrp();
    char cwd[PATH_MAX];
    r["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    r["argv"] = json::array();
    for (int i = 0; i < argc; ++i) r["argv"].push_back(argv[i]);
    r["env"] = json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) r["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    write_atomic(path, r.dump());
}

json pull_plan(const json& s, const std::string& model) {
    if (!s.contains("pulls") || !s["pulls"].is_object()) {
        return json{{"status", 200},
                    {"lines",
                     {R"({"status":"pulling manifest"})", R"({"status":"pulling abc","total":100,"completed":50})",
                      R"({"status":"success"})"}}};
    }
    const json& pulls = s["pulls"];
    if (pulls.contains(model)) return pulls[model];
    if (pulls.contains("default")) return pulls["default"];
    return json{{"status", 404}, {"lines", {R"({"error":"pull model manifest: file does not exist"})"}}};
}

// Like the real engine it lives on when its parent dies: only the way the
// launcher starts it may end it then.
int serve(const json& s, int argc, char** argv) {
    write_report(s, argc, argv);
    if (std::string runner_file = s.value("runner_pidfile", std::string()); !runner_file.empty()) {
        // Forked before any thread or socket exists: the runner holds nothing of the server's.
        pid_t runner = ::fork();
        if (runner == 0) {
            for (;;) ::pause();
        }
        if (runner > 0) write_atomic(runner_file, std::to_string(runner));
    }
    std::string host = "127.0.0.1";
    int port = 11434;
    if (const char* h = std::getenv("OLLAMA_HOST"); h && *h) {
        std::string v(h);
        auto colon = v.rfind(':');
        if (colon != std::string::npos) {
            host = v.substr(0, colon);
            port = std::atoi(v.c_str() + colon + 1);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.value("start_delay_ms", 0)));
    if (!s.value("listen", true)) {
        for (;;) ::pause();
    }

    httplib::Server server;
    // Like the real engine: address reuse, so connections lingering after it
    // ends never keep the port from being bound again.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int tags_status = s.value("tags_status", 200);
    std::string tags_body = s.value("tags_body", std::string(R"({"models":[]})"));
    int tags_ok_from = s.value("tags_ok_from", 1);
    int tags_delay = s.value("tags_delay_ms", 0);
    std::string tags_log = s.value("tags_log", std::string());
    auto tags_seen = std::make_shared<std::atomic<int>>(0);
    server.Get("/api/tags", [=](const httplib::Request&, httplib::Response& res) {
        if (!tags_log.empty()) append_line(tags_log, "GET /api/tags");
        if (tags_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(tags_delay));
        res.status = ++*tags_seen < tags_ok_from ? 503 : tags_status;
        res.set_content(tags_body, "application/json");
    });
    std::string pull_log = s.value("pull_log", std::string());
    server.Post("/api/pull", [&s, pull_log](const httplib::Request& req, httplib::Response& res) {
        if (!pull_log.empty()) append_line(pull_log, req.get_header_value("Content-Type") + "\t" + req.body);
        json body = json::parse(req.body, nullptr, false);
        std::string model = body.is_object() ? body.value("name", std::string()) : std::string();
        json plan = pull_plan(s, model);
        int status = plan.value("status", 200);
        std::string eol = plan.value("crlf", false) ? "\r\n" : "\n";
        int delay = plan.value("line_delay_ms", 0);
        auto lines = std::make_shared<std::vector<std::string>>();
        for (const auto& l : plan.value("lines", json::array())) lines->push_back(l.get<std::string>());
        res.status = status;
        if (status >= 400) {
            std::string all;
            for (const auto& l : *lines) all += l + eol;
            res.set_content(all, "application/json");
            return;
        }
        auto next = std::make_shared<size_t>(0);
        res.set_chunked_content_provider("application/x-ndjson", [lines, eol, delay, next](size_t, httplib::DataSink& sink) {
            // Called again after each write: one line per call.
            if (*next >= lines->size()) {
                sink.done();
                return true;
            }
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            std::string out = (*lines)[(*next)++] + eol;
            return sink.write(out.data(), out.size());
        });
    });
    if (!server.listen(host, port)) {
        std::fprintf(stderr, "ollama: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orv::test::note_held_fds("ollama");
    json s = load_scenario();
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("ollama version is 0.0.0-fake\n");
        return version(s);
    }
    if (argc >= 2 && std::string(argv[1]) == "serve") return serve(s, argc, argv);
    std::fprintf(stderr, "usage: ollama serve | ollama --version\n");
    return 2;
}
