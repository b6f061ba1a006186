// The archive rule on its own, as a table: each row a list of entries in
// archive order and the decision on the last one (the earlier ones pass).
// Then the pathological sizes with the length limit lifted, so that only the
// resolution itself stands between them and the test's time limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/archive_rule.hpp"
#include "engine/unfinished.hpp"
#include "tests/engine/hostile_archives.hpp"

namespace orv::engine {
namespace {

using Type = ArchiveEntryInfo::Type;

// Builds an ArchiveEntryInfo as type, name, link target, mode. other() stands for any entry that
// is not a file, folder or link, as the "a device or pipe" row uses it.
ArchiveEntryInfo file(std::string name, unsigned mode = 0644) { return {Type::File, std::move(name), "", mode}; }
ArchiveEntryInfo folder(std::string name, unsigned mode = 0755) { return {Type::Folder, std::move(name), "", mode}; }
ArchiveEntryInfo symlink(std::string name, std::string target) {
    return {Type::Symlink, std::move(name), std::move(target), 0777};
}
ArchiveEntryInfo hardlink(std::string name, std::string target) {
    return {Type::Hardlink, std::move(name), std::move(target), 0644};
}
ArchiveEntryInfo other(std::string name) { return {Type::Other, std::move(name), "", 0644}; }

// One case: entries in archive order. All but the last must be accepted, and the last must get
// exactly verdict and message.
struct Row {
    std::string what;
    std::vector<ArchiveEntryInfo> entries;
    // NameOutside is the verdict kept apart from Refuse for names that are absolute or climb out,
    // as the "absolute name" and "climbing name" rows show.
    EntryVerdict verdict;
    std::string message;  // of the last entry
};

// Suffixes after "archivo inseguro: el enlace X" for a link whose target resolves outside
// (kLeaves), and after "la entrada X" for a name that does (kOut).
const std::string kLeaves = " apunta fuera de la carpeta del motor";
const std::string kOut = " sale de la carpeta del motor";

TEST(ArchiveRule, DecidesEachShapeOfEntry) {
    const std::vector<Row> rows{
        // What a release holds.
        {"files and folders", {folder("./"), folder("bin/"), file("bin/ollama", 0755)}, EntryVerdict::Accept, ""},
        {"versioned library links",
         {file("lib/libx.so.1.2"), symlink("lib/libx.so.1", "libx.so.1.2"), symlink("lib/libx.so", "./libx.so.1")},
         EntryVerdict::Accept, ""},
        {"a link that climbs but stays inside", {file("lib/ollama"), symlink("bin/ollama", "../lib/ollama")},
         EntryVerdict::Accept, ""},
        {"a link to a folder, written through", {folder("real/"), symlink("lib", "real"), file("lib/x")},
         EntryVerdict::Accept, ""},
        {"a link written before its target", {symlink("lib/a.so", "a.so.1"), file("lib/a.so.1")}, EntryVerdict::Accept,
         ""},
        {"a hard link to a file", {file("a/b/f"), hardlink("a/g", "a/b/f")}, EntryVerdict::Accept, ""},
        {"a file given twice", {file("x"), file("x")}, EntryVerdict::Accept, ""},
        // The entry's own name.
        {"no name", {file("")}, EntryVerdict::Refuse, "archivo inseguro: entrada sin nombre"},
        {"absolute name", {file("/etc/x")}, EntryVerdict::NameOutside, "archivo inseguro: la entrada /etc/x" + kOut},
        {"climbing name", {file("bin/../../x")}, EntryVerdict::NameOutside,
         "archivo inseguro: la entrada bin/../../x" + kOut},
        {"a device or pipe", {other("p")}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada p no es un archivo, una carpeta ni un enlace"},
        // Special bits on a folder are dropped when it is made; on a file they refuse it.
        {"setgid folder", {folder("d/", 02755), file("d/x")}, EntryVerdict::Accept, ""},
        {"sticky folder", {folder("d/", 01777)}, EntryVerdict::Accept, ""},
        {"all three bits on a folder", {folder("d/", 07755)}, EntryVerdict::Accept, ""},
        {"setuid file", {file("bin/ollama", 04755)}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada bin/ollama pide permisos especiales (setuid, setgid o sticky)"},
        {"setgid file", {file("x", 02755)}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada x pide permisos especiales (setuid, setgid o sticky)"},
        {"sticky file", {file("x", 01644)}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada x pide permisos especiales (setuid, setgid o sticky)"},
        {"the folder itself as a file", {file("./")}, EntryVerdict::Refuse, "archivo inseguro: la entrada ./" + kOut},
        // Links.
        {"absolute target", {symlink("l", "/usr")}, EntryVerdict::Refuse, "archivo inseguro: el enlace l" + kLeaves},
        {"empty target", {symlink("l", "")}, EntryVerdict::Refuse, "archivo inseguro: el enlace l" + kLeaves},
        {"climbing target", {symlink("a/l", "../..")}, EntryVerdict::Refuse, "archivo inseguro: el enlace a/l" + kLeaves},
        {"dangling target with .. after it", {symlink("a/s", "d/../../../x")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace a/s" + kLeaves},
        // Lexically d/l/../../x stays inside; on disk d/l is d, so it climbs out.
        {"climbing through a dot link", {symlink("d/l", "."), symlink("d/s", "l/../../x")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace d/s" + kLeaves},
        {"a folder that a dangling target climbed through becomes a link",
         {symlink("a/s", "d/../x"), symlink("a/d", ".")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace a/d reemplaza una carpeta"},
        {"a name through a link that leads outside", {folder("d/"), symlink("c", "d"), symlink("c/root", "/")},
         EntryVerdict::Refuse, "archivo inseguro: el enlace c/root" + kLeaves},
        {"a file below a loop", {symlink("a", "b"), symlink("b", "a"), file("a/x")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace a" + kLeaves},
        {"a link to below itself", {symlink("a", "a/x")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace a" + kLeaves},
        {"a hard link that climbs", {hardlink("h", "../x")}, EntryVerdict::Refuse, "archivo inseguro: el enlace h" + kLeaves},
        {"a hard link to a link, read from its new place",
         {folder("sub/"), symlink("sub/l", "../x"), hardlink("h", "sub/l")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace h" + kLeaves},
        {"a hard link to a link that still holds there", {symlink("l", "x"), hardlink("sub/h", "l")},
         EntryVerdict::Accept, ""},
        {"a file replacing a link", {folder("a/"), symlink("l", "a"), file("l")}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada l reemplaza un enlace"},
        {"a link replacing a folder with files", {file("d/x"), symlink("d", "e")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace d reemplaza una carpeta"},
        {"a link replacing a file", {file("x"), symlink("x", "y")}, EntryVerdict::Accept, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh rule, because the rule remembers what earlier entries made.
        // In "climbing through a dot link", d/l is recorded as a link to d, so d/s's target
        // l/../../x resolves to d, then the top folder, then outside. Read only as text,
        // d/l/../../x would be just x.
        ArchiveRule rule = make_archive_rule();
        // The test is written as i + 1 < size so it stops before the last entry. Every row has at
        // least one entry, so back() below has an element.
        for (std::size_t i = 0; i + 1 < row.entries.size(); ++i) {
            EntryDecision d = check_entry(rule, row.entries[i]);
            ASSERT_EQ(d.verdict, EntryVerdict::Accept) << "entry " << i << ": " << d.message;
        }
        EntryDecision d = check_entry(rule, row.entries.back());
        EXPECT_EQ(d.verdict, row.verdict);
        EXPECT_EQ(d.message, row.message);
    }
}

// The launcher's own files in the folder: never written, passed through or
// linked to; and the record of an unfinished unpacking is always among them.
TEST(ArchiveRule, TheLaunchersFilesAreOutOfReach) {
    // "pisa" marks an entry written onto a launcher file; "apunta a" marks a link whose target
    // reaches one.
    const std::string on = " pisa un archivo del lanzador";
    const std::string to = " apunta a un archivo del lanzador";
    const std::vector<Row> rows{
        {"a file over one", {file("owned.pid")}, EntryVerdict::Refuse, "archivo inseguro: la entrada owned.pid" + on},
        {"a file inside one", {file("models/blobs/x")}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada models/blobs/x" + on},
        {"a link to one", {symlink("bin/p", "../active_model.txt")}, EntryVerdict::Refuse,
         "archivo inseguro: el enlace bin/p" + to},
        {"a link through one", {symlink("l", "models/..")}, EntryVerdict::Refuse, "archivo inseguro: el enlace l" + to},
        {"a link into one", {symlink("l", "models/blobs")}, EntryVerdict::Refuse, "archivo inseguro: el enlace l" + to},
        {"a hard link to one", {hardlink("h", "owned.pid")}, EntryVerdict::Refuse, "archivo inseguro: el enlace h" + to},
        {"the record", {file(kUnpackingRecord)}, EntryVerdict::Refuse,
         "archivo inseguro: la entrada " + std::string(kUnpackingRecord) + on},
        {"a name alike but deeper", {file("bin/owned.pid")}, EntryVerdict::Accept, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The rule is given the launcher's files, and they are matched as paths from the folder's
        // top. That is why owned.pid is refused while bin/owned.pid is accepted.
        ArchiveRule rule = make_archive_rule({launcher_files_in_ollama_dir()});
        for (std::size_t i = 0; i + 1 < row.entries.size(); ++i)
            ASSERT_EQ(check_entry(rule, row.entries[i]).verdict, EntryVerdict::Accept) << i;
        EntryDecision d = check_entry(rule, row.entries.back());
        EXPECT_EQ(d.verdict, row.verdict);
        EXPECT_EQ(d.message, row.message);
    }
}

// The rule's written list holds each top-level name once, in the order first written.
TEST(ArchiveRule, ListsTheTopLevelNamesItWrites) {
    ArchiveRule rule = make_archive_rule();
    for (const auto& e : {folder("./"), folder("bin/"), file("bin/ollama"), file("lib/ollama/a.so"),
                          symlink("lib/ollama/a.so.1", "a.so"), file("README"), folder("real/"), symlink("link", "real"),
                          file("link/inside")})
        ASSERT_EQ(check_entry(rule, e).verdict, EntryVerdict::Accept) << e.name;
    // "./" adds no name. bin and lib each appear once despite several entries under them, and
    // link/inside adds no new name.
    EXPECT_EQ(rule.written, (std::vector<std::string>{"bin", "lib", "README", "real", "link"}));
}

// With the length limit lifted, a 64,000-part name and 100 entries through a
// link whose target has 8,000 parts cost the resolution time in proportion to
// their size (ctest's time limit would end a check that re-walked each name
// for every part). A chain of links is followed as far as the kernel would.
TEST(ArchiveRule, ResolutionStaysLinearInTheArchivesSize) {
    // The path limit is raised to 1 MiB so the deep names below are not refused for length; only
    // the resolver's cost stands between them and the time limit.
    ArchiveRuleOptions lifted;
    lifted.max_path_bytes = 1 << 20;
    {
        ArchiveRule rule = make_archive_rule(lifted);
        // The second name extends the 64,000-part path by one part, so it has to resolve through
        // all the folders the first one implied.
        EXPECT_EQ(check_entry(rule, file(test::deep_name(64000))).verdict, EntryVerdict::Accept);
        EXPECT_EQ(check_entry(rule, file(test::deep_name(64000) + "/b")).verdict, EntryVerdict::Accept);
    }
    {
        ArchiveRule rule = make_archive_rule(lifted);
        // Every one of the 100 files below passes through l, whose target has 8,000 parts.
        ASSERT_EQ(check_entry(rule, symlink("l", test::deep_name(8000))).verdict, EntryVerdict::Accept);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(check_entry(rule, file("l/f" + std::to_string(i))).verdict, EntryVerdict::Accept) << i;
    }
    {
        // Links followed one after the other beyond the kernel's 40 fail as it would.
        ArchiveRule rule = make_archive_rule(lifted);
        ASSERT_EQ(check_entry(rule, folder("d/")).verdict, EntryVerdict::Accept);
        // This builds a chain: c0 points to d, and each ci points to c(i-1), up to c45.
        ASSERT_EQ(check_entry(rule, symlink("c0", "d")).verdict, EntryVerdict::Accept);
        for (int i = 1; i <= 45; ++i)
            ASSERT_EQ(check_entry(rule, symlink("c" + std::to_string(i), "c" + std::to_string(i - 1))).verdict,
                      EntryVerdict::Accept);
        // c30/x follows 31 links, c30 down to c0, which is within the kernel's limit of 40.
        EXPECT_EQ(check_entry(rule, file("c30/x")).verdict, EntryVerdict::Accept);
        // c45/x would follow 46 links, past 40, so the rule refuses it as the kernel would fail to
        // resolve it.
        EXPECT_EQ(check_entry(rule, file("c45/x")).verdict, EntryVerdict::Refuse);
    }
}

}  // namespace
}  // namespace orv::engine
