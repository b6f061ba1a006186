#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using orv::test::Planted;

namespace {

// Runs `call` and reports whether it came back. A call stuck on a FIFO is set
// free by opening the FIFO's other end (kept open, so a late writer gets no
// SIGPIPE), and counts as not come back.
bool comes_back(const std::function<void()>& call, const fs::path& fifo) {
    std::packaged_task<void()> task(call);
    auto done = task.get_future();
    std::thread t(std::move(task));
    bool back = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!back) ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    t.join();
    return back;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Files, FolderModeFollowsUmaskAndReplaceKeepsPermissions) {
    orv::test::TempHome home;
    mode_t old = ::umask(022);
    std::string deep = (home.root / "a" / "b" / "c").string();
    ASSERT_TRUE(orv::platform::create_dir_all(deep));
    ASSERT_TRUE(orv::platform::create_dir_all(deep));  // already there
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    std::string f = deep + "/x.json";
    ASSERT_TRUE(orv::platform::replace_file(f, "uno"));
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::chmod(f.c_str(), 0600);
    ASSERT_TRUE(orv::platform::replace_file(f, "dos"));
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto content = orv::platform::read_regular_file(f);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->bytes, "dos");
    EXPECT_EQ(names_in(deep), std::vector<std::string>{"x.json"}) << "a temporary file was left behind";

    // The permissions of a link's target are not taken over by the new file.
    const fs::path target = home.root / "private.txt";
    std::ofstream(target) << "x";
    ::chmod(target.c_str(), 0600);
    const std::string linked = deep + "/linked.json";
    fs::create_symlink(target, linked);
    ASSERT_TRUE(orv::platform::replace_file(linked, "nuevo"));
    ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(old);
}

// Each thing planted at a file name, met by each of the three operations.
TEST(Files, PlantedNamesAreReplacedOrRefusedWithoutBlocking) {
    for (Planted what : orv::test::kAllPlanted) {
        SCOPED_TRACE(orv::test::planted_name(what));
        orv::test::TempHome home;
        orv::test::PlantedFiles planted(home.root / "user");
        const fs::path dir = home.root / "data";
        const fs::path own = dir / "own.txt";
        const fs::path log = dir / "own.log";
        planted.plant(own, what);
        planted.plant(log, what);

        // Read: only a regular file is read.
        orv::Result<orv::platform::FileContent> read = orv::Error{};
        ASSERT_TRUE(comes_back([&] { read = orv::platform::read_regular_file(own.string()); }, own));
        ASSERT_FALSE(read) << "read " << read->bytes;
        EXPECT_EQ(read.error().rfind("no se pudo leer " + own.string() + ": ", 0), 0u) << read.error();

        // Append: nothing is written, neither through a link nor into a FIFO.
        orv::Status appended = orv::success();
        ASSERT_TRUE(comes_back([&] { appended = orv::platform::append_line(log.string(), "linea"); }, log));
        EXPECT_FALSE(appended);
        if (what == Planted::Fifo) {
            // Also with a reader at the other end, a FIFO gets no line.
            int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_TRUE(comes_back([&] { appended = orv::platform::append_line(log.string(), "linea"); }, log));
            EXPECT_FALSE(appended);
            char c;
            EXPECT_EQ(::read(reader, &c, 1), 0) << "a line went into the FIFO";
            ::close(reader);
        }

        // Replace: a link or a FIFO gives way to a regular file; a folder stays and the write fails.
        orv::Status replaced = orv::success();
        ASSERT_TRUE(comes_back([&] { replaced = orv::platform::replace_file(own.string(), "nuevo"); }, own));
        if (what == Planted::Folder) {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error(), "no se pudo escribir " + own.string() + ": es una carpeta");
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(own)));
        } else {
            ASSERT_TRUE(replaced) << replaced.error();
            EXPECT_TRUE(orv::test::is_regular_file_here(own));
            EXPECT_EQ(orv::test::read_text(own), "nuevo");
        }
        // A file opened empty for a stream of writes: the same as a replacement.
        const fs::path part = dir / "own.part";
        planted.plant(part, what);
        orv::Result<int> opened = orv::Error{};
        ASSERT_TRUE(comes_back([&] { opened = orv::platform::open_empty_file(part.string()); }, part));
        if (what == Planted::Folder) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "Is a directory");
        } else {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(::write(opened.value(), "x", 1), 1);
            ::close(opened.value());
            EXPECT_TRUE(orv::test::is_regular_file_here(part));
            EXPECT_EQ(orv::test::read_text(part), "x");
        }

        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"own.log", "own.part", "own.txt"}))
            << "a temporary file was left behind";
        EXPECT_TRUE(planted.user_files_unchanged());
    }
}

TEST(Files, ReadGivesTheBytesAndTheTimeOfARegularFileUpToItsBound) {
    orv::test::TempHome home;
    const fs::path f = home.root / "f.txt";
    ASSERT_TRUE(orv::platform::replace_file(f.string(), "1234\n"));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    auto read = orv::platform::read_regular_file(f.string());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes, "1234\n");
    EXPECT_EQ(read->modified.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(read->modified.tv_nsec, st.st_mtim.tv_nsec);

    EXPECT_TRUE(orv::platform::read_regular_file(f.string(), 5));
    auto big = orv::platform::read_regular_file(f.string(), 4);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "no se pudo leer " + f.string() + ": es demasiado grande");
    EXPECT_FALSE(orv::platform::read_regular_file((home.root / "missing").string()));

    // The log's lines are appended to a regular file, created when missing.
    const fs::path log = home.root / "logs.txt";
    ASSERT_TRUE(orv::platform::append_line(log.string(), "uno"));
    ASSERT_TRUE(orv::platform::append_line(log.string(), "dos\ntres"));
    EXPECT_EQ(orv::test::read_text(log), "uno\ndos\ntres\n");
}

TEST(SystemInfo, MemoryAndPids) {
    EXPECT_GT(orv::platform::total_ram_bytes(), 0u);
    EXPECT_TRUE(orv::platform::pid_exists(::getpid()));
    EXPECT_FALSE(orv::platform::pid_exists(0));
    EXPECT_FALSE(orv::platform::pid_exists(-5));
}
