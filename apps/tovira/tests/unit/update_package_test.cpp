/*
 * Runs the package installer against a real installed tree and real tar.gz files in a temporary
 * directory. The fixture builds an old tree, a new one and its archive, and records the old tree's
 * files. Each test then calls the installer and compares the whole directory, both the files in
 * the tree and the names beside it. A refused package or tree must therefore change nothing and
 * leave no staging directory behind.
 */
#include "updater/package.hpp"

#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tovira {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

class PackageTest : public ::testing::Test {
protected:
    // The order matters: the snapshot must follow the tree it records, and the new tree must exist
    // before it is packed. The package carries no marker, so a marker found after an install was
    // put there by the installer.
    void SetUp() override {
        test::make_tree(tree, "0.1.0");
        ::chmod(tree.c_str(), 0750);
        before = test::files_of(tree);
        test::make_tree(dir.path() / "new", "0.2.0", /*marker=*/false);
        test::pack(dir.path() / "new", archive);
    }

    // Declared first because members are initialised in order and the two paths below are built
    // from it.
    kelvane::test::TempDir dir;
    fs::path tree = dir.path() / "tovira";
    fs::path archive = dir.path() / "package.tar.gz";
    Files before;
};

TEST_F(PackageTest, SwapsInTheNewTreeAndKeepsItOurs) {
    EXPECT_EQ(updater::installed_tree(tree / "bin" / "tovira"), tree);
    auto installed = updater::install_package(archive, tree);
    ASSERT_TRUE(installed) << installed.error();
    // Comparing the whole map also proves that lib/tovira/data-0.1.0 is gone: the tree is
    // replaced, not merged.
    EXPECT_EQ(test::files_of(tree), (Files{{".tovira-tree", "ours\n"},
                                           {"bin/tovira", "#!/bin/sh\necho 0.2.0\n"},
                                           {"lib/tovira/data-0.2.0", "0.2.0"}}));
    // SetUp gave the old tree's root mode 0750; the new root must take it over instead of the mode
    // stored in the package.
    struct stat st {};
    ASSERT_EQ(::stat(tree.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Neither the staging directory nor the old tree is left beside it.
    EXPECT_EQ(test::names_in(dir.path()),
              (std::vector<std::string>{"new", "package.tar.gz", "tovira"}));
}

TEST_F(PackageTest, LeavesTheTreeAsItWasWhenThePackageIsUnfit) {
    test::write_text(dir.path() / "empty" / "README", "no program");
    test::pack(dir.path() / "empty", dir.path() / "empty.tar.gz");
    test::write_text(dir.path() / "garbage.tar.gz", "not gzip at all");
    struct Case {
        const char* name;
        fs::path archive;
        std::string error;
    };
    // The first archive unpacks well and fails the check of its content; the second fails while
    // unpacking. Only the start of the message is compared, because the unpacking error goes on
    // with further detail.
    const std::vector<Case> cases = {
        {"no program", dir.path() / "empty.tar.gz",
         "The update package holds no executable bin/tovira"},
        {"not an archive", dir.path() / "garbage.tar.gz", "Failed to unpack the update: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = updater::install_package(c.archive, tree);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(test::files_of(tree), before);
        EXPECT_EQ(test::names_in(dir.path()),
                  (std::vector<std::string>{"empty", "empty.tar.gz", "garbage.tar.gz", "new",
                                            "package.tar.gz", "tovira"}));
    }
}

TEST_F(PackageTest, RefusesATreeWithoutOurMarker) {
    fs::remove(tree / ".tovira-tree");
    // Taken again, since the snapshot from SetUp still holds the marker just removed.
    before = test::files_of(tree);
    auto r = updater::install_package(archive, tree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Refusing to update " + tree.string() +
                             ": it has no .tovira-tree marker, so this application did not "
                             "install it");
    EXPECT_EQ(test::files_of(tree), before);
    EXPECT_EQ(test::names_in(dir.path()),
              (std::vector<std::string>{"new", "package.tar.gz", "tovira"}));
}

}  // namespace
}  // namespace tovira

namespace tovira {
namespace {

// A marker in a shared prefix must not hand the prefix over: the swap would remove every other
// program's files with the old tree.
TEST_F(PackageTest, RefusesATreeThatHoldsOtherFiles) {
    // One foreign entry at each level: the root, bin and lib. All are written as plain files, even
    // share.
    const std::vector<fs::path> others = {"share", "bin/other-tool", "lib/libother.so"};
    for (const auto& other : others) {
        SCOPED_TRACE(other.string());
        std::ofstream(tree / other) << "not ours";
        before = test::files_of(tree);
        auto r = updater::install_package(archive, tree);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Refusing to update " + tree.string() +
                                 ": it holds more than this application's own files");
        EXPECT_EQ(test::files_of(tree), before);
        // Without this the next round could be refused because of the previous round's file.
        fs::remove(tree / other);
    }
}

}  // namespace
}  // namespace tovira
