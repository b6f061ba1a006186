// The record of an unfinished unpacking when something other than the
// launcher's own regular file stands at its place: a link, a folder holding a
// link that leads out, a FIFO, a socket, a file that cannot be read. It is
// removed as it is, never followed or read from; the copy beside it goes
// whole; the launcher's own files stay; and a record that cannot be removed
// is said once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, relative, links not followed.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(root).string());
    return out;
}

// A data folder's "ollama" folder after an unpacking that stopped half way,
// beside the launcher's own files, and a user's files outside it.
class StrayRecord : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path folder = home.root / "data" / "ollama";
    fs::path record = folder / kUnpackingRecord;
    fs::path outside = home.root / "user";
    const std::vector<std::string> reserved = launcher_files_in_ollama_dir();
    const std::set<std::string> launchers_own{"owned.pid", "models", "models/blob", "download", "download/a.tar.zst"};

    StrayRecord() {
        lay_out_copy();
        test::write_text(outside / "notes.txt", "datos del usuario\n");
        test::write_text(outside / "folder" / "keep.txt", "datos del usuario\n");
    }

    // The folder as an unpacking cut short leaves it, without its record.
    void lay_out_copy() {
        fs::remove_all(folder);
        test::write_text(folder / "bin" / "ollama", "engine");
        test::write_text(folder / "lib" / "ollama" / "libggml.so", "half of it");
        test::write_text(folder / "stray.txt", "named by no record");
        test::write_text(folder / "owned.pid", "4321");
        test::write_text(folder / "models" / "blob", "model");
        test::write_text(folder / "download" / "a.tar.zst", "archive");
    }

    void expect_outside_untouched() const {
        EXPECT_EQ(test::read_text(outside / "notes.txt"), "datos del usuario\n");
        EXPECT_EQ(test::read_text(outside / "folder" / "keep.txt"), "datos del usuario\n");
        EXPECT_EQ(tree(outside), (std::set<std::string>{"notes.txt", "folder", "folder/keep.txt"}));
    }
    void expect_launchers_files_kept() const {
        EXPECT_EQ(test::read_text(folder / "owned.pid"), "4321");
        EXPECT_EQ(test::read_text(folder / "models" / "blob"), "model");
        EXPECT_EQ(test::read_text(folder / "download" / "a.tar.zst"), "archive");
    }
};

struct Shape {
    const char* what;
    std::function<void(const fs::path& record, const fs::path& outside)> plant;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all{
        {"a link to a user's file", [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "notes.txt", r); }},
        {"a link to a user's folder", [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "folder", r); }},
        {"a link to nothing", [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "none", r); }},
        {"a folder holding links that lead out",
         [](const fs::path& r, const fs::path& o) {
             test::write_text(r / "inner" / "file", "x");
             fs::create_symlink(o / "folder", r / "inner" / "out");
             fs::create_symlink(o / "notes.txt", r / "notes");
             // Read as a record, this would name the launcher's own files.
             test::write_text(r / "names", std::string("owned.pid\0models\0", 17));
         }},
        {"a FIFO", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo(r.c_str(), 0666), 0); }},
        {"a socket",
         [](const fs::path& r, const fs::path&) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             const std::string name = r.string();
             ASSERT_LT(name.size(), sizeof a.sun_path);
             std::copy(name.begin(), name.end(), a.sun_path);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(fd);
         }},
        {"a file too large to be a record", [](const fs::path& r, const fs::path&) {
             test::write_text(r, std::string(platform::kMaxOwnFileBytes + 1, 'x'));
         }},
        // Read anyway by root: then it names the copy, to the same end.
        {"a file without read permission", [](const fs::path& r, const fs::path&) {
             test::write_text(r, std::string("bin\0lib\0stray.txt\0", 18));
             fs::permissions(r, fs::perms::none);
         }},
    };
    return all;
}

TEST_F(StrayRecord, IsRemovedUnfollowedWithTheWholeCopyAndTheLaunchersFilesStay) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        lay_out_copy();
        shape.plant(record, outside);

        auto cleared = clear_unfinished_unpacking(folder.string(), reserved, launcher::pennaro_product());
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_TRUE(cleared.value()) << "the copy counts as unfinished";
        EXPECT_EQ(tree(folder), launchers_own);
        expect_launchers_files_kept();
        expect_outside_untouched();

        // Nothing is left to clear the next time.
        cleared = clear_unfinished_unpacking(folder.string(), reserved, launcher::pennaro_product());
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_FALSE(cleared.value());
    }
}

TEST_F(StrayRecord, AtTheBeginningOfAnUnpackingIsClearedTheSameWayAndNeverWrittenThrough) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        lay_out_copy();
        shape.plant(record, outside);

        Status begun = begin_unpacking(folder.string(), {"bin", "lib"}, reserved, launcher::tallyra_product());
        ASSERT_TRUE(begun) << begun.error();
        struct stat st {};
        ASSERT_EQ(::lstat(record.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the record is the launcher's own file";
        EXPECT_EQ(test::read_text(record), std::string("bin\0lib\0", 8));
        std::set<std::string> expected = launchers_own;
        expected.insert(kUnpackingRecord);
        EXPECT_EQ(tree(folder), expected);
        expect_launchers_files_kept();
        expect_outside_untouched();
    }
}

// A record that cannot be removed: the copy is not reused, one line says so
// in the product's spelling, and no unpacking begins over it.
TEST_F(StrayRecord, ThatCannotBeRemovedIsSaidOnceAndNoCopyIsReused) {
    test::write_text(record / "stuck", "x");
    std::function<void()> release;
    if (::geteuid() == 0) {
        auto made = platform::run_command({"chattr", "+i", (record / "stuck").string()});
        if (!made || made->exit_code != 0) GTEST_SKIP() << "this file system keeps no immutable flag";
        release = [this] { (void)platform::run_command({"chattr", "-i", (record / "stuck").string()}); };
    } else {
        fs::permissions(record, fs::perms::owner_read | fs::perms::owner_exec);
        release = [this] { fs::permissions(record, fs::perms::owner_all); };
    }
    struct Release {
        std::function<void()>& undo;
        ~Release() { undo(); }
    } undo{release};

    for (const launcher::Product* product : {&launcher::tallyra_product(), &launcher::chorvin_product()}) {
        SCOPED_TRACE(product->key);
        test::TempHome run_home;
        const launcher::ProductRun run = launcher::make_run(*product);
        const std::string log = (fs::path(launcher::app_data_dir(run)) / "logs" / "ollama.log").string();
        // EPERM for the immutable file, EACCES for the closed folder: both are a refusal.
        const std::string said = "no se pudo eliminar " + record.string() + ": permiso denegado";

        EXPECT_FALSE(clear_unfinished_copy(run, folder.string(), reserved));
        const std::vector<std::string> lines = test::log_lines(log);
        ASSERT_EQ(lines.size(), 1u) << test::read_text(log);
        EXPECT_EQ(lines[0], "No se pudo eliminar la copia incompleta de Ollama: " + said);

        Status begun = begin_unpacking(folder.string(), {"bin"}, reserved, *product);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), said);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(record))) << "nothing written over it";
    }
    expect_launchers_files_kept();
    expect_outside_untouched();
}

}  // namespace
}  // namespace orv::engine
