// The entry check as the first refusal, read as the unpacker reads: the
// archive's leading bytes, the header blocks GNU tar would read otherwise,
// and whether the declared sizes fit on the disk. The tables run through the
// check Tallyra and Chorvin share; Pennaro's rule pass runs them in its own
// tests. GNU tar itself confirms what the hostile files are to it.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/archive_leading.hpp"
#include "engine/disk_room.hpp"
#include "engine/tar_header_blocks.hpp"
#include "engine/unpack.hpp"
#include "platform/process.hpp"
#include "tests/engine/check_archives.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFormat;

constexpr std::uint64_t kMiB = 1ull << 20;
const std::string kEngine = "#!/bin/sh\nexit 0\n";

class ArchiveCheck : public ::testing::Test {
protected:
    test::TempHome home;

    std::string put(const std::string& name, const std::string& bytes) {
        const fs::path path = home.root / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
};

TEST_F(ArchiveCheck, TheArchiveMustBeginAsItsNameSaysAndNoOtherWay) {
    for (const auto& c : test::leading_cases(kEngine)) {
        SCOPED_TRACE(c.what);
        auto checked = check_archive_entries(put(c.name, c.bytes));
        if (c.by_name.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(checked.value().names, (std::vector<std::string>{"bin"}));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.by_name);
        }
    }
}

// The two files that are one archive to the check and another to GNU tar
// left to guess are what they claim: tar lists the planted names in them,
// while `tar --zstd` lists the release the check reads.
TEST_F(ArchiveCheck, ThePolyglotsAreBareTarsToAGuessingTar) {
    const std::string zst = test::compressed(test::plain_release(kEngine), ArchiveFormat::TarZstd);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"skippable", test::skippable_frame_polyglot(test::planting_tar(), zst)},
        {"zstd-frame", test::zstd_tar_polyglot(test::planting_tar(), test::raw_file("bin/ollama", kEngine) +
                                                                         test::raw_end())},
    };
    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        const std::string file = put(what + ".tar.zst", bytes);
        const auto guessed = test::tar_guesses_names(file);
        ASSERT_EQ(guessed.size(), 4u) << ::testing::PrintToString(guessed);
        EXPECT_EQ(std::vector<std::string>(guessed.begin() + 1, guessed.end()),
                  (std::vector<std::string>{"models/planted-by-archive", "owned.pid", "bin/ollama"}));
        auto told = platform::run_command({"tar", "--zstd", "-tf", file});
        ASSERT_TRUE(told && told->exit_code == 0);
        EXPECT_EQ(told->out.find("planted"), std::string::npos) << told->out;
        EXPECT_NE(told->out.find("bin/ollama\n"), std::string::npos) << told->out;
    }
}

TEST_F(ArchiveCheck, HeadersThatTarReadsOtherwiseRefuseTheArchive) {
    for (const auto& c : test::header_cases(kEngine)) {
        SCOPED_TRACE(c.what);
        auto checked = check_archive_entries(put("e.tar.zst", test::compressed(c.tar, ArchiveFormat::TarZstd)));
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// The hostile headers do what the table says to GNU tar: the renames, the
// ACL header and the link's data each make it write a name the check never
// read.
TEST_F(ArchiveCheck, GnuTarWritesNamesTheCheckNeverReadFromThoseHeaders) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a global path", "planted-by-archive"},
        {"a global sparse name", "planted-by-archive"},
        {"a long name beside a pax path", "from-pax"},
        {"a Solaris ACL header", "owned.pid"},
        {"a hard link that carries data", "hidden"},
        {"a folder that carries data", "hidden"},
    };
    const auto cases = test::header_cases(kEngine);
    for (const auto& [what, written] : rows) {
        SCOPED_TRACE(what);
        auto c = std::find_if(cases.begin(), cases.end(), [&](const test::HeaderCase& h) { return h.what == what; });
        ASSERT_NE(c, cases.end());
        const fs::path into = home.root / "unpacked";
        fs::remove_all(into);
        fs::create_directories(into);
        auto ran = platform::run_command({"tar", "-xf", put("e.tar", c->tar), "-C", into.string()});
        ASSERT_TRUE(ran);
        EXPECT_TRUE(fs::exists(fs::symlink_status(into / written))) << ran->err;
    }
}

// What GNU tar writes in its own formats passes, long names, links, a
// sparse file and a global comment included; the declared bytes are the
// regular files' sizes, a sparse one's whole length, no link counted.
TEST_F(ArchiveCheck, ArchivesGnuTarWritesPassAndDeclareTheirFilesSizes) {
    const fs::path tree = home.root / "tree";
    const std::string long_name = std::string(120, 'n');
    fs::create_directories(tree / "bin" / long_name);
    std::ofstream(tree / "bin" / "ollama") << kEngine;
    std::ofstream(tree / "bin" / long_name / "lib.so") << std::string(3000, 'l');
    fs::create_symlink("../bin/" + long_name + "/lib.so", tree / "bin" / "link");
    fs::create_hard_link(tree / "bin" / "ollama", tree / "bin" / "again");
    {
        std::ofstream sparse(tree / "sparse.bin");
        sparse.seekp(1 << 20);
        sparse << "end";
    }
    const std::uint64_t declared = kEngine.size() + 3000 + (1 << 20) + 3;
    const std::vector<std::vector<std::string>> formats = {
        {"--format=gnu"},        {"--format=oldgnu"}, {"--format=pax"},
        {"--format=gnu", "--sparse"}, {"--format=pax", "--sparse"},
        {"--format=pax", "--pax-option=comment=release 1"},
    };
    for (const auto& options : formats) {
        SCOPED_TRACE(::testing::PrintToString(options));
        const fs::path tar = home.root / "made.tar";
        std::vector<std::string> argv = {"tar", "-cf", tar.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-C", tree.string(), "."});
        auto made = platform::run_command(argv);
        ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
        const std::string zst = test::compressed(test::read_text(tar), ArchiveFormat::TarZstd);
        auto checked = check_archive_entries(put("made.tar.zst", zst));
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(std::set<std::string>(checked.value().names.begin(), checked.value().names.end()),
                  (std::set<std::string>{"bin", "sparse.bin"}));
        const DeclaredContent& got = checked.value().declared;
        EXPECT_EQ(got.file_bytes(), declared);
        // ollama, lib.so and sparse.bin; the link and the hard link; bin and
        // its long-named folder ("./" is the destination itself).
        EXPECT_EQ(got.files, 3u);
        EXPECT_EQ(got.links, 2u);
        EXPECT_EQ(got.folders, 2u);
    }

    // ustar cannot hold the long link target above: a tree of short names,
    // a link and a hard link among them.
    const fs::path plain = home.root / "plain";
    fs::create_directories(plain / "bin");
    std::ofstream(plain / "bin" / "ollama") << kEngine;
    fs::create_symlink("ollama", plain / "bin" / "link");
    fs::create_hard_link(plain / "bin" / "ollama", plain / "bin" / "again");
    const fs::path tar = home.root / "ustar.tar";
    auto made = platform::run_command({"tar", "-cf", tar.string(), "--format=ustar", "-C", plain.string(), "."});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    const std::string zst = test::compressed(test::read_text(tar), ArchiveFormat::TarZstd);
    auto checked = check_archive_entries(put("ustar.tar.zst", zst));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked.value().names, (std::vector<std::string>{"bin"}));
    EXPECT_EQ(checked.value().declared.file_bytes(), kEngine.size());
    EXPECT_EQ(checked.value().declared.entries(), 4u);
}

// An archive that cannot be opened is said with the cause in the product's
// spelling (Chorvin's has accents).
TEST_F(ArchiveCheck, AnUnreadableArchiveIsSaidInTheProductsSpelling) {
    const fs::path looping = home.root / "e.tar.zst";
    fs::create_symlink("e.tar.zst", looping);
    const auto accented = check_archive_entries(looping.string(), {}, true);
    ASSERT_FALSE(accented);
    EXPECT_EQ(accented.error(), "archivo no legible: es un enlace simbólico");
    const auto plain = check_archive_entries(looping.string(), {}, false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "archivo no legible: es un enlace simbolico");
}

// A folder that only a path implies takes its block and inode as a named one
// does; a file that declares no data declares zero bytes, not an unknown
// number of them.
TEST_F(ArchiveCheck, ImpliedFoldersCountAndEmptyFilesDeclareZeroBytes) {
    const std::string tar = test::raw_file("a/b/c/empty", "") + test::raw_file("a/b/d/empty", "") + test::raw_end();
    auto checked = check_archive_entries(put("e.tar.zst", test::compressed(tar, ArchiveFormat::TarZstd)));
    ASSERT_TRUE(checked) << checked.error();
    const DeclaredContent& got = checked.value().declared;
    EXPECT_EQ(got.file_bytes(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(got.files, 2u);
    EXPECT_EQ(got.folders, 4u);  // a, a/b, a/b/c, a/b/d
    EXPECT_EQ(got.links, 0u);
    EXPECT_EQ(bytes_on_disk(got, 4096), 4u * 4096);
}

TEST(HeaderBlocks, PaxRecordsAreReadByTheirLengths) {
    auto read = pax_records(test::pax_record("path", "a=b\nc") + test::pax_record("comment", "") + std::string(7, '\0'));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read.value().size(), 2u);
    EXPECT_EQ(read.value()[0].keyword, "path");
    EXPECT_EQ(read.value()[0].value, "a=b\nc");
    EXPECT_EQ(read.value()[1].value, "");
    for (const std::string bad : {"5 a=b\n", "99 path=x\n", "x path=y\n", "8 noval\n", "8 path=x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(pax_records(bad));
    }
}

struct RoomRow {
    std::uint64_t declared;
    std::uint64_t margin;
    std::uint64_t free;
    std::string error;  // empty: it fits
};

// The bytes alone (blocks of one byte, no inodes counted): the declared
// total and the margin against what is free, and the refusal's figures.
TEST(DiskRoom, TheDeclaredBytesAndTheMarginMustFitInWhatIsFree) {
    const std::string no_room = "no cabe en el disco: necesita ";
    const std::vector<RoomRow> rows = {
        {0, 0, 0, ""},
        {0, 256 * kMiB, 256 * kMiB, ""},
        {1024 * kMiB, 256 * kMiB, 1280 * kMiB, ""},
        {1024 * kMiB, 256 * kMiB, 1280 * kMiB - 1, no_room + "1280 MiB y quedan 1279 MiB libres"},
        {4096 * kMiB, 256 * kMiB, 60 * kMiB, no_room + "4352 MiB y quedan 60 MiB libres"},
        {1, 256 * kMiB, 256 * kMiB, no_room + "257 MiB y quedan 256 MiB libres"},
        {1024 * kMiB, 0, kMiB + kMiB / 2, no_room + "1024 MiB y queda 1 MiB libre"},
        {5, 0, 4, no_room + "1 MiB y quedan 0 MiB libres"},
        {UINT64_MAX, 256 * kMiB, UINT64_MAX - 1, no_room + "17592186044416 MiB y quedan 17592186044415 MiB libres"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.declared) + " + " + std::to_string(r.margin) + " in " + std::to_string(r.free));
        DeclaredContent declared;
        if (r.declared > 0) declared.add_file(r.declared);
        launcher::UnpackRoom room;
        room.margin_bytes = r.margin;
        const Status fits = room_for_unpacking(declared, room, {.block_bytes = 1, .free_blocks = r.free});
        if (r.error.empty()) {
            EXPECT_TRUE(fits) << fits.error();
        } else {
            ASSERT_FALSE(fits);
            EXPECT_EQ(fits.error(), r.error);
        }
    }
}

// Room as the disk counts it: each file in whole blocks, a block for each
// folder and link, an inode for every entry where the file system counts
// them; the margins on top of both.
TEST(DiskRoom, EntriesAreCountedInWholeBlocksAndInodes) {
    struct Row {
        const char* what;
        std::vector<std::optional<std::uint64_t>> files;
        std::uint64_t folders = 0;
        std::uint64_t links = 0;
        platform::DiskFigures disk;
        std::uint64_t margin_bytes = 0;
        std::uint64_t margin_files = 0;
        std::string error;  // empty: it fits
    };
    const auto many = [](std::size_t n, std::optional<std::uint64_t> size) {
        return std::vector<std::optional<std::uint64_t>>(n, size);
    };
    const std::string no_room = "no cabe en el disco: necesita ";
    const std::string no_files = "no caben sus archivos en el disco: necesita ";
    const std::vector<Row> rows = {
        {"one-byte files take a whole block each", many(1000, 1), 0, 0, {4096, 1000, 0, 0}, 0, 0, ""},
        {"one block short for one-byte files", many(1000, 1), 0, 0, {4096, 999, 0, 0}, 0, 0,
         no_room + "4 MiB y quedan 3 MiB libres"},
        {"files of whole blocks take their size", {8192, 4096}, 0, 0, {4096, 3, 0, 0}, 0, 0, ""},
        {"a byte past a block takes the next", {8193, 4096}, 0, 0, {4096, 3, 0, 0}, 0, 0,
         no_room + "1 MiB y quedan 0 MiB libres"},
        {"empty files take no block", many(5000, 0), 0, 0, {4096, 0, 0, 0}, 0, 0, ""},
        {"folders and links take a block each", {}, 3, 2, {4096, 5, 0, 0}, 0, 0, ""},
        {"a block short for folders and links", {}, 3, 2, {4096, 4, 0, 0}, 0, 0,
         no_room + "1 MiB y quedan 0 MiB libres"},
        {"large blocks", {1}, 1, 0, {1 << 20, 1, 0, 0}, 0, 0, no_room + "2 MiB y queda 1 MiB libre"},
        {"a block size that is not a power of two: a block more per file", {1, 1000}, 0, 0, {1000, 3, 0, 0}, 0, 0, ""},
        {"that bound one block short", {1, 1000}, 0, 0, {1000, 2, 0, 0}, 0, 0,
         no_room + "1 MiB y quedan 0 MiB libres"},
        {"the margin on top of the blocks", {4096}, 0, 0, {4096, 257, 0, 0}, kMiB, 0, ""},
        {"the margin a byte over", {4096}, 0, 0, {4096, 257, 0, 0}, kMiB + 1, 0,
         no_room + "2 MiB y queda 1 MiB libre"},
        {"entries and their margin fit in the free inodes", many(100, 0), 1, 0, {4096, 1, 1000, 111}, 0, 10, ""},
        {"an inode short", many(100, 0), 1, 0, {4096, 1, 1000, 110}, 0, 10, no_files + "111 y quedan 110 libres"},
        {"links take inodes too", {}, 0, 2, {4096, 2, 1000, 1}, 0, 0, no_files + "2 y queda 1 libre"},
        {"a file system that counts no inodes", many(60000, 0), 0, 0, {4096, 0, 0, 0}, 0, 1000, ""},
        {"the bytes are said first when neither fits", many(10, 1), 0, 0, {4096, 9, 1000, 9}, 0, 0,
         no_room + "1 MiB y quedan 0 MiB libres"},
        {"a file of unknown size takes its inode", {std::nullopt}, 0, 0, {4096, 0, 1000, 0}, 0, 0,
         no_files + "1 y quedan 0 libres"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DeclaredContent declared;
        for (const auto& size : r.files) declared.add_file(size);
        declared.folders = r.folders;
        declared.links = r.links;
        launcher::UnpackRoom room;
        room.margin_bytes = r.margin_bytes;
        room.margin_files = r.margin_files;
        const Status fits = room_for_unpacking(declared, room, r.disk);
        if (r.error.empty()) {
            EXPECT_TRUE(fits) << fits.error();
        } else {
            ASSERT_FALSE(fits);
            EXPECT_EQ(fits.error(), r.error);
        }
    }
}

// The figures are read where the unpacking will write, at the nearest
// folder of its path that exists; figures that cannot be read refuse too.
TEST(DiskRoom, TheFiguresAreReadAtTheNearestExistingFolder) {
    test::TempHome home;
    std::string asked;
    launcher::UnpackRoom room;
    room.margin_bytes = 10;
    room.margin_files = 0;
    room.disk = [&](const std::string& folder) -> Result<platform::DiskFigures> {
        asked = folder;
        return platform::DiskFigures{.block_bytes = 1, .free_blocks = 100};
    };
    DeclaredContent fits;
    fits.add_file(90);
    EXPECT_TRUE(check_disk_room((home.root / "ollama" / "runtime").string(), fits, room, false));
    EXPECT_EQ(asked, home.root.string());
    DeclaredContent too_much;
    too_much.add_file(91);
    EXPECT_FALSE(check_disk_room(home.root.string(), too_much, room, false));

    launcher::UnpackRoom real;
    const Status missing = check_disk_room("relative-and-missing", {}, real, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no se pudo leer el espacio libre de relative-and-missing: no existe");
}

// With the system's own figure: an archive that does not fit with the
// margin is refused before the runtime folder is touched, and the figures
// are the disk's.
TEST_F(ArchiveCheck, AnArchiveThatDoesNotFitOnTheDiskIsRefusedBeforeAnythingIsWritten) {
    const fs::path runtime = home.root / "ollama" / "runtime";
    fs::create_directories(runtime);
    std::ofstream(runtime / "sentinel.txt") << "earlier engine";
    const std::string archive = put("e.tar.zst", test::compressed(test::plain_release(kEngine), ArchiveFormat::TarZstd));
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(runtime.c_str(), &disk), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    launcher::UnpackRoom room;
    room.margin_bytes = free + 64 * kMiB;  // the disk's room and then some
    auto checked = check_archive_entries(archive);
    ASSERT_TRUE(checked) << checked.error();
    // Two small files and the folder bin: a block of the disk's each.
    EXPECT_EQ(bytes_on_disk(checked.value().declared, disk.f_frsize), 3 * disk.f_frsize);

    const Status unpacked = extract_into_runtime(archive, runtime.string(), nullptr, {}, room);
    ASSERT_FALSE(unpacked);
    unsigned long long need = 0, left = 0;
    ASSERT_EQ(std::sscanf(unpacked.error().c_str(), "no cabe en el disco: necesita %llu MiB y quedan %llu MiB libres",
                          &need, &left),
              2)
        << unpacked.error();
    EXPECT_EQ(need, (room.margin_bytes + 3 * disk.f_frsize + kMiB - 1) / kMiB);
    // The disk is shared: allow what others wrote meanwhile.
    EXPECT_NEAR(static_cast<double>(left), static_cast<double>(free / kMiB), 64.0);
    EXPECT_EQ(test::read_text(runtime / "sentinel.txt"), "earlier engine");
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(archive));
}

}  // namespace
}  // namespace orv::engine
