/*
 * Ties a directory's life to an object: the constructor makes it, and the destructor and move
 * assignment share one removal routine, for which an empty path means nothing is owned.
 */
#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace kelvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/kelvane-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "TempDir: mkdtemp(%s) failed: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    // Without this check a self-move would delete the directory.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken permissions away from a directory; give them back so that
    // remove_all can descend.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // is_directory follows links; the symlink test keeps the permission change off a link's
        // target, which may lie outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    ec.clear();
    fs::remove_all(path_, ec);
    path_.clear();
}

}  // namespace kelvane::test
