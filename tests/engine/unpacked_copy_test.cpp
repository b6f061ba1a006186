// The check of what an unpacking left on disk, as a table over planted trees:
// each tree is put where an unpacker would have written it, beside the
// launcher's own files and after the record of the unpacking; a tree that
// fails is removed with its record, the launcher's files and a name the
// unpacking never wrote stay as they were, and nothing outside changes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

bool make_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (p.string().size() >= sizeof a.sun_path) return false;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return made;
}

// Every path below `root`, relative, links not followed.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class UnpackedCopy : public ::testing::Test {
protected:
    test::TempHome home;
    // Short: a socket's path must fit in 108 bytes.
    fs::path folder = home.root / "ollama";
    fs::path outside = home.root / "outside.txt";
    const std::vector<std::string> reserved = launcher_files_in_ollama_dir();
    std::vector<std::string> logged;

    UnpackedCopy() {
        test::write_text(outside, "the user's");
        // The launcher's files as a run leaves them, and a name of an earlier
        // day that this unpacking does not write.
        test::write_text(folder / "owned.pid", "77\n");
        test::write_text(folder / "active_model.txt", "llama3.2:3b\n");
        test::write_text(folder / "models" / "blobs" / "sha256-a", "blob");
        test::write_text(folder / "download" / "ollama-linux-amd64.tar.zst", "archive");
        test::write_text(folder / "notes", "kept");
    }

    // Writes the record, notes the folder, plants `copy`, then settles it.
    Status settle(const std::function<void()>& copy, const CopyCheckLimits& limits = {}) {
        const std::vector<std::string> written = {"bin", "lib"};
        EXPECT_TRUE(begin_unpacking(folder.string(), written, reserved, launcher::chorvin_product()));
        const FolderBefore before = note_folder_before(folder.string(), reserved, limits);
        test::write_text(folder / "bin" / "ollama", "engine");
        ::chmod((folder / "bin" / "ollama").c_str(), 0755);
        test::write_text(folder / "lib" / "libggml.so.1", "lib");
        fs::create_symlink("libggml.so.1", folder / "lib" / "libggml.so");
        copy();
        return settle_unpacked_copy(before, written, [this](const std::string& line) { logged.push_back(line); },
                                    limits);
    }
};

TEST_F(UnpackedCopy, AnUnsoundCopyIsRemovedAndTheLaunchersNamesStay) {
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::string finding;
        CopyCheckLimits limits = {};
    };
    const std::string leaves = " apunta fuera de la carpeta del motor";
    const std::vector<Case> cases = {
        {"a link to an absolute place outside",
         [this] { fs::create_symlink(outside, folder / "lib" / "outside"); },
         "el enlace lib/outside" + leaves},
        {"a link climbing out",
         [this] { fs::create_symlink("../../outside.txt", folder / "lib" / "climb"); },
         "el enlace lib/climb" + leaves},
        // Read as text, d/../../x stays in lib's parent; on disk d is lib itself.
        {"a link climbing through a link on disk",
         [this] {
             fs::create_symlink(".", folder / "lib" / "d");
             fs::create_symlink("d/../../outside.txt", folder / "lib" / "s");
         },
         "el enlace lib/s" + leaves},
        {"a dangling link climbing out",
         [this] { fs::create_symlink("missing/../../../gone", folder / "bin" / "m"); },
         "el enlace bin/m" + leaves},
        {"a link to the launcher's file",
         [this] { fs::create_symlink("../owned.pid", folder / "bin" / "p"); },
         "el enlace bin/p apunta a un archivo del lanzador"},
        {"a link loop", [this] {
             fs::create_symlink("b", folder / "lib" / "a");
             fs::create_symlink("a", folder / "lib" / "b");
         },
         "el enlace lib/a exige demasiados pasos para resolverse"},
        {"a FIFO", [this] { ASSERT_EQ(::mkfifo((folder / "lib" / "pipe").c_str(), 0644), 0); },
         "lib/pipe es un FIFO"},
        {"a socket", [this] { ASSERT_TRUE(make_socket(folder / "lib" / "sock")); },
         "lib/sock es un socket"},
        {"a hard link to a file outside",
         [this] { fs::create_hard_link(outside, folder / "lib" / "hard"); },
         "lib/hard tiene un enlace duro fuera de la copia"},
        // A new link changes the file it links to: the launcher's file is not what it was.
        {"a hard link to the launcher's file",
         [this] { fs::create_hard_link(folder / "owned.pid", folder / "bin" / "pid"); },
         "la copia pisa el archivo del lanzador owned.pid"},
        {"a setuid executable", [this] { ::chmod((folder / "bin" / "ollama").c_str(), 04755); },
         "bin/ollama pide permisos especiales (setuid o setgid)"},
        {"a setgid file", [this] { ::chmod((folder / "lib" / "libggml.so.1").c_str(), 02644); },
         "lib/libggml.so.1 pide permisos especiales (setuid o setgid)"},
        {"the ownership file replaced",
         [this] {
             fs::remove(folder / "owned.pid");
             test::write_text(folder / "owned.pid", "1\n");
         },
         "la copia pisa el archivo del lanzador owned.pid"},
        {"the model file rewritten in place",
         [this] { std::ofstream(folder / "active_model.txt", std::ios::app) << "x"; },
         "la copia pisa el archivo del lanzador active_model.txt"},
        {"a file added among the models",
         [this] { test::write_text(folder / "models" / "blobs" / "planted", "x"); },
         "la copia pisa el archivo del lanzador models/blobs"},
        {"the record replaced",
         [this] {
             fs::remove(folder / kUnpackingRecord);
             fs::create_directory(folder / kUnpackingRecord);
         },
         "la copia pisa el archivo del lanzador " + std::string(kUnpackingRecord)},
        {"more entries than allowed",
         [this] {
             for (int i = 0; i < 10; ++i) test::write_text(folder / "lib" / ("f" + std::to_string(i)), "x");
         },
         "la copia tiene demasiadas entradas", CopyCheckLimits{.max_entries = 12}},
        {"folders deeper than allowed",
         [this] { test::write_text(folder / "lib" / "a" / "b" / "c" / "d", "x"); },
         "la copia tiene carpetas demasiado profundas", CopyCheckLimits{.max_depth = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        Status settled = settle(c.plant, c.limits);
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error(), "copia insegura: " + c.finding);
        EXPECT_EQ(logged, std::vector<std::string>{"Copia de Ollama rechazada tras extraer: " + c.finding +
                                                   "; copia eliminada"});

        // The copy and its record are gone; what it never wrote is kept.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "bin")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "lib")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kUnpackingRecord)));
        EXPECT_EQ(test::read_text(folder / "notes"), "kept");
        EXPECT_EQ(test::read_text(folder / "models" / "blobs" / "sha256-a"), "blob");
        EXPECT_EQ(test::read_text(folder / "download" / "ollama-linux-amd64.tar.zst"), "archive");
        EXPECT_TRUE(fs::exists(folder / "owned.pid"));
        EXPECT_EQ(test::read_text(outside), "the user's");
        EXPECT_EQ(fs::hard_link_count(outside), 1u);

        // The launcher's files as the next case expects them.
        fs::remove_all(folder / "models" / "blobs" / "planted");
        test::write_text(folder / "owned.pid", "77\n");
        test::write_text(folder / "active_model.txt", "llama3.2:3b\n");
    }
}

TEST_F(UnpackedCopy, ASoundCopyPassesAndIsKept) {
    Status settled = settle([this] {
        fs::create_directories(folder / "lib" / "ollama" / "cuda");
        ::chmod((folder / "lib" / "ollama").c_str(), 02755);  // special bits on folders do no harm
        ::chmod((folder / "lib" / "ollama" / "cuda").c_str(), 01777);
        fs::create_symlink("../lib/libggml.so", folder / "bin" / "lib");
        fs::create_symlink("..", folder / "lib" / "ollama" / "up");
        fs::create_symlink((folder / "lib" / "libggml.so.1").string(), folder / "bin" / "absolute-inside");
        fs::create_symlink("not-there-yet", folder / "lib" / "dangling");
        fs::create_hard_link(folder / "bin" / "ollama", folder / "lib" / "ollama" / "ollama");
    });
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(test::read_text(folder / "bin" / "ollama"), "engine");
    EXPECT_TRUE(fs::exists(folder / kUnpackingRecord)) << "the record is the unpacker's to remove";
    EXPECT_EQ(tree(folder / "lib"),
              (std::vector<std::string>{"dangling", "libggml.so", "libggml.so.1", "ollama", "ollama/cuda",
                                        "ollama/ollama", "ollama/up"}));
}

// Without launcher's files beside it (the engine's own folder): only the record
// is the launcher's, and a name of the folder that the unpacking replaced is
// removed with the copy.
TEST(UnpackedCopyAlone, ANameReplacedByTheUnpackingIsPartOfTheCopy) {
    test::TempHome home;
    const fs::path runtime = home.root / "runtime";
    test::write_text(runtime / "old", "earlier");
    test::write_text(runtime / "same", "earlier");
    ASSERT_TRUE(begin_unpacking(runtime.string(), {"bin"}, {}, launcher::tallyra_product()));
    const FolderBefore before = note_folder_before(runtime.string(), {});
    fs::remove(runtime / "old");
    test::write_text(runtime / "old", "replaced");
    test::write_text(runtime / "bin" / "ollama", "engine");
    ASSERT_EQ(::mkfifo((runtime / "new-pipe").c_str(), 0644), 0);
    std::vector<std::string> logged;
    Status settled = settle_unpacked_copy(before, {"bin"}, [&](const std::string& l) { logged.push_back(l); });
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "copia insegura: new-pipe es un FIFO");
    EXPECT_EQ(tree(runtime), std::vector<std::string>{"same"});
}

}  // namespace
}  // namespace orv::engine
