// KelvaneProcess: the built `kelvane` executable run as a process of the test, in an environment
// of its own under a test directory.
//
//   test::TempDir tmp;
//   test::KelvaneProcess kelvane(tmp.path(), {"--manifest", "services.json"});
//   ASSERT_TRUE(kelvane.started()) << kelvane.stderr_text();
//   http_get(kelvane.port(), "/api/services");            // 127.0.0.1, the port it bound
//   kelvane.send_signal(SIGTERM);
//   auto status = kelvane.wait_exit(std::chrono::seconds(30));
//   EXPECT_EQ(status, utils::ExitStatus(utils::Exited{0})) << kelvane.stderr_text();
//
// The process runs `kelvane run --api-enabled --api-port 0` plus the extra arguments, with this
// program's environment but HOME=<root>, XDG_DATA_HOME=<root>/data and
// XDG_CACHE_HOME=<root>/cache (so its data directory is <root>/data/kelvane and its cache
// <root>/cache/kelvane), its working directory <root> (relative paths in the arguments resolve
// there), stdin /dev/null, stdout and stderr in files of their own under <root>
// ("kelvane-<n>.stdout" and "kelvane-<n>.stderr", <n> counting the processes of this test
// program), and a process group of its own.
//
// The constructor waits, at most `start_timeout`, for the API server's start line ("Starting
// Kelvane API server on 127.0.0.1:<port> ...") and reads the port from it; `started()` says
// whether it came. A process that ends first is reaped then, and `wait_exit` returns its status.
// The start line is printed once the orchestrator has started, before --manifest is loaded. It
// is an INFO line: with "--log-level warn" or "error" among the extra arguments it never comes.
//
// The destructor ends a process still running: SIGTERM and up to 20 s for its orderly stop
// (which stops the services it runs), then SIGKILL to its process group; it always reaps it.
//
// run_kelvane runs the executable to its end with the same environment and any arguments (for
// --help, usage errors and refused starts), killing it when it outlives `timeout`.
//
// Waits on the process go through its pidfd (poll, then waitid), so no other child of the test
// is reaped. Waits on its output poll the stderr file every few milliseconds, bounded. Not
// thread-safe: one test thread uses an object. Move-only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "utils/process.hpp"

namespace kelvane::test {

// Where the built executable is.
std::filesystem::path kelvane_binary();

// The directories a kelvane started under `root` uses.
std::filesystem::path kelvane_data_dir(const std::filesystem::path& root);
std::filesystem::path kelvane_cache_dir(const std::filesystem::path& root);

struct KelvaneRun {
    // None when it had to be killed after the time-out.
    std::optional<utils::ExitStatus> status;
    std::string out;
    std::string err;
};

// Runs `kelvane <args>` under `root` as described above and waits for its end.
KelvaneRun run_kelvane(const std::filesystem::path& root, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

class KelvaneProcess {
public:
    explicit KelvaneProcess(std::filesystem::path root, std::vector<std::string> extra_args = {},
                            std::chrono::milliseconds start_timeout = std::chrono::seconds(60));
    ~KelvaneProcess();
    KelvaneProcess(KelvaneProcess&& other) noexcept = default;
    KelvaneProcess& operator=(KelvaneProcess&&) = delete;
    KelvaneProcess(const KelvaneProcess&) = delete;
    KelvaneProcess& operator=(const KelvaneProcess&) = delete;

    bool started() const { return port_ != 0; }
    // The API's port; 0 when the start line never came.
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return kelvane_data_dir(root_); }
    std::filesystem::path cache_dir() const { return kelvane_cache_dir(root_); }

    // Everything it has written to stderr so far.
    std::string stderr_text() const;
    // Waits at most `timeout` for `text` to appear in its stderr.
    bool wait_for_stderr(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Sends `sig` to the process (not its group); false once it has been reaped.
    bool send_signal(int sig);
    // Its exit status once it has ended (reaping it), or none after `timeout`.
    std::optional<utils::ExitStatus> wait_exit(std::chrono::milliseconds timeout);

private:
    std::filesystem::path root_;
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    base::UniqueFd pidfd_;
    std::optional<utils::ExitStatus> status_;
    std::uint16_t port_ = 0;
};

}  // namespace kelvane::test
