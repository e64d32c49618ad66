/*
 * Checks how download_destination() turns a suggested file name into a path inside the download
 * folder. The name is reduced to its last component, stripped of control characters, shortened,
 * and numbered if an entry of that name exists. Each case builds its own folder, fills it with the
 * listed entries and compares the full path.
 */
#include "shell/downloads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovira::shell {
namespace {

namespace fs = std::filesystem;

// n counts copies, not bytes: 97 copies of a two-byte character give 194 bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// An entry already in the folder.
struct Entry {
    // A dangling link occupies its name although fs::exists(), which follows links, reports false
    // for it.
    enum Kind { File, Directory, DanglingLink } kind;
    std::string name;
};

void make(const fs::path& folder, const Entry& entry) {
    switch (entry.kind) {
        case Entry::File:
            std::ofstream(folder / entry.name) << "old";
            break;
        case Entry::Directory:
            fs::create_directory(folder / entry.name);
            break;
        case Entry::DanglingLink:
            // No case creates "nowhere", so the link has no target.
            fs::create_symlink(folder / "nowhere", folder / entry.name);
            break;
    }
}

TEST(Downloads, DestinationIsAPlainFreeNameInTheFolder) {
    struct Case {
        std::string suggested;
        std::vector<Entry> existing;
        std::string expected;
    };
    const std::string e_acute = "\xC3\xA9";
    // Names are cut to 200 bytes with the extension kept: 250 a's plus ".pdf" become 196 + 4.
    // Characters are not split: "a", 97 two-byte letters and ".txt" make 199 bytes, and one more
    // letter would make 201. An extension too long to keep is cut as well. The number is added
    // after the cut, so " (1)" may bring the name to 204 bytes. It goes before the last extension,
    // and a leading dot does not start one. Control characters go before the test for dots, so
    // ".\n." becomes "download".
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"../../.ssh/authorized_keys", {}, "authorized_keys"},
        {"/etc/passwd", {}, "passwd"},
        {"C:\\Users\\me\\report.pdf", {}, "report.pdf"},
        {"a/b\\c.txt", {}, "c.txt"},
        {"dir/", {}, "download"},
        {"", {}, "download"},
        {".", {}, "download"},
        {"..", {}, "download"},
        {"x/..", {}, "download"},
        {". .. .", {}, "download"},
        {".\n.", {}, "download"},
        {"a\x01"
         "b\x7f\tc\r\n.txt",
         {},
         "abc.txt"},
        {"caf" + e_acute + "\xC2\x85\xC2\x9F.txt", {}, "caf" + e_acute + ".txt"},
        {"bad\xFF.txt", {}, "bad\xEF\xBF\xBD.txt"},
        {"report.pdf", {{Entry::File, "report.pdf"}}, "report (1).pdf"},
        {"report.pdf",
         {{Entry::File, "report.pdf"}, {Entry::File, "report (1).pdf"}},
         "report (2).pdf"},
        {"README", {{Entry::File, "README"}}, "README (1)"},
        {".bashrc", {{Entry::File, ".bashrc"}}, ".bashrc (1)"},
        {"archive.tar.gz", {{Entry::File, "archive.tar.gz"}}, "archive.tar (1).gz"},
        {"photos", {{Entry::Directory, "photos"}}, "photos (1)"},
        {"link.txt", {{Entry::DanglingLink, "link.txt"}}, "link (1).txt"},
        {"", {{Entry::File, "download"}}, "download (1)"},
        {std::string(250, 'a') + ".pdf", {}, std::string(196, 'a') + ".pdf"},
        {"a" + repeat(e_acute, 150) + ".txt", {}, "a" + repeat(e_acute, 97) + ".txt"},
        {std::string(300, 'b'), {}, std::string(200, 'b')},
        {"." + std::string(300, 'c'), {}, "." + std::string(199, 'c')},
        {"a." + std::string(250, 'x'), {}, "a." + std::string(198, 'x')},
        {std::string(250, 'a') + ".pdf",
         {{Entry::File, std::string(196, 'a') + ".pdf"}},
         std::string(196, 'a') + " (1).pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.suggested));
        // A new folder per case keeps the entries of one case from causing numbered names in the
        // next.
        kelvane::test::TempDir dir;
        for (const auto& entry : c.existing) make(dir.path(), entry);
        EXPECT_EQ(download_destination(dir.path(), c.suggested), dir.path() / c.expected);
    }
}

}  // namespace
}  // namespace tovira::shell
