// The whole content of a file as bytes, for assertions on files the code under test wrote.
// A missing file reads as "".
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelvane::test {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kelvane::test
