// Shared set-up of the archive fuzz targets: each input is extracted into a fresh directory that
// sits beside a decoy directory; afterwards nothing may have appeared next to the destination or
// inside the decoy. File sizes are capped (RLIMIT_FSIZE, SIGXFSZ ignored) so that a small input
// declaring a huge entry cannot fill the disk; such writes fail like a full disk would.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "utils/archive.hpp"

namespace archive_fuzz {

namespace fs = std::filesystem;

inline void limit_file_size() {
    static const bool done = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 << 20, 64 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return true;
    }();
    (void)done;
}

inline std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

inline void remove_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root, ec);
}

// Writes `bytes` as <root>/<archive_name>, extracts it into <root>/dest and checks containment.
inline void extract_and_check(const std::string& bytes, const char* archive_name) {
    limit_file_size();
    std::string templ = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    const fs::path root = templ;
    fs::create_directory(root / "decoy");
    { std::ofstream(root / "decoy" / "keep") << "keep"; }
    const fs::path archive = root / archive_name;
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto result = kelvane::utils::ArchiveExtractor::extract(archive, root / "dest");
    (void)result;
    const std::set<std::string> expected = {"decoy", "dest", archive_name};
    if (listing(root) != expected || listing(root / "decoy") != std::set<std::string>{"keep"}) {
        std::fprintf(stderr, "archive wrote outside its destination (kept in %s)\n", root.c_str());
        std::abort();
    }
    remove_tree(root);
}

}  // namespace archive_fuzz
