// The backend program with a real WebKitGTK window: the splash page it serves
// at /__splash/ loads its own style sheets and logo, follows the status file
// and leaves for the backend's start page once the launcher says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/backend/backend_run.hpp"
#include "tests/ui/page_harness.hpp"

namespace fs = std::filesystem;
using namespace orv::test::backend_run;
using orv::test::Browser;
using orv::test::StubOptions;

namespace {

const char* kWaiting =
    R"({"phase":"ollama","message":"Descargando el motor de IA...","percent":30,)"
    R"("backendUrl":null,"canContinue":false,"ollamaDone":false})";
const char* kReady =
    R"({"phase":"ready","message":"Abriendo la aplicación...","percent":100,)"
    R"("backendUrl":"http://127.0.0.1:1/","canContinue":true,"ollamaDone":true})";

class BackendWindowTest : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        ASSERT_TRUE(orv::test::init_gtk()) << "no display: run under xvfb-run";
        std::string tmpl = (fs::temp_directory_path() / "orv-backend-win-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        for (const char* v : {"PORT", "DATA_DIR", "ORVANTA_DESKTOP", "OLLAMA_URL"}) {
            orv::platform::env_unset(v);
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The page shows the launcher's message, then leaves for "/" once the
    // status file has both flags; returns the run for further checks.
    void walk_through(Backend& b, const fs::path& data_dir, Browser& browser) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(b.port);
        ASSERT_TRUE(browser.load(origin + "/__splash/"));
        ASSERT_TRUE(browser.wait_for(
            "document.getElementById('status').textContent === 'Descargando el motor de IA...'"))
            << browser.uri();
        EXPECT_EQ(browser.eval("location.pathname"), "/__splash/");

        write_file(data_dir / "desktop_status.json", kReady);
        ASSERT_TRUE(browser.wait_for("location.pathname === '/' && !!document.getElementById('product')"))
            << browser.uri();
        EXPECT_EQ(browser.uri(), origin + "/");
        EXPECT_EQ(browser.eval("document.getElementById('product').textContent"), "Tallyra");
    }
};

TEST_F(BackendWindowTest, ProductSplashResolvesItsAssetsAndHandsOverToTheStartPage) {
    const fs::path data_dir = root / "Tallyra";
    write_file(data_dir / "desktop_status.json", kWaiting);
    auto bp = start_backend(ORV_BACKEND_EXE, {{"ORVANTA_DESKTOP", "1"}}, data_dir);
    ASSERT_TRUE(bp);
    Backend& b = *bp;

    Browser browser(StubOptions{false, 0, false});
    const std::string origin = "http://127.0.0.1:" + std::to_string(b.port);
    ASSERT_TRUE(browser.load(origin + "/__splash/"));
    // The accent sheet and the logo came from /__splash/ (relative references).
    ASSERT_TRUE(browser.wait_for(
        "getComputedStyle(document.documentElement).getPropertyValue('--hvn-accent').trim().toUpperCase()"
        " === '#00D53A'"));
    ASSERT_TRUE(browser.wait_for(
        "(function(){ var i = document.querySelector('img.splash-logo');"
        " return !!i && i.complete && i.naturalWidth > 0; })()"));

    walk_through(b, data_dir, browser);

    ::kill(b.pid, SIGTERM);
    ASSERT_TRUE(b.wait_exit());
    auto lines = lines_of(b.out);
    for (const char* line : {"GET /__splash/ 200", "GET /__splash/accent.css 200", "GET /__splash/hvn-theme.css 200",
                             "GET /__splash/splash-logo.png 200", "GET /api/desktop-status 200",
                             "GET /api/health 200", "GET / 200"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << b.out;
    }
}

TEST_F(BackendWindowTest, FallbackSplashAlsoHandsOverToTheStartPage) {
    // A copy of the program with no assets beside it.
    const fs::path exe = root / "bin" / "backend";
    fs::create_directories(exe.parent_path());
    fs::copy_file(ORV_BACKEND_EXE, exe);
    const fs::path data_dir = root / "Tallyra";
    write_file(data_dir / "desktop_status.json", kWaiting);
    auto bp = start_backend(exe.string(), {}, data_dir);
    ASSERT_TRUE(bp);

    Browser browser(StubOptions{false, 0, false});
    walk_through(*bp, data_dir, browser);
}

}  // namespace
