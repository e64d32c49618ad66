/*
 * Runs ArchiveExtractor on archives that are built in memory or by the system's zip, 7zz and tar,
 * and compares the files, modes, times and error texts that result. A test owns a scratch
 * directory, writes an archive there, extracts it into a subdirectory and then looks at the tree,
 * often also after a failure, since entries unpacked before the error stay. Zip failures name the
 * archive or the entry's target as the error's path, while tar failures name the destination and
 * put the entry into the text. Error texts are compared word for word, so rewording a message in
 * the extractor means changing it here as well.
 */
#include "utils/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "archive_fixtures.hpp"
#include "support/limited_child.hpp"

// Cases below name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvane::utils {
namespace {

using namespace archive_test;

// Folds a result into one string, so a comparison with "success" prints the real error message
// when it does not hold.
std::string failure(const Result<void>& r) { return r ? "success" : r.error().message(); }

// Uses lstat so that a symbolic link is not followed. The mask keeps the set-uid, set-gid and
// sticky bits, so a test can see whether they were dropped.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// lstat gives a symbolic link's own time, which the round-trip test compares.
time_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

// Every path below `dir`, relative, sorted; directories end with "/".
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        // symlink_status does not follow links, so a link to a directory is listed without a
        // slash; the iterator does not descend into it either.
        out.push_back(e.path().lexically_relative(dir).string() +
                      (fs::is_directory(e.symlink_status()) ? "/" : ""));
    }
    // Directory iteration has no defined order, so expected lists must be in plain byte order too.
    std::sort(out.begin(), out.end());
    return out;
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file made by another thread in between would get wider permissions.
mode_t current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// ---- format detection and the destination -----------------------------------------------------

TEST(ArchiveFormatTest, NameEndingDecidesTheFormat) {
    // An empty `format` means that the name must be refused. The comparison is case-sensitive and
    // looks at the very end of the name, so "x.Zip" and "app.zip?sig=x" both fail, while a bare
    // ".tgz" is enough.
    struct Case {
        const char* path;
        std::optional<ArchiveFormat> format;
    } cases[] = {
        {"/c/app.tar.gz", ArchiveFormat::TarGz},
        {"app.tgz", ArchiveFormat::TarGz},
        {".tgz", ArchiveFormat::TarGz},
        {"/c/app.zip", ArchiveFormat::Zip},
        {"service.TAR.GZ", std::nullopt},
        {"service.tar", std::nullopt},
        {"x.gz", std::nullopt},
        {"x.tar.bz2", std::nullopt},
        {"x.Zip", std::nullopt},
        {"app.zip?sig=x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = ArchiveExtractor::detect_format(c.path);
        if (c.format) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.format);
        } else {
            ASSERT_FALSE(r);
            // A name that is not supported is a Binary error, unlike the failures on disk further
            // down, which are FileSystem errors.
            EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Binary);
            EXPECT_EQ(
                r.error().message(),
                std::string("Binary management error: Unsupported archive format: ") + c.path);
        }
    }
}

TEST(ArchiveExtractTest, UnsupportedNameCreatesNothing) {
    Scratch s;
    // The content is a valid tar, so only the name can be the reason for the refusal.
    write_file(s / "service.tar", make_tar({{.name = "a", .data = "x"}}));
    auto r = ArchiveExtractor::extract(s / "service.tar", s / "out" / "extracted");
    EXPECT_EQ(failure(r), "Binary management error: Unsupported archive format: " +
                              (s / "service.tar").string());
    // Checks the parent of the destination: the name has to be judged before any directory is
    // made.
    EXPECT_FALSE(fs::exists(s / "out"));
}

TEST(ArchiveExtractTest, DestinationThatIsAFileFails) {
    Scratch s;
    // An archive without entries is valid, so the error can only come from the destination.
    write_file(s / "a.zip", make_zip({}));
    write_file(s / "dest", "file");
    auto r = ArchiveExtractor::extract(s / "a.zip", s / "dest");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
    EXPECT_EQ(r.error().path(), s / "dest");
    // text() is the part after the path; message() puts "File system error at '...': " in front of
    // it, as the full-disk test shows.
    EXPECT_EQ(r.error().text(), "Failed to create extraction directory: File exists (os error 17)");
}

TEST(ArchiveExtractTest, MissingArchiveFailsToOpen) {
    Scratch s;
    // Both formats must report the same text, with the archive as the path and not the
    // destination.
    for (const char* name : {"gone.zip", "gone.tgz"}) {
        auto r = ArchiveExtractor::extract(s / name, s / "dest");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().path(), s / name);
        EXPECT_EQ(r.error().text(),
                  "Failed to open archive: No such file or directory (os error 2)");
    }
}

// ---- zip ---------------------------------------------------------------------------------------

TEST(ZipExtractTest, EveryMethodExtractsByteExact) {
    Scratch s;
    const std::string big = sample_text(700 * 1024, 7);
    struct Case {
        const char* name;
        std::uint16_t method;
    } cases[] = {{"stored", 0}, {"deflate", 8}, {"bzip2", 12},
                 {"lzma", 14},  {"xz", 95},     {"zstd", 93}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = s / (std::string(c.name) + ".zip");
        // The empty entry is run through the method too, so for all methods but "stored" the
        // reader meets a real compressed stream that unpacks to nothing.
        write_file(zip, make_zip({{.name = "dir/", .method = 0},
                                  {.name = "dir/big.txt", .data = big, .method = c.method},
                                  {.name = "empty", .data = "", .method = c.method},
                                  {.name = "small", .data = "hello\n", .method = c.method}}));
        const fs::path dest = s / c.name;
        // ASSERT leaves the test at the first method that fails, before the contents are compared.
        ASSERT_EQ(failure(ArchiveExtractor::extract(zip, dest)), "success");
        EXPECT_EQ(read_file(dest / "dir/big.txt"), big);
        EXPECT_EQ(read_file(dest / "empty"), "");
        EXPECT_EQ(read_file(dest / "small"), "hello\n");
    }
}

TEST(ZipExtractTest, ArchivesOfTheSystemToolsExtract) {
    // Needs zip with bzip2 support, zipnote and 7zz on the PATH; a tool that is not there makes
    // run() return nonzero and the test fail.
    Scratch s;
    fs::create_directories(s / "src/bin");
    // Long repeats at distances past 32 KiB and matches past 258 bytes use what only Deflate64
    // has (length code 285 with 16 extra bits, distance codes 30 and 31).
    const std::string block = sample_text(40 * 1024, 3);
    std::string deflate64_food;
    // One round is 40960 + 70000 = 110960 bytes, so the file has 665760 bytes.
    for (int i = 0; i < 6; ++i) deflate64_food += block + std::string(70000, 'z');
    write_file(s / "src/bin/app", deflate64_food);
    write_file(s / "src/readme.txt", sample_text(100 * 1024, 5));
    // The commands run inside src, so the stored names are relative. In the last one zip reads
    // standard input and names the entry "-"; zipnote then renames it to bin/app.
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"info-zip deflate", "cd " + quote(s / "src") + " && zip -qr ../a.zip ."},
        {"info-zip stored", "cd " + quote(s / "src") + " && zip -qr0 ../a.zip ."},
        {"info-zip bzip2", "cd " + quote(s / "src") + " && zip -qr -Z bzip2 ../a.zip ."},
        {"7-zip Deflate64",
         "cd " + quote(s / "src") + " && 7zz a -bd -bso0 -tzip -mm=Deflate64 ../a.zip ."},
        {"7-zip LZMA", "cd " + quote(s / "src") + " && 7zz a -bd -bso0 -tzip -mm=LZMA ../a.zip ."},
        {"streamed ZIP64 with data descriptor",
         "cd " + quote(s / "src") +
             " && cat bin/app | zip -q -fz ../a.zip - && printf '@ -\\n@=bin/app\\n' | zipnote -w "
             "../a.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // zip and 7zz add to an archive that is already there, so the one from the case before
        // must go first. Removing a file that does not exist is no error.
        fs::remove(s / "a.zip");
        ASSERT_EQ(run(c.command), 0);
        const fs::path dest = s / "dest";
        // Files left by the case before could otherwise hide an entry that was not extracted.
        fs::remove_all(dest);
        ASSERT_EQ(failure(ArchiveExtractor::extract(s / "a.zip", dest)), "success");
        EXPECT_EQ(read_file(dest / "bin/app"), deflate64_food);
        // The streamed archive holds only bin/app, so the second file is compared just where it
        // was packed.
        if (fs::exists(dest / "readme.txt")) {
            EXPECT_EQ(read_file(dest / "readme.txt"), read_file(s / "src/readme.txt"));
        }
    }
}

TEST(ZipExtractTest, Zip64RecordsAreRead) {
    Scratch s;
    const std::string data = sample_text(50000, 9);
    // With zip64 the plain size and offset fields are all ones, so correct content means that the
    // values came from the ZIP64 records. The second entry starts at an offset other than zero,
    // which tests that value too.
    write_file(s / "a.zip", make_zip({{.name = "a/one", .data = data, .method = 8},
                                      {.name = "two", .data = "2", .method = 0}},
                                     /*zip64=*/true));
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "a.zip", s / "d")), "success");
    EXPECT_EQ(read_file(s / "d/a/one"), data);
    EXPECT_EQ(read_file(s / "d/two"), "2");
}

TEST(ZipExtractTest, ChecksumMismatchFailsAtTheEntry) {
    Scratch s;
    for (std::uint16_t method : {0, 8, 9}) {
        SCOPED_TRACE(method);
        std::string zip;
        if (method == 9) {
            // A Deflate64 archive from 7-Zip with one content byte flipped.
            fs::create_directories(s / "src");
            write_file(s / "src/f", std::string(5000, 'a') + sample_text(3000));
            // The rounds for methods 0 and 8 wrote a c.zip here, and 7zz would add to it.
            fs::remove(s / "c.zip");
            ASSERT_EQ(run("cd " + quote(s / "src") +
                          " && 7zz a -bd -bso0 -tzip -mm=Deflate64 ../c.zip f"),
                      0);
            zip = read_file(s / "c.zip");
            // Byte 8 of a local header is the low byte of the method. This makes sure that 7-Zip
            // really chose Deflate64 (9) and did not store the file.
            ASSERT_EQ(zip[8], 9);
            // The data starts after 30 header bytes, the name and the extra field: 31 for the name
            // "f" without extra field. Only the low bytes of both lengths are read, which holds
            // for lengths under 256, and the cast keeps a byte above 127 from turning negative.
            const std::size_t data = 30 + std::uint8_t(zip[26]) + std::uint8_t(zip[28]);
            // Flips a single bit of the packed data. Depending on where it lands, decoding breaks
            // or the checksum differs, so the text is compared only up to its common prefix below.
            zip[data + 40] ^= 0x10;
        } else {
            // The data itself is intact and only the recorded CRC is wrong, so the message must be
            // the checksum one. The entry before it has a true CRC and must survive.
            zip =
                make_zip({{.name = "ok", .data = "fine"},
                          {.name = "f", .data = sample_text(9000), .method = method, .crc = 1234}});
        }
        write_file(s / "c.zip", zip);
        const fs::path dest = s / ("d" + std::to_string(method));
        auto r = ArchiveExtractor::extract(s / "c.zip", dest);
        ASSERT_FALSE(r);
        // The error names the file being written, not the archive.
        EXPECT_EQ(r.error().path(), dest / "f");
        if (method != 9) {
            EXPECT_EQ(r.error().text(), "Failed to extract file: invalid checksum");
            EXPECT_EQ(read_file(dest / "ok"), "fine");
        } else {
            EXPECT_TRUE(r.error().text().starts_with("Failed to extract file: "))
                << r.error().text();
        }
    }
}

TEST(ZipExtractTest, NamesMapInsideTheDestination) {
    // Empty, "." and ".." parts are dropped and not resolved, which is why "a/../b" becomes "a/b"
    // and not "b". A backslash separates parts like a slash, and a name made only of such parts
    // becomes empty.
    struct Case {
        const char* stored;
        const char* safe;
    } cases[] = {
        {"bin/app", "bin/app"},
        {"/etc/app.conf", "etc/app.conf"},
        {"../../x/y", "x/y"},
        {"a/../b", "a/b"},
        {"dir\\sub\\file.txt", "dir/sub/file.txt"},
        {"../../evil.sh", "evil.sh"},
        {"././/c", "c"},
        {"..", ""},
        {std::string_view("n\0/../../z", 10).data(), "n"},
    };
    for (const auto& c : cases) EXPECT_EQ(zip_safe_name(c.stored), c.safe) << c.stored;
    // The explicit length of 13 carries the zero byte and the text after it into the call, and the
    // name must end at the zero. A `const char*`, as in the table above, would stop there by
    // itself.
    EXPECT_EQ(zip_safe_name(std::string_view("keep\0/../../z", 13)), "keep");

    // The archive lies one level down, so "../../evil.sh" taken literally from box/d would land in
    // the scratch root. Listing the whole root shows a file that got out.
    Scratch s;
    fs::create_directories(s / "box");
    write_file(s / "box/a.zip", make_zip({{.name = "../../evil.sh", .data = "e"},
                                          {.name = "/abs/file", .data = "f"},
                                          {.name = "dir\\sub\\file.txt", .data = "g"}}));
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "box/a.zip", s / "box/d")), "success");
    EXPECT_EQ(tree(s.root()),
              (std::vector<std::string>{"box/", "box/a.zip", "box/d/", "box/d/abs/",
                                        "box/d/abs/file", "box/d/dir/", "box/d/dir/sub/",
                                        "box/d/dir/sub/file.txt", "box/d/evil.sh"}));
}

TEST(ZipExtractTest, EntryRules) {
    Scratch s;
    const mode_t umask = current_umask();
    write_file(
        s / "a.zip",
        make_zip({{.name = "bin/app", .data = "#!/bin/sh\n", .external_attributes = 0100755u << 16},
                  {.name = "link", .data = "bin/app", .external_attributes = 0120777u << 16},
                  {.name = "twice", .data = "first"},
                  {.name = "twice", .data = "second"}}));
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "a.zip", s / "d")), "success");
    // The stored mode 0755 is not applied; the file gets the default for new files, for example
    // 0644 under a umask of 022.
    EXPECT_EQ(mode_of(s / "d/bin/app"), 0666 & ~umask);
    // An entry marked as a symbolic link (type 0120000) becomes a regular file that holds the
    // link's target as its text.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s / "d/link")));
    EXPECT_EQ(read_file(s / "d/link"), "bin/app");
    // Of two entries with the same name the later one wins.
    EXPECT_EQ(read_file(s / "d/twice"), "second");

    write_file(s / "empty.zip", make_zip({}));
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "empty.zip", s / "e")), "success");
    // The destination is made even when there is nothing to put into it.
    EXPECT_TRUE(fs::is_empty(s / "e"));

    // CP437 unless the entry says UTF-8.
    write_file(s / "names.zip", make_zip({{.name = "\x81"
                                                   "ber",
                                           .data = "1"},
                                          {.name = "caf\xc3\xa9", .data = "2", .flags = 0x0800}}));
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "names.zip", s / "n")), "success");
    EXPECT_EQ(read_file(s / "n" /
                        "\xc3\xbc"
                        "ber"),
              "1");
    EXPECT_EQ(read_file(s / "n" / "caf\xc3\xa9"), "2");
}

TEST(ZipExtractTest, EntryFailures) {
    Scratch s;
    // `left` lists what must still be in the destination after the failure. Entries before the bad
    // one stay, and the bad one must add nothing.
    struct Case {
        const char* name;
        std::vector<ZipItem> items;
        std::string path;  // relative to the destination; "=archive" for the archive
        std::string text;
        std::vector<std::string> left;
    } cases[] = {
        {"encrypted",
         {{.name = "first", .data = "1"}, {.name = "secret", .data = "2", .flags = 0x0001}},
         "=archive",
         "Failed to read zip entry: unsupported Zip archive: password required to decrypt file",
         {"first"}},
        {"unknown method",
         {{.name = "odd", .data = "", .method = 0}},
         "=archive",
         "Failed to read zip entry: unsupported Zip archive: compression method 7 is not supported",
         {}},
        {"file over a directory",
         {{.name = "a/"}, {.name = "a", .data = "x"}},
         "a",
         "Failed to create file: Is a directory (os error 21)",
         {"a/"}},
        {"dot-dot file",
         {{.name = "..", .data = "x"}},
         "",
         "Failed to create file: Is a directory (os error 21)",
         {}},
        {"parent is a file",
         {{.name = "f", .data = "x"}, {.name = "f/g", .data = "y"}},
         "f",
         "Failed to create parent directory: File exists (os error 17)",
         {"f"}},
        {"directory over a file",
         {{.name = "f", .data = "x"}, {.name = "f/"}},
         "f",
         "Failed to create directory: File exists (os error 17)",
         {"f"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string zip = make_zip(c.items);
        const fs::path archive = s / "f.zip";
        // compress_for_zip has no method 7, so the archive is made as stored and its method
        // changed afterwards.
        if (std::string_view(c.name) == "unknown method") {
            // Patch the method in both the local and the central header.
            zip[8] = 7;
            // The method is at offset 10 in a central header but at 8 in a local one, because the
            // central header has an extra "made by" field of two bytes.
            zip[zip.find("PK\x01\x02") + 10] = 7;
        }
        write_file(archive, zip);
        const fs::path dest = s / "d";
        // The destination is shared between the cases, so it is emptied for the `left` comparison.
        fs::remove_all(dest);
        auto r = ArchiveExtractor::extract(archive, dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
        // Errors in reading an entry name the archive, errors in writing one name the target. For
        // the entry ".." the mapped name is empty, so the target is the destination itself.
        EXPECT_EQ(r.error().path(), c.path == "=archive" ? archive : dest / c.path);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(tree(dest), c.left);
    }
}

TEST(ZipExtractTest, DamagedArchivesFailToRead) {
    Scratch s;
    // The archive is a 30-byte header, a 1-byte name, 1 data byte, a 47-byte directory and a
    // 22-byte end record. The third case keeps the first 31 bytes and the end record, 53 bytes in
    // all, while that record still places the directory at bytes 32 to 78.
    const std::string good = make_zip({{.name = "a", .data = "x"}});
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"not a zip", "hello world, certainly not a zip archive",
         "Failed to read zip archive: invalid Zip archive: could not find the end of the central "
         "directory"},
        {"empty file", "",
         "Failed to read zip archive: invalid Zip archive: could not find the end of the central "
         "directory"},
        {"truncated central directory", good.substr(0, 31) + good.substr(good.size() - 22),
         "Failed to read zip archive: invalid Zip archive: central directory lies outside the "
         "archive"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s / "z.zip", c.bytes);
        auto r = ArchiveExtractor::extract(s / "z.zip", s / "d");
        ASSERT_FALSE(r);
        // The archive as a whole is unreadable, so the error's path is the archive and not the
        // destination.
        EXPECT_EQ(r.error().path(), s / "z.zip");
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(ZipExtractTest, ZipNamedTgzIsReadAsGzip) {
    Scratch s;
    // The name alone picks the reader: a zip called .tgz goes to the gzip and tar reader, which
    // finds no gzip data.
    write_file(s / "x.tgz", make_zip({{.name = "a", .data = "x"}}));
    auto r = ArchiveExtractor::extract(s / "x.tgz", s / "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path(), s / "d");
    EXPECT_EQ(r.error().text(), "Failed to extract tar.gz archive: failed to iterate over archive");
    // The destination is made before the archive's content is looked at, so it exists but is
    // empty.
    EXPECT_TRUE(fs::is_empty(s / "d"));
}

// ---- tar.gz ------------------------------------------------------------------------------------

Result<void> extract_tar(const Scratch& s, const std::vector<TarItem>& items,
                         const std::string& dest = "d") {
    // A call replaces the t.tar.gz of the call before, so one scratch directory serves a whole
    // table of cases.
    write_file(s / "t.tar.gz", gzip(make_tar(items)));
    return ArchiveExtractor::extract(s / "t.tar.gz", s / dest);
}

// Tar messages quote the destination with its links resolved, which can differ from the scratch
// path when the temporary directory is reached through a link. The directory must exist or
// fs::canonical throws, so this is called after the extraction or after making it.
std::string canonical_dest(const Scratch& s, const std::string& dest = "d") {
    return fs::canonical(s / dest).string();
}

TEST(TarExtractTest, SystemTarTreeRoundTrips) {
    Scratch s;
    const fs::path src = s / "src";
    // 120 characters in one part, and 154 for the file inside, exceed the header's 100-byte name
    // field, so tar must use its long-name forms.
    const std::string long_dir(120, 'l');
    fs::create_directories(src / "app/bin");
    fs::create_directories(src / "app" / long_dir);
    write_file(src / "app/bin/run", "#!/bin/sh\necho hi\n");
    ::chmod((src / "app/bin/run").c_str(), 0750);
    write_file(src / "app" / long_dir / (std::string(150, 'n') + ".txt"), sample_text(300000, 2));
    write_file(src / "app/ro.txt", "read only");
    ::chmod((src / "app/ro.txt").c_str(), 0444);
    fs::create_symlink("bin/run", src / "app/run-link");
    // A second name for the same file: the mode and time set on bin/run hold for "hard" as well.
    fs::create_hard_link(src / "app/bin/run", src / "app/hard");
    fs::create_symlink(std::string(130, 'x') + "/target", src / "app/long-link");
    ::chmod((src / "app/bin").c_str(), 0700);
    // Times are set last because writing the files would change them again. The -h sets the time
    // of the links themselves and not of what they point to.
    ASSERT_EQ(run("touch -h -d @1600000000 " + quote(src / "app/run-link") + " " +
                  quote(src / "app/long-link") + " && touch -d @1500000000 " +
                  quote(src / "app/bin/run") + " " + quote(src / "app/ro.txt")),
              0);
    // The two formats carry long names and link targets differently: gnu in extra 'L' and 'K'
    // entries, pax in extended header records.
    for (const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run("tar -C " + quote(src) + " --format=" + format + " -czf " +
                      quote(s / "t.tar.gz") + " app"),
                  0);
        const fs::path d = s / (std::string("d-") + format);
        ASSERT_EQ(failure(ArchiveExtractor::extract(s / "t.tar.gz", d)), "success");
        EXPECT_EQ(tree(d), tree(src));
        EXPECT_EQ(read_file(d / "app" / long_dir / (std::string(150, 'n') + ".txt")),
                  sample_text(300000, 2));
        EXPECT_EQ(mode_of(d / "app/bin/run"), 0750);
        EXPECT_EQ(mode_of(d / "app/ro.txt"), 0444);
        EXPECT_EQ(mode_of(d / "app/bin"), 0700);
        EXPECT_EQ(mtime_of(d / "app/bin/run"), 1500000000);
        EXPECT_EQ(mtime_of(d / "app/run-link"), 1600000000);
        EXPECT_EQ(fs::read_symlink(d / "app/run-link"), "bin/run");
        EXPECT_EQ(fs::read_symlink(d / "app/long-link"), std::string(130, 'x') + "/target");
        // Both names must lead to the same file; a copy with equal content would not do.
        EXPECT_TRUE(fs::equivalent(d / "app/hard", d / "app/bin/run"));
    }
}

TEST(TarExtractTest, UstarPrefixJoinsTheName) {
    Scratch s;
    const fs::path dir = s / "src" / std::string(90, 'p');
    fs::create_directories(dir);
    // The stored path "./" + 90 + "/" + 54 characters is 147 long, over the 100 of the name field,
    // so ustar puts the directory part into the prefix field. The reader must join the two with a
    // slash.
    write_file(dir / (std::string(50, 'f') + ".txt"), "prefixed");
    ASSERT_EQ(
        run("tar -C " + quote(s / "src") + " --format=ustar -czf " + quote(s / "t.tgz") + " ."), 0);
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "t.tgz", s / "d")), "success");
    EXPECT_EQ(read_file(s / "d" / std::string(90, 'p') / (std::string(50, 'f') + ".txt")),
              "prefixed");
}

TEST(TarExtractTest, SparseFilesAreExtended) {
    Scratch s;
    fs::create_directories(s / "src");
    const fs::path f = s / "src/sparse";
    // A 3145728-byte file with "head" at the start and "middle" at offset 1500000. conv=notrunc
    // keeps dd from cutting the file to what it writes.
    ASSERT_EQ(run("truncate -s 3M " + quote(f) + " && printf head | dd of=" + quote(f) +
                  " conv=notrunc status=none && printf middle | dd of=" + quote(f) +
                  " bs=1 seek=1500000 conv=notrunc status=none"),
              0);
    // With -S tar stores the data areas and a map of where they belong.
    ASSERT_EQ(run("tar -C " + quote(s / "src") + " --format=gnu -S -czf " + quote(s / "t.tar.gz") +
                  " sparse"),
              0);
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "t.tar.gz", s / "d")), "success");
    // Compares the length too, so the hole after the last piece of data must come back as well.
    EXPECT_EQ(read_file(s / "d/sparse"), read_file(f));
}

TEST(TarExtractTest, PathsModesAndTimes) {
    Scratch s;
    // Under this mask 0755 would shrink to 0700 if the stored modes were not set explicitly. It is
    // put back before the first ASSERT, since an early return would leave it in force for the
    // tests that follow.
    const mode_t old = ::umask(077);
    // Names with ".." are skipped whole here, unlike in zip where only those parts are dropped.
    // "./" is the destination itself, a leading slash is removed, and "old-dir/" is a directory
    // only by its closing slash, as pre-ustar headers have no directory type.
    auto r = extract_tar(s, {
                                {.name = "../x", .data = "skipped"},
                                {.name = "a/../../y", .data = "skipped"},
                                {.name = "./", .type = '5'},
                                {.name = "/abs/y", .data = "abs"},
                                {.name = "suid", .data = "s", .mode = 04755},
                                {.name = "zero", .data = "z", .mtime = 0},
                                {.name = "ro/", .type = '5', .mode = 0555},
                                {.name = "ro/inner/file", .data = "in", .mode = 0600},
                                {.name = "old-dir/", .data = "", .mode = 0750, .ustar = false},
                                {.name = "fifo", .type = '6', .mode = 0640},
                            });
    ::umask(old);
    ASSERT_EQ(failure(r), "success");
    EXPECT_EQ(tree(s / "d"),
              (std::vector<std::string>{"abs/", "abs/y", "fifo", "old-dir/", "ro/", "ro/inner/",
                                        "ro/inner/file", "suid", "zero"}));
    // The set-uid bit of 04755 is dropped and the permission bits stay.
    EXPECT_EQ(mode_of(s / "d/suid"), 0755);
    // A stored time of 0 becomes 1.
    EXPECT_EQ(mtime_of(s / "d/zero"), 1);
    EXPECT_EQ(mtime_of(s / "d/suid"), 1700000000);
    EXPECT_EQ(mode_of(s / "d/ro"), 0755);  // the owner keeps rwx on directories
    // Could only be written because "ro", stored as 0555, kept its write bit for the owner.
    EXPECT_EQ(read_file(s / "d/ro/inner/file"), "in");
    EXPECT_EQ(mode_of(s / "d/ro/inner/file"), 0600);
    EXPECT_EQ(mode_of(s / "d/old-dir"), 0750);
    // A fifo entry is unpacked as a regular file.
    EXPECT_TRUE(fs::is_regular_file(s / "d/fifo"));
    // These are the places "../x" and "a/../../y" would reach if they were followed from "d".
    EXPECT_FALSE(fs::exists(s / "x"));
    EXPECT_FALSE(fs::exists(s / "y"));
}

TEST(TarExtractTest, ReplacesWhatExists) {
    Scratch s;
    // The entries are applied in order, and a later one replaces what has its name. "g" is first a
    // link to "f" and then a file: the link must be removed and not written through, or "f" would
    // end up with the text meant for "g".
    ASSERT_EQ(failure(extract_tar(s, {{.name = "f", .data = "old"},
                                      {.name = "l", .type = '2', .link = "f"},
                                      {.name = "f", .data = "new"},
                                      {.name = "l", .type = '2', .link = "other"},
                                      {.name = "g", .type = '2', .link = "f"},
                                      {.name = "g", .data = "not through the link"}})),
              "success");
    EXPECT_EQ(read_file(s / "d/f"), "new");
    EXPECT_EQ(fs::read_symlink(s / "d/l"), "other");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s / "d/g")));
    EXPECT_EQ(read_file(s / "d/g"), "not through the link");
}

// Symbolic links l0 -> l1 -> ... -> l<n-1> -> ".", then a file reached through l0.
std::vector<TarItem> link_chain(int n) {
    std::vector<TarItem> items;
    for (int i = 0; i < n; ++i) {
        // For n = 2 this gives l0 -> l1, l1 -> "." and then the file l0/f, which resolves to "f"
        // in the destination.
        items.push_back({.name = "l" + std::to_string(i),
                         .type = '2',
                         .link = i + 1 < n ? "l" + std::to_string(i + 1) : "."});
    }
    items.push_back({.name = "l0/f", .data = "x"});
    return items;
}

std::vector<std::string> chain_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("l" + std::to_string(i));
    // Sorted as text to match tree(), so "l10" comes before "l2".
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TarExtractTest, NothingIsWrittenOutsideTheDestination) {
    Scratch s;
    fs::create_directories(s / "outside");
    ::chmod((s / "outside").c_str(), 0700);
    // A file and a directory with known content and mode: the checks after each case show whether
    // an entry overwrote, added to or changed them.
    write_file(s / "outside/secret", "keep");
    const std::string out = (s / "outside").string();
    // A function and not a constant, because the destination can only be resolved once the
    // extraction has made it.
    const auto outside_msg = [&](const std::string& dest) {
        return "Failed to extract tar.gz archive: trying to unpack outside of destination path: " +
               canonical_dest(s, dest);
    };
    // A path through a link is judged by where the link ends. A dangling link, a loop or a chain
    // of 41 links, one more than Linux follows in a lookup, has no usable end and gets the same
    // message as a link leading out. Hard links are refused with "failed to unpack" when their
    // target is outside or missing. The symbolic links themselves are made in all cases, so they
    // appear in `left`.
    struct Case {
        const char* name;
        std::vector<TarItem> items;
        std::string text;  // after the destination's canonical form is known; "" = outside
        std::vector<std::string> left;
    } cases[] = {
        {"write through an absolute symlink",
         {{.name = "etc", .type = '2', .link = out}, {.name = "etc/secret", .data = "pwned"}},
         "",
         {"etc"}},
        {"write through a relative symlink",
         {{.name = "up", .type = '2', .link = "../outside"}, {.name = "up/new/file", .data = "x"}},
         "",
         {"up"}},
        {"symlink chain",
         {{.name = "a", .type = '2', .link = "b"},
          {.name = "b", .type = '2', .link = out},
          {.name = "a/secret", .data = "pwned"}},
         "",
         {"a", "b"}},
        {"directory entry through a symlink",
         {{.name = "dir", .type = '2', .link = out}, {.name = "dir", .type = '5', .mode = 0777}},
         "failed to unpack `{d}/dir`",
         {"dir"}},
        {"hard link to an absolute path",
         {{.name = "h", .type = '1', .link = out + "/secret"}},
         "failed to unpack `{d}/h`",
         {}},
        {"hard link out with dot-dots",
         {{.name = "h", .type = '1', .link = "../outside/secret"}},
         "failed to unpack `{d}/h`",
         {}},
        {"hard link through a symlink",
         {{.name = "s", .type = '2', .link = out}, {.name = "h", .type = '1', .link = "s/secret"}},
         "failed to unpack `{d}/h`",
         {"s"}},
        {"hard link to a missing file",
         {{.name = "h", .type = '1', .link = "nothing"}},
         "failed to unpack `{d}/h`",
         {}},
        {"hard link to a symlink leading out",
         {{.name = "s", .type = '2', .link = out + "/secret"},
          {.name = "h", .type = '1', .link = "s"}},
         "failed to unpack `{d}/h`",
         {"s"}},
        {"dot-dots in a link climb out",
         {{.name = "sub/up", .type = '2', .link = "../.."}, {.name = "sub/up/x", .data = "x"}},
         "",
         {"sub/", "sub/up"}},
        {"dangling symlink",
         {{.name = "l", .type = '2', .link = "missing"}, {.name = "l/x", .data = "x"}},
         "",
         {"l"}},
        {"symlink loop",
         {{.name = "a", .type = '2', .link = "b"},
          {.name = "b", .type = '2', .link = "a"},
          {.name = "a/x", .data = "x"}},
         "",
         {"a", "b"}},
        {"more links in a row than a lookup follows", link_chain(41), "", chain_names(41)},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new destination per case, so links from one cannot affect the next.
        const std::string dest = "d" + std::to_string(n++);
        auto r = extract_tar(s, c.items, dest);
        std::string expected =
            c.text.empty() ? outside_msg(dest) : "Failed to extract tar.gz archive: " + c.text;
        // Only the "failed to unpack" texts hold the {d} mark; the "outside" text already has the
        // resolved path.
        if (auto at = expected.find("{d}"); at != std::string::npos) {
            expected.replace(at, 3, canonical_dest(s, dest));
        }
        ASSERT_FALSE(r);
        // The error's path is the destination as the caller gave it, while the text quotes the
        // resolved form.
        EXPECT_EQ(r.error().path(), s / dest);
        EXPECT_EQ(r.error().text(), expected);
        EXPECT_EQ(tree(s / dest), c.left);
        EXPECT_EQ(tree(s / "outside"), std::vector<std::string>{"secret"});
        EXPECT_EQ(read_file(s / "outside/secret"), "keep");
        // A directory entry with mode 0777 aimed through a link must not change this mode.
        EXPECT_EQ(mode_of(s / "outside"), 0700);
    }
}

TEST(TarExtractTest, HardLinkInsideIsMade) {
    Scratch s;
    ASSERT_EQ(failure(extract_tar(s, {{.name = "dir/f", .data = "content"},
                                      {.name = "h", .type = '1', .link = "dir/f"}})),
              "success");
    EXPECT_TRUE(fs::equivalent(s / "d/h", s / "d/dir/f"));
    // Two names for one file: "dir/f" and "h".
    EXPECT_EQ(fs::hard_link_count(s / "d/dir/f"), 2u);
}

TEST(TarExtractTest, LinksThatStayInsideAreFollowed) {
    Scratch s;
    // Made beforehand, since the absolute link below needs the resolved path before the archive is
    // written.
    fs::create_directories(s / "d");
    const std::string dest = canonical_dest(s);
    // "sub/up", "abs" and "chain" all end at "real", so the files named through them land there:
    // chain/new/c becomes real/new/c, with "new" created on the way. l0 -> l1 -> "." leads back to
    // the destination, so l0/l0/l0/e is simply "e".
    ASSERT_EQ(failure(extract_tar(s, {{.name = "real/", .type = '5', .mode = 0750},
                                      {.name = "sub/up", .type = '2', .link = "../real"},
                                      {.name = "sub/up/a", .data = "1"},
                                      {.name = "abs", .type = '2', .link = dest + "/real"},
                                      {.name = "abs/b", .data = "2"},
                                      {.name = "chain", .type = '2', .link = "sub/up/"},
                                      {.name = "chain/new/c", .data = "3"},
                                      {.name = "h", .type = '1', .link = "chain/new/c"},
                                      {.name = "hs", .type = '1', .link = "sub/up"},
                                      {.name = "l0", .type = '2', .link = "l1"},
                                      {.name = "l1", .type = '2', .link = "."},
                                      {.name = "l0/l0/l0/e", .data = "4"}})),
              "success");
    // tree() does not enter links, so a file reached through several names is listed once, at its
    // real place.
    EXPECT_EQ(tree(s / "d"), (std::vector<std::string>{"abs", "chain", "e", "h", "hs", "l0", "l1",
                                                       "real/", "real/a", "real/b", "real/new/",
                                                       "real/new/c", "sub/", "sub/up"}));
    EXPECT_EQ(read_file(s / "d/real/a"), "1");
    EXPECT_EQ(read_file(s / "d/real/b"), "2");
    EXPECT_EQ(read_file(s / "d/e"), "4");
    EXPECT_TRUE(fs::equivalent(s / "d/h", s / "d/real/new/c"));
    EXPECT_EQ(fs::read_symlink(s / "d/hs"), "../real");  // the link itself got a second name
    // Writing through the links leaves the mode of the directory as its own entry set it.
    EXPECT_EQ(mode_of(s / "d/real"), 0750);
}

TEST(TarExtractTest, WhatIsInTheWayFails) {
    Scratch s;
    // What fails depends on the depth: for f/g the parent "f" exists and the entry itself fails,
    // while for f/x/g the missing directory f/x has to be made first and is the one named. A
    // directory entry "f/" is reported without its slash.
    struct Case {
        const char* name;
        std::vector<TarItem> items;
        std::string description;
        std::vector<std::string> left;
    } cases[] = {
        {"parent is a file",
         {{.name = "f", .data = "x"}, {.name = "f/g", .data = "y"}},
         "failed to unpack `{d}/f/g`",
         {"f"}},
        {"ancestor is a file",
         {{.name = "f", .data = "x"}, {.name = "f/x/g", .data = "y"}},
         "failed to create `{d}/f/x`",
         {"f"}},
        {"parent is a link to a file",
         {{.name = "f", .data = "x"}, {.name = "l", .type = '2', .link = "f"}, {.name = "l/g"}},
         "failed to unpack `{d}/l/g`",
         {"f", "l"}},
        {"file over a directory",
         {{.name = "a/", .type = '5'}, {.name = "a", .data = "x"}},
         "failed to unpack `{d}/a`",
         {"a/"}},
        {"directory over a file",
         {{.name = "f", .data = "x"}, {.name = "f/", .type = '5'}},
         "failed to unpack `{d}/f`",
         {"f"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // extract_tar unpacks into "d" each time, so what the case before left must go.
        fs::remove_all(s / "d");
        auto r = extract_tar(s, c.items);
        ASSERT_FALSE(r);
        std::string expected = "Failed to extract tar.gz archive: " + c.description;
        // Every description in this table holds {d}; one without it would make replace() throw.
        expected.replace(expected.find("{d}"), 3, canonical_dest(s));
        EXPECT_EQ(r.error().text(), expected);
        EXPECT_EQ(tree(s / "d"), c.left);
    }
}

TEST(TarExtractTest, DamagedStreamsFail) {
    Scratch s;
    std::string tar =
        make_tar({{.name = "a", .data = "aaaa"}, {.name = "b", .data = sample_text(5000)}});
    std::string bad_sum = tar;
    // The first entry takes a header block and one data block, so the second header starts at
    // 1024. Changing its name byte makes the stored checksum wrong, while "a" is already unpacked.
    bad_sum[512 + 512] ^= 1;  // the second header's first name byte
    // "truncated data" keeps three blocks and 100 bytes, so "b" has its header but only 100 of its
    // 5000 bytes; the partly written file stays. The gzip cut at 60 bytes fails before any entry
    // is made. A symbolic link without a target is refused and leaves nothing.
    struct Case {
        const char* name;
        std::string gz;
        std::string description;
        std::vector<std::string> left;
    } cases[] = {
        {"not gzip", tar, "failed to iterate over archive", {}},
        {"header checksum", gzip(bad_sum), "failed to iterate over archive", {"a"}},
        {"truncated gzip", gzip(tar).substr(0, 60), "failed to iterate over archive", {}},
        {"truncated data",
         gzip(tar.substr(0, 512 * 3 + 100)),
         "failed to unpack `{d}/b`",
         {"a", "b"}},
        {"empty link",
         gzip(make_tar({{.name = "l", .type = '2'}})),
         "failed to unpack `{d}/l`",
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s / "t.tgz", c.gz);
        fs::remove_all(s / "d");
        auto r = ArchiveExtractor::extract(s / "t.tgz", s / "d");
        ASSERT_FALSE(r);
        std::string expected = "Failed to extract tar.gz archive: " + c.description;
        // Errors in walking the archive name no entry, so their text has no {d} to replace.
        if (auto at = expected.find("{d}"); at != std::string::npos) {
            expected.replace(at, 3, canonical_dest(s));
        }
        EXPECT_EQ(r.error().text(), expected);
        EXPECT_EQ(tree(s / "d"), c.left);
    }
}

TEST(TarExtractTest, EmptyAndConcatenatedStreams) {
    Scratch s;
    // A gzip stream with no content at all counts as an archive without entries, even though the
    // closing zero blocks are absent.
    write_file(s / "e.tgz", gzip(""));
    EXPECT_EQ(failure(ArchiveExtractor::extract(s / "e.tgz", s / "e")), "success");
    // Two gzip members, as `cat a.gz b.gz` makes; the tar end comes in the second.
    const std::string tar = make_tar({{.name = "a", .data = "1"}, {.name = "b", .data = "2"}});
    // Byte 1024 is where the second entry begins, so "b" is found only if reading goes on after
    // the first gzip member ends.
    write_file(s / "c.tgz", gzip(tar.substr(0, 1024)) + gzip(tar.substr(1024)));
    ASSERT_EQ(failure(ArchiveExtractor::extract(s / "c.tgz", s / "c")), "success");
    EXPECT_EQ(read_file(s / "c/b"), "2");
}

}  // namespace
}  // namespace kelvane::utils

namespace kelvane::utils {
namespace {

// A child whose files may not grow past `limit` bytes (a disk that fills up) runs `fn`.
std::string in_child_with_file_limit(std::size_t limit, const std::function<Result<void>()>& fn) {
    // The result becomes text inside the child and comes back as such; the files written there
    // stay on disk for the caller to check.
    return test::run_limited({.file_size = limit}, [&] { return failure(fn()); });
}

TEST(ArchiveExtractTest, FullDiskStopsAndKeepsWhatWasWritten) {
    Scratch s;
    // 300000 bytes is well over the limit of 65536, while the small entries around it fit.
    const std::string big = sample_text(300000);
    write_file(s / "a.zip", make_zip({{.name = "first", .data = "1"},
                                      {.name = "big", .data = big, .method = 8},
                                      {.name = "never", .data = "3"}}));
    // EFBIG (27) stands in for a disk without room: the write fails in the middle of "big".
    EXPECT_EQ(in_child_with_file_limit(
                  64 * 1024, [&] { return ArchiveExtractor::extract(s / "a.zip", s / "z"); }),
              "File system error at '" + (s / "z/big").string() +
                  "': Failed to extract file: File too large (os error 27)");
    // "big" stays although it is incomplete, and "never" is missing because extraction stops at
    // the first failure.
    EXPECT_EQ(tree(s / "z"), (std::vector<std::string>{"big", "first"}));

    write_file(s / "a.tgz", gzip(make_tar({{.name = "first", .data = "1"},
                                           {.name = "big", .data = big},
                                           {.name = "never", .data = "3"}})));
    // The expected text calls canonical_dest, and EXPECT_EQ may evaluate its two sides in either
    // order, so the directory must exist before the extraction.
    fs::create_directories(s / "t");
    EXPECT_EQ(in_child_with_file_limit(
                  64 * 1024, [&] { return ArchiveExtractor::extract(s / "a.tgz", s / "t"); }),
              "File system error at '" + (s / "t").string() +
                  "': Failed to extract tar.gz archive: failed to unpack `" +
                  canonical_dest(s, "t") + "/big`");
    EXPECT_EQ(tree(s / "t"), (std::vector<std::string>{"big", "first"}));
}

TEST(ArchiveExtractTest, NoDescriptorIsLeft) {
    Scratch s;
    auto open_fds = [] {
        // Linux lists a process's open descriptors here. The listing opens one of its own, which
        // counts in both measurements and so cancels out.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_fds();
    write_file(s / "ok.zip", make_zip({{.name = "a", .data = "x", .method = 8}}));
    // Success and failure leave the extractor by different ways, so each format is tried with
    // both: a wrong CRC for zip and a hard link pointing out of the destination for tar.
    write_file(s / "bad.zip", make_zip({{.name = "a", .data = "x", .method = 8, .crc = 7}}));
    write_file(s / "ok.tgz", gzip(make_tar({{.name = "a", .data = "x"}})));
    write_file(s / "bad.tgz", gzip(make_tar({{.name = "l", .type = '1', .link = "/etc/passwd"}})));
    EXPECT_EQ(failure(ArchiveExtractor::extract(s / "ok.zip", s / "1")), "success");
    EXPECT_NE(failure(ArchiveExtractor::extract(s / "bad.zip", s / "2")), "success");
    EXPECT_EQ(failure(ArchiveExtractor::extract(s / "ok.tgz", s / "3")), "success");
    EXPECT_NE(failure(ArchiveExtractor::extract(s / "bad.tgz", s / "4")), "success");
    // The results above are held as strings, so any extra descriptor must come from the extraction
    // itself.
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace kelvane::utils
