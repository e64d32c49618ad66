// TempDir: a fresh directory for one test, removed with everything in it when the object dies.
//
//   kelvane::test::TempDir dir;
//   auto file = dir.path() / "instance.json";
//
// Made by mkdtemp under $TMPDIR (or /tmp when unset or empty); a failure to make it aborts the
// test program, since no test can run without it. Move-only.
#pragma once

#include <filesystem>

namespace kelvane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    void remove();
    std::filesystem::path path_;
};

}  // namespace kelvane::test
