// Tar archives made so that a small input asks for unbounded work. Each is unpacked in a forked
// child under a memory and a CPU-time limit, so that what it may cost is shown to stay
// proportional to the input, with a clear error where the entry is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <new>
#include <stdexcept>

#include "archive_fixtures.hpp"
#include "support/limited_child.hpp"
#include "utils/archive.hpp"
#include "utils/tar_unpacker.hpp"

// Cases below name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvane::utils {
namespace {

using namespace archive_test;

constexpr std::size_t kMiB = 1 << 20;

std::string failure(const Result<void>& r) { return r ? "success" : r.error().message(); }

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `piece` (tar entries without the archive's end) `times` over, then the end, as concatenated
// gzip members: a stream of hundreds of megabytes from one small compressed piece.
std::string repeated_gzip(const std::string& piece, int times) {
    const std::string member = gzip(piece);
    std::string out;
    for (int i = 0; i < times; ++i) out += member;
    return out + gzip(std::string(1024, '\0'));
}

TEST(TarHostileTest, WorkStaysProportionalToTheInput) {
    Scratch s;
    const test::ChildLimits limits{.headroom = 16 * kMiB, .cpu_seconds = 10};
    const std::string many_parts = repeat("a/", 300000) + "f";
    const std::string deep = repeat("a/", 1999) + "f";
    struct Case {
        const char* name;
        std::string gz;
        std::string text;  // "{d}" stands for the canonical destination
    } cases[] = {
        // Every missing ancestor's whole path was kept: gigabytes.
        {"300,000 parts in one path", gzip(make_tar({{.name = many_parts, .data = "x"}})),
         "failed to unpack `{d}/" + many_parts.substr(0, 255) +
             "...`: path longer than 4095 bytes"},
        {"a part longer than NAME_MAX",
         gzip(make_tar({{.name = "ok/" + std::string(256, 'n'), .data = "x"}})),
         "failed to unpack `{d}/ok/" + std::string(256, 'n') +
             "`: path component longer than 255 bytes"},
        // A realpath per ancestor made this cubic in the depth: minutes.
        {"2,000 levels in 4,000 bytes", gzip(make_tar({{.name = deep, .data = "deep"}})), ""},
        // Directory entries were all kept to the end, each with its path twice: a list that grows
        // with the number of entries.
        {"120,000 copies of one directory",
         repeated_gzip(make_tar(std::vector<TarItem>(10000, {.name = "dup/", .type = '5'}),
                                /*end=*/false),
                       12),
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = s / (std::to_string(n) + ".tar.gz");
        const fs::path dest = s / ("d" + std::to_string(n++));
        write_file(archive, c.gz);
        fs::create_directories(dest);
        std::string expected = "success";
        if (!c.text.empty()) {
            expected = "File system error at '" + dest.string() +
                       "': Failed to extract tar.gz archive: " + c.text;
            expected.replace(expected.find("{d}"), 3, fs::canonical(dest).string());
        }
        const auto extract = [&] { return failure(ArchiveExtractor::extract(archive, dest)); };
        EXPECT_EQ(test::run_limited(limits, extract), expected);
    }
    EXPECT_EQ(read_file(s / "d2" / deep), "deep");
    // rm walks the deep tree by descriptors; the scratch directory's own clean-up goes by paths.
    EXPECT_EQ(run("rm -rf " + quote(s / "d2")), 0);
    EXPECT_TRUE(fs::is_directory(s / "d3/dup"));
    EXPECT_TRUE(fs::is_empty(s / "d0"));
    EXPECT_TRUE(fs::is_empty(s / "d1"));
}

TEST(TarHostileTest, DirectoriesKeepTheirOwnersRwx) {
    Scratch s;
    struct Case {
        std::uint32_t recorded;
        mode_t applied;
    } cases[] = {{0000, 0700}, {0555, 0755}, {0070, 0770}, {0750, 0750}, {01777, 0777}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        const fs::path dest = s / ("d" + std::to_string(c.recorded));
        write_file(s / "t.tgz", gzip(make_tar({{.name = "dir/", .type = '5', .mode = c.recorded},
                                               {.name = "dir/f", .data = "in"},
                                               {.name = "old/", .mode = c.recorded, .ustar = false},
                                               {.name = "old/g", .data = "in"}})));
        ASSERT_EQ(failure(ArchiveExtractor::extract(s / "t.tgz", dest)), "success");
        for (const char* dir : {"dir", "old"}) {
            struct stat st {};
            ASSERT_EQ(::lstat((dest / dir).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.applied) << dir;
        }
        EXPECT_EQ(read_file(dest / "dir/f"), "in");
        EXPECT_EQ(read_file(dest / "old/g"), "in");
    }
}

// A stream whose reads fail the way an allocation deep inside a decoder would.
class ThrowingDecoder : public Decoder {
public:
    explicit ThrowingDecoder(std::function<void()> raise) : raise_(std::move(raise)) {}
    ReadResult<std::size_t> read(std::span<std::uint8_t>) override {
        raise_();
        return 0;
    }

private:
    std::function<void()> raise_;
};

TEST(TarHostileTest, AllocationFailureIsAnError) {
    Scratch s;
    struct Case {
        const char* name;
        std::function<void()> raise;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"length_error", [] { throw std::length_error("basic_string::_M_create"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingDecoder stream(c.raise);
        auto r = unpack_tar(stream, s / "d");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "out of memory");
    }
}

// Takes every 64 KiB block the heap can still give, then returns two: small allocations (an
// error report) still succeed, a buffer of 256 KiB no longer does. Undone by release().
class HeapHog {
public:
    HeapHog() {
        try {
            while (true) {
                auto* block = static_cast<Block*>(::operator new(64 * 1024));
                block->next = top_;
                top_ = block;
            }
        } catch (const std::bad_alloc&) {
        }
        for (int i = 0; i < 2; ++i) pop();
    }
    ~HeapHog() {
        while (top_) pop();
    }
    HeapHog(const HeapHog&) = delete;
    HeapHog& operator=(const HeapHog&) = delete;

private:
    struct Block {
        Block* next;
    };
    void pop() {
        if (!top_) return;
        Block* next = top_->next;
        ::operator delete(top_);
        top_ = next;
    }
    Block* top_ = nullptr;
};

TEST(TarHostileTest, ExtractReportsExhaustedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the process on a failed allocation instead of throwing "
                    "std::bad_alloc";
#endif
    Scratch s;
    write_file(s / "a.tgz", gzip(make_tar({{.name = "f", .data = sample_text(1000)}})));
    write_file(s / "a.zip", make_zip({{.name = "f", .data = sample_text(1000), .method = 8}}));
    struct Case {
        fs::path archive;
        fs::path dest;
        std::string text;
    } cases[] = {
        {s / "a.tgz", s / "t",
         "File system error at '" + (s / "t").string() +
             "': Failed to extract tar.gz archive: out of memory"},
        {s / "a.zip", s / "z",
         "File system error at '" + (s / "a.zip").string() +
             "': Failed to read zip archive: out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const auto extract = [&] {
            const HeapHog hog;
            return failure(ArchiveExtractor::extract(c.archive, c.dest));
        };
        EXPECT_EQ(test::run_limited({.headroom = 4 * kMiB}, extract), c.text);
    }
}

}  // namespace
}  // namespace kelvane::utils
