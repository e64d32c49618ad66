// Where the application's bundled files are: the directory of the running executable joined
// with "../lib/tovira". In the installed layout that is {prefix}/lib/tovira beside
// {prefix}/bin/tovira; the build tree has the same shape (see apps/tovira/CMakeLists.txt).
//
//   KV_TRY(std::filesystem::path dir, resource_dir());
//
// The ".." is kept as it is: the path is only ever opened, never compared. The error is the
// system's text for why /proc/self/exe could not be read. Thread-safe.
#pragma once

#include "shell/result.hpp"

#include <filesystem>
#include <string>

namespace tovira {

shell::Result<std::filesystem::path> resource_dir();

}  // namespace tovira
