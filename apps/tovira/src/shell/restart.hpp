// Restarting the application in place: what an installed update and the switch to the system
// service end with. The executable's path is captured at start-up (an update replaces the file
// under that path, and /proc/self/exe would then name the deleted old one). Before the exec:
// every descriptor above standard error is marked close-on-exec (the API's listening socket
// among them, so the new process finds its port free) and the streams are flushed. The caller
// releases the single-instance name first, so the new process becomes the primary instance.
#pragma once

#include "shell/result.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace tovira::shell {

// The running executable's path; call once at start.
Result<std::filesystem::path> current_executable();

// Replaces the process with a fresh start of `executable` (no arguments). Returns only on
// failure, with the system's text.
std::string exec_fresh(const std::filesystem::path& executable);

}  // namespace tovira::shell
