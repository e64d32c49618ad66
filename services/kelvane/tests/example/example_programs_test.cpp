// The programs and archives of the example that `make run` starts: the greeter answers what the
// run announces and what its health check asks, the archives hold what the example manifest
// names, and the archive server hands them out, on the port asked for while it is free, and stops
// cleanly on SIGTERM and SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"
#include "utils/archive.hpp"
#include "utils/process.hpp"
#include "utils/spawn_helpers.hpp"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both directories are fixed at compile time by the build: one holds the built programs and
// archives, the other the source files that the archive contents are compared with.
const fs::path kBuilt = KELVANE_EXAMPLE_DIR;
const fs::path kSource = KELVANE_EXAMPLE_SRC_DIR;

// One of the example's programs, started with its stdout and stderr on pipes; killed with its
// group if the test ends before it does.
struct Program {
    // start() fills the three fields by position, so their order here matters.
    utils::ChildProcess child;
    base::UniqueFd out;
    base::UniqueFd err;

    // Throws instead of using ASSERT_*, which only works in functions returning void; gtest
    // reports the exception as a failure of the running test.
    static Program start(const fs::path& program, std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
        auto out = utils::make_pipe();
        auto err = utils::make_pipe();
        if (!out || !err) throw std::runtime_error("no pipe for the program's output");
        utils::SpawnOptions o(utils::OnAbandon::KillGroup);
        o.program = program;
        o.args = std::move(args);
        o.env_mode = utils::EnvMode::Exactly;  // no PORT or GREETING of ours leaks in
        o.env = std::move(env);
        // get() only lends the descriptors, so both pipes have to stay open until spawn() has
        // returned.
        o.stdout_fd = utils::ChildFd::from(out->write.get());
        o.stderr_fd = utils::ChildFd::from(err->write.get());
        auto child = utils::spawn(o);
        if (!child) throw std::runtime_error(child.error().message());
        // Only the read ends move into the Program. The write ends stay with the local pipes and
        // go out of scope here; one kept open in the test would stop read_all() from ever reaching
        // end of file.
        return Program{std::move(*child), std::move(out->read), std::move(err->read)};
    }

    // The first line of stdout, or "" when none came within the bound.
    std::string first_line() {
        std::string line;
        pollfd p{out.get(), POLLIN, 0};
        char c;
        // Reads one byte at a time so that nothing after the newline is consumed. The ten seconds
        // apply to each wait for a byte, not to the whole line, and end of file ends the loop with
        // whatever has arrived.
        while (::poll(&p, 1, 10'000) == 1 && ::read(out.get(), &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        return line;
    }

    // The exit code, or -1 (ended by a signal, or still running after ten seconds).
    int exit_code() {
        async::Runtime runtime(1, 1);
        // The child is passed as a parameter, so the coroutine frame holds the reference itself
        // and does not depend on the lambda object.
        return runtime.block_on([](utils::ChildProcess& c) -> async::awaitable<int> {
            auto exec = co_await boost::asio::this_coro::executor;
            auto status = co_await async::with_timeout(c.wait(exec), 10s);
            // Two layers can fail: the outer one when the time runs out, the inner one when the
            // wait itself reports an error. Both become -1.
            if (!status || !status->has_value()) co_return -1;
            co_return (*status)->code_or_minus_one();
        }(child));
    }
};

TEST(ExampleGreeter, AnswersTheAnnouncedPathsAndItsHealthCheck) {
    using boost::beast::http::verb;
    struct Case {
        verb method;
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::uint16_t port = free_port();
    auto greeter = Program::start(kBuilt / "greeter", {std::to_string(port)},
                                  {{"GREETING", "Hello from a test"}});
    // The announcement doubles as the ready signal: a request sent before it could find the port
    // still closed.
    ASSERT_EQ(greeter.first_line(),
              "greeter listening on http://127.0.0.1:" + std::to_string(port) + "/");
    HttpTestClient client(port);
    // The row with "?probe=1" shows that the query plays no part in choosing the answer, and the
    // POST row that a known path still refuses other methods.
    const Case cases[] = {
        {verb::get, "/", 200, "Hello from a test\n"},   {verb::get, "/health", 200, "ok\n"},
        {verb::get, "/health?probe=1", 200, "ok\n"},    {verb::get, "/other", 404, "not found\n"},
        {verb::post, "/", 405, "only GET is served\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = client.request(c.method, c.target);
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
    }
}

TEST(ExampleGreeter, TakesItsPortFromTheEnvironmentWithoutAnArgument) {
    const std::uint16_t port = free_port();
    // The environment holds PORT and nothing else, so the body below is the greeting used when
    // GREETING is unset.
    auto greeter = Program::start(kBuilt / "greeter", {}, {{"PORT", std::to_string(port)}});
    ASSERT_FALSE(greeter.first_line().empty());
    auto res = HttpTestClient(port).get("/");
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, "Hello from the Kelvane example\n");
}

TEST(ExampleGreeter, RefusesABadPortWithItsUsage) {
    // The empty row has no PORT to fall back on either, since the child gets exactly the empty
    // environment given. 0 and 65536 lie just outside the accepted range, and "80x" begins with a
    // valid number but does not end there.
    const std::vector<std::string> cases[] = {{}, {"0"}, {"65536"}, {"80x"}, {"-1"}, {"80", "81"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        auto greeter = Program::start(kBuilt / "greeter", args);
        // Waiting before reading works because the single usage line fits in the pipe's buffer, so
        // the child can exit without a reader.
        EXPECT_EQ(greeter.exit_code(), 2);
        EXPECT_EQ(read_all(greeter.err.get()),
                  "usage: greeter PORT (1-65535), or PORT in the environment\n");
    }
}

TEST(ExampleArchives, HoldWhatTheManifestNames) {
    TempDir dir;
    ASSERT_TRUE(
        utils::ArchiveExtractor::extract(kBuilt / "archives/greeter.tar.gz", dir.path() / "greeter")
            .has_value());
    const fs::path program = dir.path() / "greeter/bin/greeter";
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // All three execute bits have to survive packing and extraction: 0755 & 0111 is 0111, while
    // 0644 & 0111 is 0.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    EXPECT_EQ(read_text(program), read_text(kBuilt / "greeter"));

    ASSERT_TRUE(
        utils::ArchiveExtractor::extract(kBuilt / "archives/site.tar.gz", dir.path() / "site")
            .has_value());
    EXPECT_EQ(read_text(dir.path() / "site/index.html"), read_text(kSource / "site/index.html"));
}

// The port asked for while it is free, else another; either way the archives, until a signal.
TEST(ExampleArchiveServer, ServesTheArchivesOnTheAskedPortOrAnotherUntilASignal) {
    struct Case {
        int signal;
        bool taken;
    };
    // Two runs cover both signals and both port outcomes, without trying all four pairings.
    for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(c.signal);
        const std::uint16_t asked = free_port();
        // Lives until the end of the iteration, so the port stays occupied for as long as the
        // server runs.
        std::optional<Program> holder;
        if (c.taken) {
            holder = Program::start(kBuilt / "greeter", {std::to_string(asked)});
            // Waiting for the greeter's line makes sure the port is really taken before the server
            // asks for it.
            ASSERT_FALSE(holder->first_line().empty());
        }
        auto server = Program::start(kBuilt / "archive-server",
                                     {(kBuilt / "archives").string(), std::to_string(asked)});
        const std::string url = server.first_line();
        const std::string prefix = "http://127.0.0.1:";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix);
        // stoi stops at the first character that is not a digit, so anything after the port in the
        // URL is ignored.
        const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
        // Checks both directions: the asked port must be used when it is free, and a different one
        // when it is held.
        EXPECT_EQ(port == asked, !c.taken) << url;

        HttpTestClient client(port);
        auto archive = client.get("/site.tar.gz");
        ASSERT_TRUE(archive.has_value()) << archive.error();
        EXPECT_EQ(archive->status, 200u);
        EXPECT_EQ(archive->body, read_text(kBuilt / "archives/site.tar.gz"));
        auto missing = client.get("/nothing.tar.gz");
        ASSERT_TRUE(missing.has_value()) << missing.error();
        EXPECT_EQ(missing->status, 404u);

        ASSERT_TRUE(server.child.kill_group(c.signal).has_value());
        // Zero means that the server handled the signal and returned by itself; death by the
        // signal would show up as -1.
        EXPECT_EQ(server.exit_code(), 0);
    }
}

TEST(ExampleArchiveServer, RefusesAMissingDirectoryAndABadCommandLine) {
    TempDir dir;
    // A name inside a fresh temporary directory, so nothing can exist under it.
    const std::string none = (dir.path() / "none").string();
    auto missing = Program::start(kBuilt / "archive-server", {none});
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_EQ(read_all(missing.err.get()), "archive-server: " + none + " is not a directory\n");

    // Exit code 2 stands for a bad command line and 1 for a missing directory. The rows with a bad
    // port expect 2 although nothing here creates "d", so the arguments are judged before the
    // directory.
    const std::vector<std::string> usages[] = {{}, {"d", "0"}, {"d", "65536"}, {"d", "1", "2"}};
    for (const auto& args : usages) {
        SCOPED_TRACE(args.size());
        auto usage = Program::start(kBuilt / "archive-server", args);
        EXPECT_EQ(usage.exit_code(), 2);
        EXPECT_EQ(read_all(usage.err.get()), "usage: archive-server DIR [PORT]\n");
    }
}

}  // namespace
}  // namespace kelvane::test
