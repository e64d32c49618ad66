// Test material for the updater: minisign key pairs and signatures made at test time by the
// `minisign` tool (no key is committed), and installed trees and tar.gz packages made with `tar`.
//
//   test::SigningKey key(dir.path() / "key");
//   std::string sig = key.sign(package);                  // the .minisig file's text
//   test::make_tree(dir.path() / "tree", "old");          // bin/tovira, lib/..., the marker
#pragma once

#include "updater/package.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tovira::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// A key pair without a password in its own directory.
class SigningKey {
public:
    explicit SigningKey(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        run("minisign -G -W -p " + pub().string() + " -s " + sec().string());
    }
    fs::path pub() const { return dir_ / "key.pub"; }
    fs::path sec() const { return dir_ / "key.sec"; }

    // Base64 of the public-key file: the form the configuration holds.
    std::string configured() const {
        std::string file = read_text(pub());
        std::string out(sodium_base64_encoded_len(file.size(), sodium_base64_VARIANT_ORIGINAL), 0);
        sodium_bin2base64(out.data(), out.size(),
                          reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);  // the terminating NUL
        return out;
    }

    // The signature file's text for `file`: prehashed ("ED"), or legacy ("Ed"), with the tool's
    // own trusted comment ("timestamp:...\tfile:...") or `trusted` (no single quote in it).
    std::string sign(const fs::path& file, bool legacy = false,
                     const std::string& trusted = {}) const {
        fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
        run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + sec().string() + " -m " +
            file.string() + " -x " + sig.string() +
            (trusted.empty() ? std::string() : " -t '" + trusted + "'"));
        return read_text(sig);
    }

    // As the release tooling signs a package: its version in the trusted comment.
    std::string sign_release(const fs::path& file, const std::string& version) const {
        return sign(file, false, "version:" + version + "\tfile:" + file.filename().string());
    }

private:
    fs::path dir_;
};

// An installed tree: bin/tovira (executable) holding `version`, lib/tovira/data, and the marker.
inline void make_tree(const fs::path& tree, const std::string& version, bool marker = true) {
    write_text(tree / "bin" / "tovira", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(tree / "bin" / "tovira", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
    write_text(tree / "lib" / "tovira" / ("data-" + version), version);
    if (marker) write_text(tree / updater::kTreeMarker, "ours\n");
}

// Every file under `root` with its content, by relative path.
inline std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
        }
    }
    return files;
}

// A tar.gz of the tree at `tree`, as a release would ship it.
inline void pack(const fs::path& tree, const fs::path& archive) {
    run("tar -C " + tree.string() + " -czf " + archive.string() + " .");
}

// The names in `dir`, to see that nothing was left beside the tree.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tovira::test
