// The three programs against releases that tar or the archive's own modes
// turn against the data folder, each run for real in a window under Xvfb, no
// engine on the machine, the release downloaded from its address through a
// proxy on loopback that tunnels to an HTTPS release folder of the test's
// own. Whatever the unpacker writes stays in a folder of its own until it is
// judged:
// - a tar that writes a link to a user's private file and then fails: over
//   two runs the file keeps its mode and bytes, is never run, and no link
//   is left in the data folder;
// - a tar that writes such a link and a closed folder, then kills the
//   launcher: the next run removes what it left and installs a sound release;
// - a release one clean pass of tar fails on, a zstd that fails after its
//   data, a first pass that leaves a file: the fallback starts empty and
//   counts only when every stage succeeded;
// - folders that lock their owner out (the archive's "./" among them) and
//   files anybody may write: the engine lands with every folder open to its
//   owner and nothing group- or world-writable, the next run needs no
//   download; also as an ordinary account, after a copy an earlier launcher
//   left unfinished with a folder its owner could not write;
// - a file system that refuses rename flags (a FUSE file system, or a C
//   library whose renameat2 refuses them): the release lands and its engine
//   runs, and the run after needs no download.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/product.hpp"
#include "platform/process.hpp"
#include "tests/engine/staging_archives.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/staging_folders.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/tls_release.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

struct ProductCase {
    const char* name;
    const char* exe;
    // The folder the engine lands in, inside the data folder.
    const char* engine_folder;
    // Trusts only the system's certificate store (libcurl in process), where
    // the others run the system's `curl`, which honours CURL_CA_BUNDLE.
    bool system_store_only;
    // Unpacks with the system's tar.
    bool runs_tar;
    // Writes desktop_status.json (its phase says the start-up has ended).
    bool status_file;
    // The beginning of the log line of an installation that failed.
    const char* failed;
    // The log line of an engine this run started.
    const char* started;
    // The log line of a cleared copy.
    const char* cleared;
};

void PrintTo(const ProductCase& p, std::ostream* out) { *out << p.name; }

const ProductCase kProducts[] = {
    {"Tallyra", ORV_TALLYRA_EXE, "ollama/runtime", true, true, true, "No se pudo instalar Ollama portable: ",
     "Ollama iniciado por Tallyra (pid ", "Extraccion de Ollama sin terminar; copia incompleta eliminada"},
    {"Pennaro", ORV_PENNARO_EXE, "ollama", false, false, true, "Ollama portable no disponible: ",
     "Ollama portable iniciado por esta instancia (pid=",
     "Extraccion de Ollama sin terminar; copia incompleta eliminada"},
    {"Chorvin", ORV_CHORVIN_EXE, "ollama", false, true, false, "Extracción fallida: ", "Ollama propio registrado (PID ",
     "Extracción de Ollama sin terminar; copia incompleta eliminada."},
};

std::size_t lines_beginning(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : lines_of(text))
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// How many runs of this product in this data folder reached the end of their
// start-up (the status file is removed before each start).
std::size_t ended(const ProductCase& p, const ProgramRun& run) {
    if (!p.status_file) return count_of(run.log_text(), "GET /ui/ 200");
    if (std::string(p.name) == "Pennaro") return lines_beginning(run.log_text(), "ollama_done=");
    auto s = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
    return s.is_object() && s.value("phase", "") == "ready" ? 1 : 0;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Every folder of `root` open to its owner, nothing writable by group or
// others; every link stays inside `root`. What is not so, one a line.
std::string unsound_entries(const fs::path& root) {
    std::string out;
    if (!fs::exists(root)) return out;
    const fs::path real_root = fs::canonical(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const mode_t mode = mode_of(it->path());
        const std::string name = it->path().lexically_relative(root).string();
        if (S_ISLNK(mode)) {
            std::error_code ec;
            const fs::path target = fs::weakly_canonical(it->path(), ec);
            const std::string rel = target.lexically_relative(real_root).string();
            if (ec || rel.empty() || rel.starts_with("..")) out += name + " -> " + fs::read_symlink(it->path()).string() + "\n";
            continue;
        }
        if (S_ISDIR(mode) && (mode & 0700) != 0700) out += name + " closed to its owner\n";
        if (mode & 022) out += name + " writable by others\n";
    }
    return out;
}

// A release folder over HTTPS behind the proxy that stands in for the
// internet, and the start of a product that downloads from it.
struct Release {
    ProgramRun& run;
    const ProductCase& p;
    fs::path tls;
    TlsRelease server;
    ConnectProxy proxy;
    std::string name = orv::launcher::engine_archive_name();
    std::vector<std::string> wrapper;
    fs::path scenario;

    Release(ProgramRun& r, const ProductCase& product)
        : run(r), p(product), tls(made(r.home.root / "tls")), server(tls, "DNS:github.com"),
          proxy("github.com", static_cast<std::uint16_t>(server.port())), scenario(r.home.root / "scenario.json") {
        nlohmann::json lines = nlohmann::json::array({R"({"status":"success"})"});
        std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}}}}}}.dump();
    }

    static fs::path made(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }

    void publish(const std::string& bytes) { server.publish(name, bytes); }
    int downloads() { return server.hits(std::string(TlsRelease::kFolder) + name); }

    // Sets up the program's trust of the release: Tallyra needs a mount
    // namespace for it, which the system may refuse.
    NamespaceAnswer trust() {
        if (!p.system_store_only) return {};
        const fs::path store = run.home.root / "store";
        fs::create_directories(store);
        fs::copy_file(server.ca_file(), store / "release.pem", fs::copy_options::overwrite_existing);
        const std::vector<std::string> with_store = {ORV_WITH_TEST_CA, store.string()};
        NamespaceAnswer answer = probe_namespace_wrapper(with_store);
        if (answer.allowed()) wrapper = with_store;
        return answer;
    }
    // trust(), true when allowed; a failure other than the system's refusal
    // is added to the test's failures.
    bool trusted() {
        const NamespaceAnswer answer = trust();
        if (!answer.failed.empty()) ADD_FAILURE() << answer.failed;
        return answer.allowed();
    }

    orv::platform::EnvPairs env(const std::string& path = "/usr/bin:/bin") const {
        return {{"PATH", path},
                {"https_proxy", proxy.url()},
                {"no_proxy", "127.0.0.1,localhost"},
                {"CURL_CA_BUNDLE", server.ca_file()},
                {"FAKE_OLLAMA_SCENARIO", scenario.string()},
                {"ORVANTA_ALLOW_LOW_RAM", "1"}};
    }

    // One run until its start-up has ended (the `nth` such end in this data
    // folder), then SIGTERM; every process of it gone afterwards.
    void run_once(std::size_t nth, const orv::platform::EnvPairs& with,
                  const std::vector<std::string>& account = {}) {
        fs::remove(run.data / "desktop_status.json");
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 60s)) << "the engine port is still held";
        ProgramRun::StartOptions how;
        how.wrapper = wrapper;
        how.wrapper.insert(how.wrapper.end(), account.begin(), account.end());
        // The folders the launcher makes keep what this mask allows.
        how.wrapper.insert(how.wrapper.end(), {"/bin/sh", "-c", "umask 022 && exec \"$@\"", "sh"});
        run.start(p.exe, with, how);
        const std::size_t expected = p.status_file && std::string(p.name) != "Pennaro" ? 1 : nth;
        ASSERT_TRUE(wait_until([&] { return ended(p, run) >= expected; }, kProgramStepLimit)) << run.evidence();
        ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return run.exited(); }, 60s)) << "no exit after SIGTERM";
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
            << "processes of the run are left";
    }
};

// A user's private file outside the data folder: a script that leaves a
// mark if anything ever runs it.
struct PrivateScript {
    fs::path file;
    fs::path mark;
    std::string bytes;
    explicit PrivateScript(const fs::path& folder)
        : file(folder / "private" / "notes"), mark(folder / "private" / "ran") {
        bytes = "#!/bin/sh\ntouch '" + mark.string() + "'\n";
        write_text(file, bytes);
        ::chmod(file.c_str(), 0600);
    }
    void expect_untouched() const {
        EXPECT_EQ(read_text(file), bytes);
        EXPECT_EQ(mode_of(file) & 07777, 0600u);
        EXPECT_FALSE(fs::exists(mark)) << "the user's file was run";
    }
};

// A release the entry check passes: the stand-in engine at bin/ollama.
std::string sound_release() {
    return build_archive({dir_entry("bin/"), file_entry("bin/ollama", read_text(ORV_FAKE_ENGINE_EXE), 0755)},
                         ArchiveFormat::TarZstd);
}

// A PATH whose `tar`, in a folder of `home`, runs the system's, then writes a
// link to `target` where the engine would be in the folder it was given (the
// last of its arguments), then runs the shell lines `after`.
std::string path_with_tar_linking(const fs::path& home, const fs::path& target, const std::string& after) {
    const fs::path tools = home / "tools";
    write_text(tools / "tar", "#!/bin/sh\nfor a; do to=\"$a\"; done\n/usr/bin/tar \"$@\"\nln -s '" + target.string() +
                                  "' \"$to/ollama\"\n" + after);
    ::chmod((tools / "tar").c_str(), 0755);
    return tools.string() + ":/usr/bin:/bin";
}

class StagedUnpack : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    }
};

// A tar that fails half way, after it has written a link to a user's private
// file where the engine would be, for the products that run tar (a release
// that the entry check passes, so tar runs). Twice: the user's file keeps
// its mode and bytes and never runs, and nothing of the failed copy stays.
TEST_P(StagedUnpack, ATarThatFailsMidwayLeavesNoLinkAndNeverRunsTheUsersFile) {
    const ProductCase& p = GetParam();
    if (!p.runs_tar) GTEST_SKIP() << p.name << " unpacks in process";
    ProgramRun run{p.name};
    Release release(run, p);
    ORV_SKIP_ONLY_IF_REFUSED(release.trust(), p.name << " cannot trust the test release");
    PrivateScript secret(run.home.root);
    release.publish(sound_release());
    const std::string path = path_with_tar_linking(run.home.root, secret.file, "exit 2\n");

    for (std::size_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        release.run_once(nth, release.env(path));
        if (HasFatalFailure()) return;
        const std::string text = run.log_text();
        EXPECT_EQ(lines_beginning(text, p.failed), nth) << text;
        EXPECT_EQ(lines_beginning(text, p.started), 0u) << text;
        EXPECT_GE(release.downloads(), static_cast<int>(nth)) << "each run downloads anew";
        secret.expect_untouched();
        EXPECT_EQ(unsound_entries(run.data), "");
        EXPECT_EQ(staging_folders(run.data / "ollama"), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(run.data / p.engine_folder / "ollama")));
    }
}

// The crash itself, for the products that run tar: a tar that writes a link
// out and a folder closed to everybody, then kills the launcher. The next
// run, with the system's tar, removes what it left and nothing else, and
// installs the release; the run after needs no download.
TEST_P(StagedUnpack, WhatALauncherKilledWhileTarWroteLeftGoesAtTheNextStart) {
    const ProductCase& p = GetParam();
    if (!p.runs_tar) GTEST_SKIP() << p.name << " unpacks in process";
    ProgramRun run{p.name};
    Release release(run, p);
    ORV_SKIP_ONLY_IF_REFUSED(release.trust(), p.name << " cannot trust the test release");
    PrivateScript secret(run.home.root);
    const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);
    release.publish(sound_release());
    const std::string path = path_with_tar_linking(
        run.home.root, secret.file,
        "mkdir -p \"$to/lib/ollama\"\nchmod 000 \"$to/lib/ollama\" \"$to/lib\" \"$to\"\nkill -9 $PPID\nsleep 5\n");
    fs::remove(run.data / "desktop_status.json");
    run.start(p.exe, release.env(path), {.wrapper = release.wrapper});
    ASSERT_TRUE(wait_until([&] { return run.exited(); }, kProgramStepLimit)) << run.evidence();
    EXPECT_EQ(run.exit_status, 128 + SIGKILL);
    ASSERT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit));
    ASSERT_EQ(staging_folders(run.data / "ollama").size(), 1u) << "the crash leaves the unpacking's folder";
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.data / p.engine_folder / "ollama")));
    secret.expect_untouched();

    release.run_once(1, release.env());
    if (HasFatalFailure()) return;
    const std::string text = run.log_text();
    EXPECT_EQ(count_of(text, std::string(p.cleared) + "\n"), 1u) << text;
    EXPECT_EQ(lines_beginning(text, p.started), 1u) << text;
    EXPECT_EQ(read_text(run.data / p.engine_folder / "bin" / "ollama"), engine);
    EXPECT_EQ(staging_folders(run.data / "ollama"), std::set<std::string>{});
    EXPECT_EQ(unsound_entries(run.data), "");
    secret.expect_untouched();
    const int downloads = release.downloads();

    release.run_once(2, release.env());
    if (HasFatalFailure()) return;
    EXPECT_EQ(release.downloads(), downloads) << "the run after needs no download";
    EXPECT_EQ(lines_beginning(run.log_text(), p.started), 2u);
}

// One clean unpacking per attempt, for the products that run tar: when the
// first pass fails, the zstd fallback starts in a fresh, empty staging folder
// and counts only when zstd and tar both succeeded. A release that one clean
// pass of tar fails on (taken whole only over that pass's leftovers) and a
// zstd first on PATH that fails after giving tar all its data are refused:
// no engine starts, nothing of the release lands, and the copy an earlier
// run left (Tallyra's, one that does not run) stays as it was. A tar whose
// first pass leaves a file and fails: the fallback's folder is empty, and
// the engine lands without that file.
TEST_P(StagedUnpack, EachUnpackingIsOneCleanPassOfEveryStage) {
    const ProductCase& p = GetParam();
    if (!p.runs_tar) GTEST_SKIP() << p.name << " unpacks in process";
    const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);
    struct Scenario {
        const char* what;
        std::string release;
        const char* tool;  // stands in first on PATH; none for nullptr
        bool lands;
    };
    const Scenario scenarios[] = {
        {"a release one clean pass fails on", relinking_release(engine), nullptr, false},
        {"a zstd that fails after its data", sound_release(), "zstd", false},
        {"a first pass that leaves a file", sound_release(), "tar", true},
    };
    // Tallyra downloads over a copy of its own that does not run; Chorvin
    // would start any copy it finds instead of downloading.
    const bool over_a_broken_copy = std::string(p.name) == "Tallyra";
    const std::string broken = "#!/bin/sh\nexit 3\n";
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        ProgramRun run{p.name};
        Release release(run, p);
        if (!release.trusted()) GTEST_SKIP() << "no mount namespace here: " << p.name << " cannot trust the test release";
        release.publish(s.release);
        const fs::path listing = run.home.root / "fallback-folder.txt";
        const fs::path tools = run.home.root / "tools";
        fs::create_directories(tools);
        if (s.tool) {
            const std::string script = std::string(s.tool) == "zstd"
                                           ? zstd_failing_after_its_data()
                                           : tar_leaving_a_file_on_its_first_pass(listing.string());
            write_text(tools / s.tool, script);
            ::chmod((tools / s.tool).c_str(), 0755);
        }
        const fs::path copy = run.data / p.engine_folder;
        if (over_a_broken_copy) {
            write_text(copy / "bin" / "ollama", broken);
            ::chmod((copy / "bin" / "ollama").c_str(), 0755);
        }

        release.run_once(1, release.env(tools.string() + ":/usr/bin:/bin"));
        if (HasFatalFailure()) return;
        const std::string text = run.log_text();
        EXPECT_GE(release.downloads(), 1);
        EXPECT_EQ(staging_folders(run.data / "ollama"), std::set<std::string>{});
        EXPECT_EQ(unsound_entries(run.data), "");
        if (!s.lands) {
            EXPECT_EQ(lines_beginning(text, p.failed), 1u) << text;
            EXPECT_EQ(lines_beginning(text, p.started), 0u) << text;
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "a")));
            if (over_a_broken_copy)
                EXPECT_EQ(read_text(copy / "bin" / "ollama"), broken);
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "bin")));
            continue;
        }
        EXPECT_EQ(lines_beginning(text, p.failed), 0u) << text;
        EXPECT_EQ(lines_beginning(text, p.started), 1u) << text;
        EXPECT_TRUE(fs::exists(listing)) << "the fallback did not run";
        EXPECT_EQ(read_text(listing), "") << "the fallback's folder was not empty";
        EXPECT_EQ(read_text(copy / "bin" / "ollama"), engine);
        EXPECT_FALSE(fs::exists(copy / "planted"));
    }
}

// Runs the odd-modes release twice in `run` with `env`, as `account` (empty:
// the test's own): the first run installs it, the second reuses it; after
// each every folder of the data folder is open to its owner and nothing is
// writable by others.
void odd_modes_twice(const ProductCase& p, ProgramRun& run, Release& release, const orv::platform::EnvPairs& env,
                     const std::vector<std::string>& account) {
    const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);
    release.run_once(1, env, account);
    if (::testing::Test::HasFatalFailure()) return;
    std::string text = run.log_text();
    EXPECT_EQ(lines_beginning(text, p.started), 1u) << text;
    EXPECT_EQ(read_text(run.data / p.engine_folder / "bin" / "ollama"), engine);
    EXPECT_EQ(unsound_entries(run.data), "");
    EXPECT_EQ(staging_folders(run.data / "ollama"), std::set<std::string>{});
    const int downloads = release.downloads();
    EXPECT_GE(downloads, 1);

    release.run_once(2, env, account);
    if (::testing::Test::HasFatalFailure()) return;
    text = run.log_text();
    EXPECT_EQ(release.downloads(), downloads) << "the run after needs no download";
    EXPECT_EQ(lines_beginning(text, p.started), 2u) << text;
    EXPECT_EQ(unsound_entries(run.data), "");
}

TEST_P(StagedUnpack, FoldersThatLockTheirOwnerOutLandOpenToTheirOwnerAndWritableByNoOther) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    Release release(run, p);
    ORV_SKIP_ONLY_IF_REFUSED(release.trust(), p.name << " cannot trust the test release");
    release.publish(odd_modes_release(read_text(ORV_FAKE_ENGINE_EXE), 0000, 0500, 0000));
    odd_modes_twice(p, run, release, release.env(), {});
}

// The same as an ordinary account, for which a folder closed to its owner is
// closed indeed, after a copy that an earlier launcher left unfinished (its
// record beside it) with a folder its owner could not write.
TEST_P(StagedUnpack, AsAnOrdinaryAccountOddModesAndAnEarlierLockedCopyBlockNoStart) {
    const ProductCase& p = GetParam();
    if (const std::string why = why_no_other_account(); !why.empty()) GTEST_SKIP() << why;
    ProgramRun run{p.name};
    Release release(run, p);
    ORV_SKIP_ONLY_IF_REFUSED(release.trust(), p.name << " cannot trust the test release");
    release.publish(odd_modes_release(read_text(ORV_FAKE_ENGINE_EXE), 0000, 0500, 0000));

    // The account reaches the display through a copy of its cookie, and keeps
    // its run-time files in its own home.
    orv::platform::EnvPairs env = release.env();
    if (const char* xauthority = std::getenv("XAUTHORITY")) {
        fs::copy_file(xauthority, run.home.root / "Xauthority");
        env.push_back({"XAUTHORITY", (run.home.root / "Xauthority").string()});
    }
    fs::create_directories(run.home.root / "run");
    ::chmod((run.home.root / "run").c_str(), 0700);
    env.push_back({"XDG_RUNTIME_DIR", (run.home.root / "run").string()});

    // The earlier launcher's unfinished copy, its record beside it.
    const fs::path copy = run.data / p.engine_folder;
    write_text(copy / "bin" / "ollama", "#!/bin/sh\nexit 3\n");
    ::chmod((copy / "bin" / "ollama").c_str(), 0755);
    write_text(copy / ".unpacking", std::string("bin\0", 4));
    ::chmod((copy / "bin").c_str(), 0500);
    // Everything in the home is the account's.
    const std::string id = std::to_string(kOtherAccount);
    auto owned = orv::platform::run_command({"chown", "-R", id + ":" + id, run.home.root.string()});
    ASSERT_TRUE(owned && owned->exit_code == 0);

    odd_modes_twice(p, run, release, env, as_other_account({}));
    const std::string text = run.log_text();
    EXPECT_EQ(count_of(text, std::string(p.cleared) + "\n"), 1u) << text;
}

// A release in two folders, the stand-in engine in bin and a library in
// lib: in Pennaro's and Chorvin's place it lands by several renames.
std::string two_folder_release() {
    return build_archive({dir_entry("bin/"), file_entry("bin/ollama", read_text(ORV_FAKE_ENGINE_EXE), 0755),
                          dir_entry("lib/"), file_entry("lib/libggml.so", "library", 0644)},
                         ArchiveFormat::TarZstd);
}

// Runs the two-folder release twice in `run` on a file system that refuses
// rename flags (`account` and `env` set it up): the first run lands it and
// starts its engine, the second reuses it.
void lands_where_rename_flags_are_refused(const ProductCase& p, ProgramRun& run, Release& release,
                                          const orv::platform::EnvPairs& env,
                                          const std::vector<std::string>& account) {
    const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);
    release.publish(two_folder_release());
    release.run_once(1, env, account);
    if (::testing::Test::HasFatalFailure()) return;
    std::string text = run.log_text();
    EXPECT_EQ(lines_beginning(text, p.failed), 0u) << text;
    EXPECT_EQ(lines_beginning(text, p.started), 1u) << text;
    EXPECT_EQ(read_text(run.data / p.engine_folder / "bin" / "ollama"), engine);
    EXPECT_EQ(read_text(run.data / p.engine_folder / "lib" / "libggml.so"), "library");
    EXPECT_EQ(staging_folders(run.data / "ollama"), std::set<std::string>{});
    for (const auto& e : fs::directory_iterator(run.data / "ollama"))
        EXPECT_FALSE(e.path().filename().string().starts_with(orv::engine::kLandingPrefix)) << e.path();
    const int downloads = release.downloads();
    EXPECT_GE(downloads, 1);

    release.run_once(2, env, account);
    if (::testing::Test::HasFatalFailure()) return;
    text = run.log_text();
    EXPECT_EQ(release.downloads(), downloads) << "the run after needs no download";
    EXPECT_EQ(lines_beginning(text, p.started), 2u) << text;
}

// HOME on bindfs, a FUSE file system that refuses rename flags as NFS, 9p
// and ecryptfs do, mounted over the home in a mount namespace of the test's
// own.
TEST_P(StagedUnpack, OnAFuseHomeThatRefusesRenameFlagsTheReleaseLandsAndItsEngineRuns) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    Release release(run, p);
    if (!release.trusted()) GTEST_SKIP() << "no mount namespace here: " << p.name << " cannot trust the test release";
    // The same home through bindfs refuses rename flags, and a landing there
    // works.
    const fs::path scratch = run.home.root / "scratch";
    fs::create_directories(scratch);
    auto probed = orv::platform::run_command({ORV_ON_BINDFS, run.home.root.string(), ORV_LANDING_PROBE, "shared",
                                              scratch.string()});
    ASSERT_TRUE(probed) << probed.error();
    if (probed->exit_code == 77) GTEST_SKIP() << probed->err;
    ASSERT_EQ(probed->out, "rename flags refused\nlanded\n") << probed->err;
    fs::remove_all(scratch);
    lands_where_rename_flags_are_refused(p, run, release, release.env(), {ORV_ON_BINDFS, run.home.root.string()});
}

// The programs with a C library whose renameat2 refuses every flag (a
// preloaded library), as on those file systems.
TEST_P(StagedUnpack, WithRenameFlagsRefusedByTheSystemTheReleaseLandsAndItsEngineRuns) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    Release release(run, p);
    if (!release.trusted()) GTEST_SKIP() << "no mount namespace here: " << p.name << " cannot trust the test release";
    orv::platform::EnvPairs env = release.env();
    // A sanitized program accepts a preloaded library only when told to.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back({"LD_PRELOAD", ORV_REFUSE_RENAME_FLAGS_LIB});
    env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    lands_where_rename_flags_are_refused(p, run, release, env, {});
}

INSTANTIATE_TEST_SUITE_P(Products, StagedUnpack, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
