/*
 * Checks the platform file and system helpers: recursive directory creation, which also succeeds
 * when the path already exists; an atomic replace whose mode follows the umask for a new file and
 * keeps an existing file's mode; and the RAM and pid queries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "tests/support/temp_home.hpp"

TEST(Files, FolderModeFollowsUmaskAndReplaceKeepsPermissions) {
    orv::test::TempHome home;
    // Mask 022 fixes the expected modes, 0755 for the directories and 0644 for the new file, and
    // the previous mask is put back at the end.
    mode_t old = ::umask(022);
    std::string deep = (home.root / "a" / "b" / "c").string();
    ASSERT_TRUE(orv::platform::create_dir_all(deep));
    ASSERT_TRUE(orv::platform::create_dir_all(deep));  // already there
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    std::string f = deep + "/x.json";
    ASSERT_TRUE(orv::platform::replace_file_atomic(f, "uno"));
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::chmod(f.c_str(), 0600);
    ASSERT_TRUE(orv::platform::replace_file_atomic(f, "dos"));
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string content;
    ASSERT_TRUE(orv::platform::read_file(f, content));
    EXPECT_EQ(content, "dos");
    ::umask(old);
}

TEST(SystemInfo, MemoryAndPids) {
    EXPECT_GT(orv::platform::total_ram_bytes(), 0u);
    EXPECT_TRUE(orv::platform::pid_exists(::getpid()));
    EXPECT_FALSE(orv::platform::pid_exists(0));
    EXPECT_FALSE(orv::platform::pid_exists(-5));
}
