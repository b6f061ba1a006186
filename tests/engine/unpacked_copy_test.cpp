// The check of what an unpacking left in its staging folder, as tables over
// planted trees: modes made sane as the walk goes (folders closed to their
// owner, files open to everybody, special bits on folders), links judged as
// they will resolve once the copy stands in its place, the bytes written
// against the archive's declared total, and what refuses a copy (a FIFO, a
// socket, a setuid file, a hard link outside, the launcher's names). A copy
// that fails goes with its staging folder, and nothing outside it changes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/unfinished.hpp"
#include "engine/unpacked_copy.hpp"
#include "launcher/product.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

// Binds a Unix socket at p so that a socket file is left on disk for the walk to meet. It returns
// false when the path cannot fit in the address or when bind fails.
bool make_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The check uses >= rather than >, because sun_path must also hold the terminating NUL. On a
    // 108-byte sun_path, a 108-character path is refused.
    if (p.string().size() >= sizeof a.sun_path) return false;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return made;
}

// lstat reads a link's own mode rather than its target's. The 07777 mask keeps the permission,
// setuid, setgid and sticky bits and drops the file-type bits, so results compare directly with
// octal literals such as 0755. A failed lstat is recorded as a test failure and yields 0 from the
// zeroed stat.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every path below `root`, relative, links not followed.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // No error_code is passed, so an unreadable folder makes the iteration throw instead of being
    // skipped silently.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());
    // Sorting lets the result be compared with a fixed expected vector, whatever order the
    // directory returns its entries in.
    std::sort(out.begin(), out.end());
    return out;
}

// A staging folder in a data folder's "ollama" folder beside the launcher's
// files, and a user's file outside.
class StagedCopy : public ::testing::Test {
protected:
    // Members initialise in declaration order, and ollama, outside and place all derive from
    // home.root. So home must stay first.
    test::TempHome home;
    // Short: a socket's path must fit in 108 bytes.
    fs::path ollama = home.root / "ollama";
    fs::path outside = home.root / "outside.txt";
    // place is computed from ollama, so it has to stay declared after it.
    CopyPlace place = beside_launcher_files(ollama.string());
    // staging is empty until stage_release assigns the folder that begin_unpacking made.
    fs::path staging;
    // Collects every line the settle callback logs. Tests that loop over cases clear it before
    // each one, since it otherwise accumulates.
    std::vector<std::string> logged;
    // Applied in the constructor and checked by expect_outside_untouched.
    // AFileIsNeverChangedBeforeEveryVerdictIsIn sets the user's file to 0664 and does not compare
    // against this value.
    mode_t outside_mode = 0600;

    // The user's file and the launcher's files are planted before any staging folder exists, so
    // every test can check afterwards that none of them changed.
    StagedCopy() {
        test::write_text(outside, "the user's");
        ::chmod(outside.c_str(), outside_mode);
        // owned.pid and models/blobs/sha256-a are the launcher's names beside the copy. After a
        // refusal, the ollama tree must list exactly these.
        test::write_text(ollama / "owned.pid", "77\n");
        test::write_text(ollama / "models" / "blobs" / "sha256-a", "blob");
        stage_release();
    }

    // A fresh staging folder holding a release as an unpacker writes it.
    void stage_release() {
        // Removes the previous case's staging folder, if still present, so each case starts from a
        // fresh release. The rest of ollama is left alone.
        fs::remove_all(staging);
        // The result is truthy with ->staging on success and carries error() otherwise.
        // ASSERT_TRUE here returns only from stage_release, not from the calling test.
        auto made = begin_unpacking(place, launcher::chorvin_product());
        ASSERT_TRUE(made) << made.error();
        staging = made->staging;
        // The release as planted holds bin/ollama with 6 bytes and lib/libggml.so.1 with 3 bytes.
        // That makes 9 bytes, which is the baseline for every declared-total case.
        test::write_text(staging / "bin" / "ollama", "engine");
        ::chmod((staging / "bin" / "ollama").c_str(), 0755);
        test::write_text(staging / "lib" / "libggml.so.1", "lib");
        // A relative link beside its target inside lib. The baseline release therefore passes the
        // link check, which is what the first link case relies on.
        fs::create_symlink("libggml.so.1", staging / "lib" / "libggml.so");
    }

    // Without arguments, no total is declared and the default limits apply. Refusal lines reach
    // logged through the callback.
    Status settle(std::optional<std::uint64_t> declared = std::nullopt, const CopyCheckLimits& limits = {}) {
        return settle_unpacked_copy(place, staging.string(), declared,
                                    [this](const std::string& line) { logged.push_back(line); }, false, limits);
    }

    void expect_outside_untouched() {
        EXPECT_EQ(test::read_text(outside), "the user's");
        // A hard link planted in the staging folder raises this count to 2. It falls back to 1
        // only once that folder is gone, so a refusal must remove it.
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_EQ(mode_of(outside), outside_mode);
        EXPECT_EQ(test::read_text(ollama / "owned.pid"), "77\n");
        EXPECT_EQ(test::read_text(ollama / "models" / "blobs" / "sha256-a"), "blob");
    }
};

// All cases are planted into one staging folder and settled once. Their plants run in table order,
// so the first case must build and close the folders that the later no-op cases only name.
TEST_F(StagedCopy, ModesAreMadeSaneAndTheCopyPasses) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* path;  // below the staging folder; empty: the staging folder itself
        mode_t made;
    };
    const std::vector<Case> cases = {
        {"a folder closed to everybody, with files inside",
         [](const fs::path& s) {
             // Files are written and their modes set before the folders are closed to 0000. After
             // that, nothing inside could be created or chmodded.
             test::write_text(s / "closed" / "inner" / "f", "x");
             test::write_text(s / "closed" / "inner" / "g", "y");
             ::chmod((s / "closed" / "inner" / "f").c_str(), 0666);
             ::chmod((s / "closed" / "inner" / "g").c_str(), 0662);
             ::chmod((s / "closed" / "inner").c_str(), 0000);
             ::chmod((s / "closed").c_str(), 0000);
         },
         "closed", 0700},
        {"a folder closed inside a closed one", [](const fs::path&) {}, "closed/inner", 0700},
        {"a file everybody may write, in the closed folders", [](const fs::path&) {}, "closed/inner/f", 0644},
        {"its neighbour", [](const fs::path&) {}, "closed/inner/g", 0640},
        {"a folder its owner cannot write", [](const fs::path& s) { ::chmod((s / "bin").c_str(), 0500); }, "bin",
         0700},
        {"a folder open to everybody", [](const fs::path& s) { ::chmod((s / "lib").c_str(), 0777); }, "lib", 0755},
        {"a setgid folder",
         [](const fs::path& s) {
             fs::create_directories(s / "lib" / "ollama");
             ::chmod((s / "lib" / "ollama").c_str(), 02775);
         },
         "lib/ollama", 0755},
        {"a sticky folder open to everybody",
         [](const fs::path& s) {
             fs::create_directories(s / "tmp");
             ::chmod((s / "tmp").c_str(), 01777);
         },
         "tmp", 0755},
        {"a file everybody may write", [](const fs::path& s) { ::chmod((s / "bin" / "ollama").c_str(), 0777); },
         "bin/ollama", 0755},
        {"a library everybody may write",
         [](const fs::path& s) { ::chmod((s / "lib" / "libggml.so.1").c_str(), 0666); }, "lib/libggml.so.1", 0644},
        {"the staging folder closed by the archive's \"./\"",
         [](const fs::path& s) { ::chmod(s.c_str(), 0000); }, "", 0700},
    };
    // Planting order matters: "closed" is set to 0000 after "closed/inner", and the staging folder
    // itself is closed last. The walk must reopen each folder before it can reach what is inside.
    for (const auto& c : cases) c.plant(staging);
    Status settled = settle();
    ASSERT_TRUE(settled) << settled.error();
    // Making modes sane is not a refusal, so nothing is logged.
    EXPECT_TRUE(logged.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Traced from the table: files lose write for group and others (0666→0644, 0662→0640,
        // 0777→0755). Folders become 0700 when their owner lacked bits (0000, 0500) and 0755 when
        // open (0777, 02775, 01777), with setgid and sticky cleared.
        EXPECT_EQ(mode_of(staging / c.path), c.made);
    }
    // The content read back through the two formerly closed folders shows they are traversable
    // again and the file's bytes were not touched.
    EXPECT_EQ(test::read_text(staging / "closed" / "inner" / "f"), "x");
    expect_outside_untouched();
}

// Each case restages a fresh release and plants one link. An empty finding means the copy must
// pass and stay in its staging folder.
TEST_F(StagedCopy, LinksAreJudgedAsTheyWillResolveInTheirPlace) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& staging, const fs::path& ollama, const fs::path& outside)> plant;
        std::string finding;  // empty: the copy passes
    };
    // The shared suffix of every finding for a link that resolves outside the engine's folder.
    const std::string leaves = " apunta fuera de la carpeta del motor";
    const std::vector<Case> cases = {
        {"a link beside its target", [](auto&, auto&, auto&) {}, ""},
        {"a link up and down inside",
         [](const fs::path& s, auto&, auto&) { fs::create_symlink("../lib/libggml.so", s / "bin" / "lib"); }, ""},
        {"a dangling link inside",
         [](const fs::path& s, auto&, auto&) { fs::create_symlink("not-yet", s / "lib" / "dangling"); }, ""},
        {"a link by the absolute path of the copy's place",
         [](const fs::path& s, const fs::path& o, auto&) {
             // This link uses the absolute path of ollama, where the copy will stand, so it
             // resolves inside. The next case, which uses the staging folder's own absolute path,
             // is refused.
             fs::create_symlink(o / "lib" / "libggml.so.1", s / "bin" / "absolute");
         },
         ""},
        {"a link by the staging folder's own absolute path, which will not be there",
         [](const fs::path& s, auto&, auto&) { fs::create_symlink(s / "lib" / "libggml.so.1", s / "bin" / "s"); },
         "el enlace bin/s apunta a un archivo del lanzador"},
        {"a link to a user's file",
         [](const fs::path& s, auto&, const fs::path& u) { fs::create_symlink(u, s / "ollama"); },
         "el enlace ollama" + leaves},
        {"a link climbing out", [](const fs::path& s, auto&, auto&) {
             // From lib, ../../ climbs above ollama to home.root/outside.txt.
             fs::create_symlink("../../outside.txt", s / "lib" / "climb");
         },
         "el enlace lib/climb" + leaves},
        // Read as text, d/../../x stays in lib's parent; on disk d is lib itself.
        {"a link climbing through a link on disk",
         [](const fs::path& s, auto&, auto&) {
             fs::create_symlink(".", s / "lib" / "d");
             fs::create_symlink("d/../../outside.txt", s / "lib" / "s");
         },
         "el enlace lib/s" + leaves},
        {"a link to a name beside the copy that the copy does not bring",
         [](const fs::path& s, auto&, auto&) { fs::create_symlink("../notes", s / "bin" / "n"); },
         "el enlace bin/n" + leaves},
        {"a link to the launcher's file",
         [](const fs::path& s, auto&, auto&) { fs::create_symlink("../owned.pid", s / "bin" / "p"); },
         "el enlace bin/p apunta a un archivo del lanzador"},
        {"a link into the models by their absolute path",
         [](const fs::path& s, const fs::path& o, auto&) { fs::create_symlink(o / "models", s / "bin" / "m"); },
         "el enlace bin/m apunta a un archivo del lanzador"},
        {"a link loop",
         [](const fs::path& s, auto&, auto&) {
             // a and b point at each other. The resolution gives up after too many steps, and the
             // finding names lib/a.
             fs::create_symlink("b", s / "lib" / "a");
             fs::create_symlink("a", s / "lib" / "b");
         },
         "el enlace lib/a exige demasiados pasos para resolverse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // logged is cleared here, while stage_release below recreates the staging folder, because
        // a passing case leaves its staging folder behind.
        logged.clear();
        stage_release();
        c.plant(staging, ollama, outside);
        Status settled = settle();
        if (c.finding.empty()) {
            EXPECT_TRUE(settled) << settled.error();
            EXPECT_TRUE(fs::exists(staging / "bin" / "ollama"));
        } else {
            ASSERT_FALSE(settled);
            // The returned error prefixes the finding with "copia insegura: ". The single logged
            // line wraps the same finding and states that the copy was removed.
            EXPECT_EQ(settled.error(), "copia insegura: " + c.finding);
            EXPECT_EQ(logged, std::vector<std::string>{"Copia de Ollama rechazada tras extraer: " + c.finding +
                                                       "; copia eliminada"});
            // symlink_status is used so that even a link left at the staging path would count as
            // existing. The refused folder must be gone entirely.
            EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        }
        // The user's and launcher's files are checked whether the case passed or was refused.
        expect_outside_untouched();
    }
}

// Tallyra's copy is a folder of its own: a name it lacks is only missing,
// and a link by the runtime folder's absolute path stays inside.
TEST(StagedOwnFolder, LinksResolveInTheRuntimeFolder) {
    test::TempHome home;
    const fs::path ollama = home.root / "ollama";
    // The copy will stand in ollama/runtime as a folder of its own, so links are resolved against
    // runtime, not against ollama.
    const CopyPlace place = own_folder_place((ollama / "runtime").string());
    fs::create_directories(ollama);
    const fs::path staging = begin_unpacking(place, launcher::tallyra_product())->staging;
    test::write_text(staging / "bin" / "ollama", "engine");
    // From bin, ../later lands on runtime/later. Here that is only a missing name inside, so it
    // passes, whereas ../notes beside the launcher's files is refused.
    fs::create_symlink("../later", staging / "bin" / "dangling");
    fs::create_symlink(ollama / "runtime" / "bin" / "ollama", staging / "engine");
    // An empty callback and the default limits: only the returned status is checked.
    ASSERT_TRUE(settle_unpacked_copy(place, staging.string(), std::nullopt, {}, false));
    // The same staging folder is settled a second time with one more link. From bin,
    // ../../owned.pid lands in ollama, outside runtime, and is reported as leaving the engine's
    // folder.
    fs::create_symlink("../../owned.pid", staging / "bin" / "up");
    Status settled = settle_unpacked_copy(place, staging.string(), std::nullopt, {}, false);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "copia insegura: el enlace bin/up apunta fuera de la carpeta del motor");
}

// Every case must be refused, remove its staging folder, and leave ollama with exactly the tree
// the constructor planted.
TEST_F(StagedCopy, WhatRefusesTheCopyRemovesItsStagingFolderOnly) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& staging, const fs::path& outside)> plant;
        std::string finding;
        std::optional<std::uint64_t> declared = std::nullopt;
        CopyCheckLimits limits = {};
    };
    // The copy as planted holds 9 bytes: "engine" and "lib".
    const std::vector<Case> cases = {
        {"more bytes than declared", [](auto&, auto&) {}, "la copia escrita pasa de los 8 bytes declarados", 8},
        {"a sparse file far beyond the declared",
         [](const fs::path& s, auto&) { fs::resize_file(s / "lib" / "libggml.so.1", 1ull << 32); },
         "la copia escrita pasa de los 1000 bytes declarados", 1000},
        {"a FIFO", [](const fs::path& s, auto&) { ASSERT_EQ(::mkfifo((s / "lib" / "pipe").c_str(), 0644), 0); },
         "lib/pipe es un FIFO"},
        {"a socket", [](const fs::path& s, auto&) { ASSERT_TRUE(make_socket(s / "lib" / "sock")); },
         "lib/sock es un socket"},
        {"a hard link to a file outside",
         [](const fs::path& s, const fs::path& o) { fs::create_hard_link(o, s / "lib" / "hard"); },
         "lib/hard tiene un enlace duro fuera de la copia"},
        {"a setuid executable", [](const fs::path& s, auto&) { ::chmod((s / "bin" / "ollama").c_str(), 04755); },
         "bin/ollama pide permisos especiales (setuid o setgid)"},
        {"a setgid file", [](const fs::path& s, auto&) { ::chmod((s / "lib" / "libggml.so.1").c_str(), 02644); },
         "lib/libggml.so.1 pide permisos especiales (setuid o setgid)"},
        {"the ownership file", [](const fs::path& s, auto&) { test::write_text(s / "owned.pid", "1\n"); },
         "la copia pisa el archivo del lanzador owned.pid"},
        {"a models folder", [](const fs::path& s, auto&) { test::write_text(s / "models" / "planted", "x"); },
         "la copia pisa el archivo del lanzador models"},
        {"an earlier record", [](const fs::path& s, auto&) { test::write_text(s / ".unpacking", "bin"); },
         "la copia pisa el archivo del lanzador .unpacking"},
        {"a staging folder's name", [](const fs::path& s, auto&) { fs::create_directory(s / ".unpacking-abc"); },
         "la copia pisa el archivo del lanzador .unpacking-abc"},
        {"more entries than allowed",
         [](const fs::path& s, auto&) {
             // As staged, the copy has 5 entries: bin, bin/ollama, lib, lib/libggml.so.1 and
             // lib/libggml.so. Ten more files make 15, past the limit of 12.
             for (int i = 0; i < 10; ++i) test::write_text(s / "lib" / ("f" + std::to_string(i)), "x");
         },
         "la copia tiene demasiadas entradas", std::nullopt, CopyCheckLimits{.max_entries = 12}},
        {"folders deeper than allowed",
         [](const fs::path& s, auto&) { test::write_text(s / "lib" / "a" / "b" / "c" / "d", "x"); },
         "la copia tiene carpetas demasiado profundas", std::nullopt, CopyCheckLimits{.max_depth = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        stage_release();
        // An ASSERT inside a plant lambda returns only from that lambda. A failed mkfifo or socket
        // is recorded, and the case still goes on to settle.
        c.plant(staging, outside);
        // The depth case puts a file under lib/a/b/c, four folders deep, against a limit of 3. The
        // release as staged is only two levels deep.
        Status settled = settle(c.declared, c.limits);
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error(), "copia insegura: " + c.finding);
        EXPECT_EQ(logged, std::vector<std::string>{"Copia de Ollama rechazada tras extraer: " + c.finding +
                                                   "; copia eliminada"});
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        // Only the constructor's launcher files remain: no staging folder, leftover record or
        // partial copy.
        EXPECT_EQ(tree(ollama), (std::vector<std::string>{"models", "models/blobs", "models/blobs/sha256-a",
                                                          "owned.pid"}));
        expect_outside_untouched();
    }
}

// The bytes are the files' sizes, a file with two names counted once, up to
// the declared total; zero declares no data and bounds the copy at zero; a
// total not known bounds nothing.
TEST_F(StagedCopy, TheDeclaredTotalBoundsTheBytesWritten) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::optional<std::uint64_t> declared;
        bool sound;
    };
    // As staged, the copy holds 9 bytes: "engine" and "lib".
    const auto second_name = [](const fs::path& s) { fs::create_hard_link(s / "bin" / "ollama", s / "lib" / "ollama"); };
    const auto as_staged = [](const fs::path&) {};
    const auto empty_files = [](const fs::path& s) {
        test::write_text(s / "bin" / "ollama", "");
        test::write_text(s / "lib" / "libggml.so.1", "");
    };
    const auto one_byte = [](const fs::path& s) {
        test::write_text(s / "bin" / "ollama", "x");
        test::write_text(s / "lib" / "libggml.so.1", "");
    };
    // second_name gives bin/ollama a second name at lib/ollama. Counted once, the copy holds 6+3=9
    // bytes, so 9 declared passes and 8 fails. Counted twice it would be 15. A hard link whose
    // names are all inside the copy is not refused.
    const std::vector<Case> cases = {
        {"exactly the declared total, a file with two names counted once", second_name, 9, true},
        {"a byte more than declared", second_name, 8, false},
        {"less than declared", as_staged, 10, true},
        {"a total not known", as_staged, std::nullopt, true},
        {"zero declared and zero written", empty_files, 0, true},
        {"zero declared and one byte written", one_byte, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stage_release();
        c.plant(staging);
        Status settled = settle(c.declared);
        // For the zero cases, empty files sum to 0 against 0 declared and pass. A single byte, 1 >
        // 0, fails.
        if (c.sound) {
            EXPECT_TRUE(settled) << settled.error();
            EXPECT_TRUE(fs::exists(staging / "bin" / "ollama"));
        } else {
            ASSERT_FALSE(settled);
            EXPECT_EQ(settled.error(),
                      "copia insegura: la copia escrita pasa de los " + std::to_string(*c.declared) + " bytes declarados");
            EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        }
    }
}

// Every verdict comes before any file's mode changes: a refused copy leaves
// its files as they were, and a file that also has a name outside the copy
// (a user's file open to the group, linked in by a misbehaving unpacker)
// keeps its mode whatever the walk met before the verdict.
TEST_F(StagedCopy, AFileIsNeverChangedBeforeEveryVerdictIsIn) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& staging, const fs::path& outside)> plant;
        std::string finding;
        std::optional<std::uint64_t> declared = std::nullopt;
    };
    // In the second case, the 9 staged bytes plus the 10 bytes of the hard-linked user's file make
    // 19, past 15. Without that link, 9 would pass.
    const std::vector<Case> cases = {
        {"a hard link to a user's file, judged once the walk is over",
         [](const fs::path& s, const fs::path& o) { fs::create_hard_link(o, s / "bin" / "hard"); },
         "bin/hard tiene un enlace duro fuera de la copia"},
        {"more bytes than declared, found after the hard link was met",
         [](const fs::path& s, const fs::path& o) { fs::create_hard_link(o, s / "bin" / "hard"); },
         "la copia escrita pasa de los 15 bytes declarados", 15},
        {"a setuid file met after the others",
         [](const fs::path& s, const fs::path& o) {
             // The hard link and the setuid file are both planted, yet the setuid finding is the
             // one expected. The hard link is judged only once the walk is over.
             fs::create_hard_link(o, s / "bin" / "hard");
             test::write_text(s / "zz", "x");
             ::chmod((s / "zz").c_str(), 04755);
         },
         "zz pide permisos especiales (setuid o setgid)"},
        {"a FIFO met after the others",
         [](const fs::path& s, const fs::path& o) {
             fs::create_hard_link(o, s / "bin" / "hard");
             ASSERT_EQ(::mkfifo((s / "zz").c_str(), 0644), 0);
         },
         "zz es un FIFO"},
    };
    // 0664 is group-writable. A mode change reaching the user's file through its hard link would
    // drop that bit, as 0666→0644 shows elsewhere.
    const mode_t user_mode = 0664;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stage_release();
        ::chmod(outside.c_str(), user_mode);
        ::chmod((staging / "bin" / "ollama").c_str(), 0777);
        ::chmod((staging / "lib" / "libggml.so.1").c_str(), 0666);
        c.plant(staging, outside);
        // Only the verdict is computed here; nothing is removed or logged. The next stage_release
        // clears the staging folder.
        const CopyVerdict verdict = check_unpacked_copy(place, staging.string(), c.declared, false);
        EXPECT_EQ(verdict.finding, c.finding);
        EXPECT_EQ(mode_of(outside), user_mode);
        EXPECT_EQ(mode_of(staging / "bin" / "ollama"), 0777u);
        EXPECT_EQ(mode_of(staging / "lib" / "libggml.so.1"), 0666u);
        EXPECT_EQ(test::read_text(outside), "the user's");
    }
}

// A refusal names its real cause, in the product's spelling: a staging
// folder that is not a folder, and one whose way loops (a cause Chorvin
// spells with its accents).
TEST_F(StagedCopy, ARefusalNamesItsRealCause) {
    const fs::path file = home.root / "not-a-folder";
    test::write_text(file, "x");
    // A regular file given as the staging folder is reported by its full path.
    EXPECT_EQ(check_unpacked_copy(place, file.string(), 0, true).finding, file.string() + " no es una carpeta");

    // A link to itself, so any path through home.root/loop cannot be examined.
    fs::create_symlink("loop", home.root / "loop");
    const fs::path looping = home.root / "loop" / "staging";
    // As these two expectations show, the last argument picks the spelling: true gives the
    // accented "simbólico", false the unaccented one.
    EXPECT_EQ(check_unpacked_copy(place, looping.string(), 0, true).finding,
              "no se pudo examinar la carpeta " + looping.string() + ": es un enlace simbólico");
    EXPECT_EQ(check_unpacked_copy(place, looping.string(), 0, false).finding,
              "no se pudo examinar la carpeta " + looping.string() + ": es un enlace simbolico");
}

}  // namespace
}  // namespace orv::engine
