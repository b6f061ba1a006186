// The reference backend as a real program: started on a free loopback port
// with a data folder of its own, asked over HTTP, stopped by signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "tests/backend/backend_run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orv::test::backend_run;

namespace {

// The exact bytes expected from /api/desktop-status whenever its file cannot be used. It is
// compared byte for byte, so key order and spacing matter.
const std::string kNeutral =
    R"({"phase":"starting","message":"Iniciando servicios...","percent":-1,)"
    R"("backendUrl":null,"canContinue":false,"ollamaDone":false})";

// A listener that accepts connections at the kernel level and never
// answers: an engine that hangs.
struct SilentListener {
    int fd = -1;
    int port = 0;
    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
    // back into port.
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

// status stays 0 when the connection failed or the reply does not start with an HTTP/1.1 status
// line.
struct RawAnswer {
    int status = 0;
    std::string whole;
};

// Sends the request target byte for byte: HTTP clients would tidy up
// "..", which is exactly what these requests must keep.
RawAnswer raw_get(int port, const std::string& target) {
    RawAnswer answer;
    int fd = connect_loopback(port);
    if (fd < 0) return answer;
    // Connection: close makes the server end the connection after its answer, so the recv loop
    // stops at end of stream. The receive timeout set by connect_loopback limits it otherwise.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.whole.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Skips the 9-character "HTTP/1.1 " prefix and reads the code, so "HTTP/1.1 404 Not Found"
    // gives 404.
    if (answer.whole.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(answer.whole.c_str() + 9);
    return answer;
}


// A private copy of the program with its own assets folder beside it, so
// the tests decide which splash files exist.
class BackendTest : public ::testing::Test {
protected:
    fs::path root;
    fs::path exe;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer; the
        // folder it creates becomes root.
        std::string tmpl = (fs::temp_directory_path() / "orv-backend-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        // The program is copied to root/bin, so the backend-ui folder beside it lies inside the
        // test's own folder.
        exe = root / "bin" / "backend";
        fs::create_directories(exe.parent_path());
        fs::copy_file(ORV_BACKEND_EXE, exe);
        // Adds the owner's execute permission, which the copy may lack, so the copy can run.
        fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
        // Whatever the test runner's environment holds must not leak in.
        for (const char* v : {"PORT", "DATA_DIR", "ORVANTA_DESKTOP", "OLLAMA_URL", "OLLAMA_MODEL",
                              "OLLAMA_PROFILE"}) {
            // These are removed from the test process's environment, so a value set wherever the
            // tests run cannot steer the backend; each test passes its own values.
            orv::platform::env_unset(v);
        }
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in teardown.
        fs::remove_all(root, ec);
    }

    // Where the splash files for product key are looked up: root/bin/backend-ui/<key>.
    fs::path assets(const std::string& key) const { return root / "bin" / "backend-ui" / key; }
    // The folder's last name selects the product, as DataFolderNameChoosesTheProduct shows; the
    // default is Tallyra.
    fs::path data(const std::string& name = "Tallyra") const { return root / "data" / name; }

    std::unique_ptr<Backend> start(orv::platform::EnvPairs env, const fs::path& data_dir) {
        return start_backend(exe.string(), std::move(env), data_dir);
    }

    static httplib::Result get(int port, const std::string& path) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(15, 0);
        return c.Get(path.c_str());
    }
};

TEST_F(BackendTest, EndpointsTheLauncherReliesOnAnswerAsExpected) {
    // ORVANTA_DESKTOP=1 marks the run as started by the launcher.
    auto bp = start({{"ORVANTA_DESKTOP", "1"}}, data());
    ASSERT_TRUE(bp);
    Backend& b = *bp;

    auto health = get(b.port, "/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    auto ui = get(b.port, "/api/desktop-ui");
    ASSERT_TRUE(ui);
    EXPECT_EQ(ui->status, 200);
    // The page's real index must be reported. Both spellings of false are ruled out, with and
    // without a space, so either JSON layout is caught.
    EXPECT_NE(ui->body.find("\"indexExists\":true"), std::string::npos) << ui->body;
    EXPECT_EQ(ui->body.find("\"indexExists\":false"), std::string::npos);
    EXPECT_EQ(ui->body.find("\"indexExists\": false"), std::string::npos);

    auto home = get(b.port, "/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    // rfind with position 0 is a starts-with check: the body must begin with the doctype.
    EXPECT_EQ(home->body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(home->get_header_value("Content-Type").find("text/html"), std::string::npos);

    for (const char* path : {"/ui/", "/ui"}) {
        auto page = get(b.port, path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->body.rfind("<!DOCTYPE html>", 0), 0u) << path;
        EXPECT_NE(page->body.find("Tallyra"), std::string::npos) << path;
    }

    auto unknown = get(b.port, "/no-such-page");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

// Runs without ORVANTA_DESKTOP; the status endpoint is still expected to answer.
TEST_F(BackendTest, DesktopStatusPassesTheFileThroughAndFallsBackToTheNeutralRecord) {
    auto bp = start({}, data());
    ASSERT_TRUE(bp);
    Backend& b = *bp;
    const fs::path file = data() / "desktop_status.json";

    // Returns an empty string when the request failed, so the EXPECT_EQ that follows fails visibly
    // instead of crashing.
    auto fetch = [&]() {
        auto res = get(b.port, "/api/desktop-status");
        EXPECT_TRUE(res);
        if (!res) return std::string();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        return res->body;
    };

    // The current file, byte for byte, and again after it changed.
    const std::string first =
        "{\"phase\":\"downloading\",\"message\":\"Descargando modelo… 45%\",\"percent\":45,"
        "\"backendUrl\":null,\"canContinue\":false,\"ollamaDone\":false}";
    write_file(file, first);
    // The first record, with non-ASCII text in it, must come back exactly as written.
    EXPECT_EQ(fetch(), first);
    const std::string second =
        "{\n  \"phase\": \"ready\", \"message\": \"Abriendo la aplicación...\", \"percent\": 100,\n"
        "  \"backendUrl\": \"http://127.0.0.1:7860/\", \"canContinue\": true, \"ollamaDone\": true\n}";
    write_file(file, second);
    // The second record, with line breaks and spaces, must also come back unchanged, so the
    // backend may not parse and re-serialize it.
    EXPECT_EQ(fetch(), second);

    struct Case {
        const char* what;
        std::optional<std::string> content;  // nothing: no file
    };
    // Each case must give kNeutral: no file, no bytes, not JSON, JSON cut short, and valid JSON
    // that is not an object.
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", std::string()},
        {"garbage", std::string("not json at all")},
        {"cut short while written", std::string(R"({"phase":"ollama","mess)")},
        {"not a record", std::string("[1,2,3]")},
        {"a bare value", std::string("42")},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The file is removed before each case so that the missing case really has no file; the
        // error_code ignores a file already gone.
        fs::remove(file, ec);
        if (c.content) write_file(file, *c.content);
        EXPECT_EQ(fetch(), kNeutral) << c.what;
    }

    // A folder where the file should be cannot be read as one.
    fs::remove(file);
    // A directory with the file's name.
    fs::create_directory(file);
    EXPECT_EQ(fetch(), kNeutral) << "a folder in its place";
    fs::remove(file);

    // The data folder itself gone.
    fs::remove_all(data());
    EXPECT_EQ(fetch(), kNeutral) << "no data folder";

    // Parsing kNeutral checks that it is valid JSON with the expected values.
    auto neutral = nlohmann::json::parse(kNeutral);
    EXPECT_EQ(neutral["phase"], "starting");
    EXPECT_EQ(neutral["canContinue"], false);
    EXPECT_EQ(neutral["ollamaDone"], false);
}

TEST_F(BackendTest, SplashPageAndItsAssetsAreServedFromTheProductFolder) {
    const std::string index =
        "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<link rel=\"stylesheet\" href=\"accent.css\">\n</head>\n<body>TALLYRA-SPLASH</body>\n</html>\n";
    const std::string css = ":root { --hvn-accent: #00D53A; }\n";
    // The literal contains NUL bytes, so its length is given as 24; otherwise the string would
    // stop at the first NUL. The body comparison below then checks that binary bytes are served
    // intact.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00binary", 24);
    write_file(assets("tallyra") / "index.html", index);
    write_file(assets("tallyra") / "accent.css", css);
    write_file(assets("tallyra") / "splash-logo.png", png);

    auto bp = start({}, data());
    ASSERT_TRUE(bp);
    Backend& b = *bp;

    auto page = get(b.port, "/__splash/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The trailing-slash form serves index.html byte for byte.
    EXPECT_EQ(page->body, index);
    EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);

    struct Asset {
        const char* path;
        const std::string* bytes;
        const char* type;
    };
    // Each file must come back with its bytes unchanged and a Content-Type that starts with the
    // type for its extension.
    for (const Asset& a : {Asset{"/__splash/index.html", &index, "text/html"},
                           Asset{"/__splash/accent.css", &css, "text/css"},
                           Asset{"/__splash/splash-logo.png", &png, "image/png"}}) {
        auto res = get(b.port, a.path);
        ASSERT_TRUE(res) << a.path;
        EXPECT_EQ(res->status, 200) << a.path;
        EXPECT_EQ(res->body, *a.bytes) << a.path;
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(a.type, 0), 0u) << a.path;
    }

    // A known name whose file was not built.
    auto icon = get(b.port, "/__splash/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 404);

    // Without the final slash the page is served too, its relative
    // references pointed back under /__splash/.
    auto bare = get(b.port, "/__splash");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 200);
    EXPECT_EQ(bare->body.rfind("<!DOCTYPE html>", 0), 0u);
    // The index begins with "<head>\n<meta", so the base element must come right after the opening
    // head tag.
    EXPECT_NE(bare->body.find("<head><base href=\"/__splash/\">"), std::string::npos) << bare->body;
    EXPECT_NE(bare->body.find("TALLYRA-SPLASH"), std::string::npos);
}

TEST_F(BackendTest, MissingSplashAssetsGiveAWorkingFallbackPage) {
    // Chorvin is selected by the data folder's name, and no assets were written for it, so every
    // splash path must give the built-in page.
    auto bp = start({}, data("Chorvin"));
    ASSERT_TRUE(bp);
    Backend& b = *bp;
    for (const char* path : {"/__splash/", "/__splash/index.html", "/__splash"}) {
        auto page = get(b.port, path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->body.rfind("<!DOCTYPE html>", 0), 0u) << path;
        EXPECT_NE(page->body.find("Chorvin"), std::string::npos) << path;
        // The fallback page must carry a script that polls /api/desktop-status every 400 ms and
        // then replaces the location with /.
        EXPECT_NE(page->body.find("/api/desktop-status"), std::string::npos) << path;
        EXPECT_NE(page->body.find("setInterval(poll, 400)"), std::string::npos) << path;
        EXPECT_NE(page->body.find("location.replace(\"/\")"), std::string::npos) << path;
    }
    auto css = get(b.port, "/__splash/accent.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 404);
    ::kill(b.pid, SIGTERM);
    ASSERT_TRUE(b.wait_exit());
    EXPECT_NE(b.out.find("pagina de respaldo"), std::string::npos) << b.out;
}

TEST_F(BackendTest, OnlyTheSplashFilesAreReachableUnderSplash) {
    write_file(assets("tallyra") / "index.html", "<!DOCTYPE html><html><body>ok</body></html>");
    // Secrets lie one and two levels above the product folder, and the product folder also holds
    // files the backend must not serve.
    write_file(root / "bin" / "backend-ui" / "secret.txt", "SECRET-BESIDE-ASSETS");
    write_file(root / "bin" / "secret.txt", "SECRET-BESIDE-PROGRAM");
    write_file(assets("tallyra") / "splash.template.html", "TEMPLATE-NOT-SERVED");
    write_file(assets("tallyra") / "notes.txt", "OTHER-FILE-NOT-SERVED");

    auto bp = start({}, data());
    ASSERT_TRUE(bp);
    Backend& b = *bp;

    // Sent with raw_get so that dots, doubled slashes, backslashes and percent-escapes reach the
    // server untouched.
    const char* attempts[] = {
        "/__splash/../../etc/passwd",
        "/__splash/../../../../../../etc/passwd",
        "/__splash/..%2f..%2f..%2f..%2fetc%2fpasswd",
        "/__splash/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/__splash/%252e%252e/%252e%252e/secret.txt",
        "/__splash/../secret.txt",
        "/__splash/..%2fsecret.txt",
        "/__splash/../../secret.txt",
        "/__splash/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/__splash//etc/passwd",
        "/__splash/%2Fetc%2Fpasswd",
        "/__splash/....//....//secret.txt",
        "/__splash/..\\..\\secret.txt",
        "/__splash/index.html%00.png",
        "/__splash/index.html/../../secret.txt",
        "/__splash/splash.template.html",
        "/__splash/notes.txt",
        "/__splash/./index.html",
        "/__splash/%0a../secret.txt",
    };
    for (const char* target : attempts) {
        RawAnswer a = raw_get(b.port, target);
        // Each attempt must be refused with a 4xx status: never served, and never a server error.
        EXPECT_GE(a.status, 400) << target;
        EXPECT_LT(a.status, 500) << target;
        // "root:" would appear if /etc/passwd were served; the other markers come from the files
        // written above.
        EXPECT_EQ(a.whole.find("root:"), std::string::npos) << target;
        EXPECT_EQ(a.whole.find("SECRET-"), std::string::npos) << target;
        EXPECT_EQ(a.whole.find("NOT-SERVED"), std::string::npos) << target;
    }
    // The server is still healthy afterwards.
    EXPECT_EQ(raw_get(b.port, "/__splash/").status, 200);

    ::kill(b.pid, SIGTERM);
    ASSERT_TRUE(b.wait_exit());
    // Every request left exactly one line, also those with encoded line feeds.
    auto lines = lines_of(b.out);
    size_t splash_lines = 0;
    for (const auto& l : lines) {
        if (l.rfind("GET /__splash/", 0) == 0) ++splash_lines;
    }
    // With 19 attempts plus the final check, 20 log lines must start with "GET /__splash/"; a
    // target that ends up written across two lines would change the count.
    EXPECT_EQ(splash_lines, std::size(attempts) + 1) << b.out;
}

TEST_F(BackendTest, DataFolderNameChoosesTheProduct) {
    struct Case {
        fs::path data_dir;
        const char* product;
        const char* key;
    };
    // Only the exact names Tallyra, Pennaro and Chorvin select their product. Any other name falls
    // back to Tallyra, and so does lowercase "pennaro", so the match is case-sensitive.
    const Case cases[] = {
        {data("Tallyra"), "Tallyra", "tallyra"},
        {data("Pennaro"), "Pennaro", "pennaro"},
        {data("Chorvin"), "Chorvin", "chorvin"},
        {data("Otro"), "Tallyra", "tallyra"},
        {data("pennaro"), "Tallyra", "tallyra"},
    };
    // Each product gets a distinct splash, so the page served shows which product folder was used.
    for (const char* key : {"tallyra", "pennaro", "chorvin"}) {
        write_file(assets(key) / "index.html",
                   std::string("<!DOCTYPE html><html><body>SPLASH-OF-") + key + "</body></html>");
    }
    for (const auto& c : cases) {
        // Each case starts a fresh backend; the one before is destroyed at the end of its
        // iteration, and the Backend destructor kills and reaps any that is still running.
        auto bp = start({}, c.data_dir);
        ASSERT_TRUE(bp);
        Backend& b = *bp;
        auto home = get(b.port, "/");
        ASSERT_TRUE(home) << c.data_dir;
        EXPECT_NE(home->body.find(std::string("<td id=\"product\">") + c.product + "</td>"),
                  std::string::npos)
            << c.data_dir;
        auto splash = get(b.port, "/__splash/");
        ASSERT_TRUE(splash) << c.data_dir;
        EXPECT_NE(splash->body.find(std::string("SPLASH-OF-") + c.key), std::string::npos) << c.data_dir;
    }
}

TEST_F(BackendTest, HomePageShowsProfileModelAndWhetherTheEngineAnswers) {
    httplib::Server engine;
    engine.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"models":[{"name":"llama3.2:3b"},{"name":"moondream"}]})", "application/json");
    });
    int engine_port = engine.bind_to_any_port("127.0.0.1");
    std::thread engine_thread([&] { engine.listen_after_bind(); });

    // The active profile sits under the data folder's ollama subfolder; the home page must read
    // its id, label, model and access from it.
    write_file(data("Pennaro") / "ollama" / "active_profile.json",
               "{\n  \"access\": \"warn\",\n  \"extraModels\": [],\n  \"id\": \"estandar\",\n"
               "  \"label\": \"Estándar\",\n  \"model\": \"llama3.2:3b\",\n  \"ramGb\": 8.0\n}");

    auto bp = start({{"ORVANTA_DESKTOP", "1"},
                     {"OLLAMA_URL", "http://127.0.0.1:" + std::to_string(engine_port)},
                     {"OLLAMA_PROFILE", "estandar"},
                     {"OLLAMA_MODEL", "<script>alert(1)</script>"}},
                    data("Pennaro"));
    ASSERT_TRUE(bp);
    Backend& b = *bp;
    auto home = get(b.port, "/");
    // The page has already been fetched, so the engine can stop before its body is checked.
    engine.stop();
    engine_thread.join();

    ASSERT_TRUE(home);
    const std::string& body = home->body;
    EXPECT_NE(body.find("<td id=\"product\">Pennaro</td>"), std::string::npos);
    EXPECT_NE(body.find("<td id=\"profile\">estandar</td>"), std::string::npos);
    EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(body.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(body.find("estandar · Estándar · llama3.2:3b · acceso warn"), std::string::npos) << body;
    EXPECT_NE(body.find("class=\"ok\">responde"), std::string::npos) << body;
    // Two entries in the engine's answer give "2 modelos instalados".
    EXPECT_NE(body.find("2 modelos instalados"), std::string::npos);
    EXPECT_NE(body.find("<td id=\"launcher\">sí</td>"), std::string::npos);
}

TEST_F(BackendTest, HomePageDoesNotWaitLongForAnEngineThatIsDownOrHung) {
    SilentListener hung;
    struct Case {
        const char* what;
        std::string url;
    };
    // These cover a refused connection, a connection that is accepted but never answered, and a
    // URL that cannot be parsed.
    const Case cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(orv::test::unused_loopback_port())},
        {"accepts and never answers", "http://127.0.0.1:" + std::to_string(hung.port)},
        {"not a URL", "::nonsense::"},
    };
    for (const auto& c : cases) {
        auto bp = start({{"OLLAMA_URL", c.url}}, data());
        ASSERT_TRUE(bp);
        Backend& b = *bp;
        // The client's own bound is generous; the page must come well within it.
        auto home = get(b.port, "/");
        ASSERT_TRUE(home) << c.what;
        EXPECT_EQ(home->status, 200) << c.what;
        EXPECT_NE(home->body.find("class=\"bad\">no responde"), std::string::npos) << c.what;
        // ORVANTA_DESKTOP is not set here, so the page must report that the launcher did not start
        // it.
        EXPECT_NE(home->body.find("<td id=\"launcher\">no</td>"), std::string::npos) << c.what;
        // Other requests are not held up meanwhile either.
        EXPECT_TRUE(get(b.port, "/api/health")) << c.what;
    }
}

TEST_F(BackendTest, StopSignalsEndTheServiceWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        auto bp = start({{"ORVANTA_DESKTOP", "1"}}, data());
        ASSERT_TRUE(bp);
        Backend& b = *bp;
        // These requests come first so their log lines appear in the output searched below.
        ASSERT_TRUE(get(b.port, "/api/health"));
        ASSERT_TRUE(get(b.port, "/api/desktop-ui"));
        ASSERT_EQ(::kill(b.pid, sig), 0);
        ASSERT_TRUE(b.wait_exit()) << "no exit after signal " << sig;
        ASSERT_TRUE(WIFEXITED(b.exit_status)) << sig;
        EXPECT_EQ(WEXITSTATUS(b.exit_status), 0) << sig;

        auto lines = lines_of(b.out);
        // Each request is logged as method, path and status on one line.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /api/health 200"), lines.end()) << b.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /api/desktop-ui 200"), lines.end()) << b.out;
        EXPECT_NE(b.out.find("iniciado por el lanzador (ORVANTA_DESKTOP=1)"), std::string::npos) << b.out;
        // The port is free again.
        EXPECT_EQ(connect_loopback(b.port), -1);
    }
}

TEST_F(BackendTest, StopIsNotHeldByOpenConnections) {
    auto bp = start({}, data());
    ASSERT_TRUE(bp);
    Backend& b = *bp;
    // One connection idle after a keep-alive request, one that never sends.
    httplib::Client keep("127.0.0.1", b.port);
    // With keep-alive, the connection stays open and idle after its answer.
    keep.set_keep_alive(true);
    ASSERT_TRUE(keep.Get("/api/health"));
    // A second raw connection that never sends a byte.
    int idle = connect_loopback(b.port);
    ASSERT_GE(idle, 0);
    // Gives the server time to accept both connections before the signal arrives.
    std::this_thread::sleep_for(100ms);

    ASSERT_EQ(::kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit());
    ::close(idle);
    ASSERT_TRUE(WIFEXITED(b.exit_status));
    EXPECT_EQ(WEXITSTATUS(b.exit_status), 0);
    // Without ORVANTA_DESKTOP, the log must say it was started outside the launcher.
    EXPECT_NE(b.out.find("iniciado fuera del lanzador"), std::string::npos) << b.out;
}

// Connections that send part of a request and then wait (a stuck or hostile
// client) must not starve the health answer the launcher waits for.
TEST_F(BackendTest, HealthAnswersWhileHalfOpenConnectionsWait) {
    auto bp = start({}, data());
    ASSERT_TRUE(bp);
    std::vector<int> waiting;
    for (int i = 0; i < 50; ++i) {
        int fd = connect_loopback(bp->port);
        ASSERT_GE(fd, 0);
        // A request line and one header with no blank line to end the headers, so the server keeps
        // waiting for more.
        const std::string partial = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
        waiting.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // every one of them is being read by now

    // The launcher's own bound for a backend request.
    orv::platform::HttpOptions o;
    o.connect_timeout_ms = 5000;
    o.total_timeout_ms = 10000;
    auto health = orv::platform::http_get("http://127.0.0.1:" + std::to_string(bp->port) + "/api/health", o);
    // The partial connections are closed only after the health answer, so all 50 stay open for the
    // whole request.
    for (int fd : waiting) ::close(fd);
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health->status, 200);
}

TEST_F(BackendTest, MissingOrInvalidPortEndsWithStatusTwo) {
    struct Case {
        const char* what;
        std::optional<std::string> port;
    };
    // Each value must be refused: "65536" is one above the largest port, " 8080" has a leading
    // space, "80x" has trailing letters, and the huge value overflows any integer.
    const Case cases[] = {
        {"unset", std::nullopt}, {"empty", ""},        {"letters", "abc"},  {"zero", "0"},
        {"too big", "65536"},    {"trailing", "80x"},  {"negative", "-1"},  {"blank", " 8080"},
        {"huge", "99999999999999999999"},
    };
    for (const auto& c : cases) {
        // A Backend is started directly, because start_backend always adds a valid PORT and waits
        // for a health answer.
        orv::platform::EnvPairs env{{"DATA_DIR", data().string()}};
        if (c.port) env.push_back({"PORT", *c.port});
        Backend b;
        ASSERT_TRUE(b.start(exe.string(), env)) << c.what;
        ASSERT_TRUE(b.wait_exit()) << c.what;
        ASSERT_TRUE(WIFEXITED(b.exit_status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(b.exit_status), 2) << c.what;
        EXPECT_NE(b.err.find("PORT"), std::string::npos) << c.what << ": " << b.err;
        // The complaint goes to stderr only; stdout stays empty.
        EXPECT_EQ(b.out, "") << c.what;
    }
}

TEST_F(BackendTest, PortAlreadyTakenIsReportedAndEndsTheService) {
    // The listener holds the port, so the backend's bind fails; it must exit with status 1 and
    // name the port on stderr.
    SilentListener taken;
    Backend b;
    ASSERT_TRUE(b.start(exe.string(), {{"PORT", std::to_string(taken.port)}, {"DATA_DIR", data().string()}}));
    ASSERT_TRUE(b.wait_exit());
    ASSERT_TRUE(WIFEXITED(b.exit_status));
    EXPECT_EQ(WEXITSTATUS(b.exit_status), 1);
    EXPECT_NE(b.err.find(std::to_string(taken.port)), std::string::npos) << b.err;
}

}  // namespace

namespace {

// The built program in place, with the assets the build copied beside it:
// every relative reference of each product's real splash page resolves.
TEST_F(BackendTest, BuiltProgramServesEachProductsOwnSplashWithItsReferences) {
    // Points at the built program itself, so the assets beside it in the build folder are used;
    // TearDown removes only root.
    exe = ORV_BACKEND_EXE;
    const fs::path built_assets = exe.parent_path() / "backend-ui";
    for (const char* name : {"Tallyra", "Pennaro", "Chorvin"}) {
        std::string key = name;
        // The folder key is the name with its first letter lowercased: "Tallyra" becomes
        // "tallyra".
        key[0] = static_cast<char>(std::tolower(key[0]));
        auto index = [&]() -> std::optional<std::string> {
            std::ifstream in(built_assets / key / "index.html", std::ios::binary);
            if (!in) return std::nullopt;
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        // Each key is matched with a space on both sides, so one key cannot match inside another
        // entry of the list.
        const bool built = std::string(ORV_BACKEND_UI_BUILT).find(" " + key + " ") != std::string::npos;
        if (!built && !index) continue;  // not in this build: the fallback tests cover it
        // A product that is listed as built but has no index beside the program fails here.
        ASSERT_TRUE(index) << "assets not copied beside the program for " << name;

        auto bp = start({}, data(name));
        ASSERT_TRUE(bp);
        Backend& b = *bp;
        auto page = get(b.port, "/__splash/");
        ASSERT_TRUE(page) << name;
        EXPECT_EQ(page->body, *index) << name;

        // href="x" and src="x" that are plain relative file names.
        size_t refs = 0;
        for (const char* attr : {"href=\"", "src=\""}) {
            // Visits every occurrence of each attribute, starting each search one past the last
            // match.
            for (size_t at = index->find(attr); at != std::string::npos; at = index->find(attr, at + 1)) {
                size_t start_at = at + std::strlen(attr);
                std::string ref = index->substr(start_at, index->find('"', start_at) - start_at);
                // Skips empty values, anything with a colon such as a scheme, absolute paths and
                // fragments; href="accent.css" is fetched, while href="#top" is not.
                if (ref.empty() || ref.find(':') != std::string::npos || ref[0] == '/' || ref[0] == '#') continue;
                ++refs;
                auto asset = get(b.port, "/__splash/" + ref);
                ASSERT_TRUE(asset) << name << " " << ref;
                EXPECT_EQ(asset->status, 200) << name << " " << ref;
                std::ifstream in(built_assets / key / ref, std::ios::binary);
                EXPECT_EQ(asset->body, std::string(std::istreambuf_iterator<char>(in), {})) << name << " " << ref;
            }
        }
        // The page must refer to at least one relative asset, or the loop above checked nothing.
        EXPECT_GT(refs, 0u) << name << ": the page refers to no asset";

        // Without the final slash: the same page, its base inside the head.
        auto bare = get(b.port, "/__splash");
        ASSERT_TRUE(bare) << name;
        std::string expected = *index;
        // "\n<head>" is 7 characters long, so the base element lands right after "<head>", and the
        // bare body must equal the result exactly.
        expected.insert(expected.find("\n<head>") + 7, "<base href=\"/__splash/\">");
        EXPECT_EQ(bare->body, expected) << name;
    }
}

}  // namespace
