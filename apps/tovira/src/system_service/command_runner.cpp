/*
 * Starts a program, collects what it prints on both output streams and waits for it to end.
 * run_command passes the work to run_to_end, which spawns the child, runs one drain per pipe side
 * by side and only then waits for the exit status. Ordinary failures come back as text, while
 * cancellation leaves as an exception. A program that ran but exited with an error still counts as
 * a result, which describe_failure can put into words.
 */
#include "system_service/command_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace tovira {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kKeptBytes = 64 * 1024;

// Reads the pipe to its end, keeping the first kKeptBytes.
kelvane::async::awaitable<std::string> drain(asio::posix::stream_descriptor pipe) {
    std::string kept;
    std::array<char, 4096> buffer;
    while (true) {
        boost::system::error_code ec;
        const std::size_t n = co_await pipe.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // With 65,000 bytes kept, a read of 4,096 adds only 536, to reach 65,536. Reading goes on
        // after that, because a full pipe would block the child.
        if (n > 0 && kept.size() < kKeptBytes) {
            kept.append(buffer.data(), std::min(n, kKeptBytes - kept.size()));
        }
        if (ec == asio::error::eof) break;
        // Cancellation must not pass for the end of the output, or a cut-off text would be
        // returned as complete.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) break;  // a broken pipe ends the output as surely as its end does
    }
    co_return kept;
}

// The system's own text for an I/O failure ("No such file or directory"), the whole message for
// any other.
std::string error_text(const kelvane::KelvaneError& e) {
    return e.kind() == kelvane::KelvaneError::Kind::Io ? e.io_code().message() : e.message();
}

kelvane::async::awaitable<kelvane::Result<CommandOutput>> run_to_end(
    std::filesystem::path program, std::vector<std::string> args) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    KV_CO_TRY(kelvane::utils::Pipe out, kelvane::utils::make_pipe());
    KV_CO_TRY(kelvane::utils::Pipe err, kelvane::utils::make_pipe());
    // If this coroutine is left before the child has been waited for, the child's whole process
    // group is killed.
    kelvane::utils::SpawnOptions options(kelvane::utils::OnAbandon::KillGroup);
    options.program = std::move(program);
    options.args = std::move(args);
    options.stdout_fd = kelvane::utils::ChildFd::from(out.write.get());
    options.stderr_fd = kelvane::utils::ChildFd::from(err.write.get());
    KV_CO_TRY(kelvane::utils::ChildProcess child, kelvane::utils::spawn(options));
    // Only the child may hold the write ends now, so its exit ends both reads.
    out.write.reset();
    err.write.reset();

    // release() gives up the descriptor, so from here only the stream closes it.
    asio::posix::stream_descriptor out_pipe(executor, out.read.release());
    asio::posix::stream_descriptor err_pipe(executor, err.read.release());
    auto [out_text, err_text] = co_await (drain(std::move(out_pipe)) && drain(std::move(err_pipe)));
    // The wait comes after both reads have ended, so output is collected before the status is
    // asked for.
    KV_CO_TRY(kelvane::utils::ExitStatus status, co_await child.wait(executor));
    co_return CommandOutput{status, std::move(out_text), std::move(err_text)};
}

}  // namespace

kelvane::async::awaitable<shell::Result<CommandOutput>> run_command(std::filesystem::path program,
                                                                    std::vector<std::string> args) {
    auto run = co_await run_to_end(std::move(program), std::move(args));
    if (!run) co_return shell::Failure(error_text(run.error()));
    co_return std::move(*run);
}

std::string describe_failure(const CommandOutput& output, std::string_view command) {
    const std::string_view err = trim(output.err);
    if (!err.empty()) return std::string(err);
    return "`" + std::string(command) + "` " + output.status.describe();
}

// For " ok\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. The
// result points into `s` and is valid only as long as its text.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace tovira
