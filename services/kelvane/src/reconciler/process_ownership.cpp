/*
 * Gathers evidence from /proc that a pid belongs to a service, so that a stop does not hit an
 * unrelated process that got the number later. The path proof and the recorded start-time proof
 * both pass through signal_target first, which turns reserved pids away before /proc is read. The
 * tag predicates work on entries already read and touch no files. The last two functions tell
 * whether a process or group is still alive. Nothing is cached, so a result describes the moment
 * of its read.
 */
#include "reconciler/process_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return base::display_path(p); }

// Below <cache>/services/<name>/<hash>/extracted/.
bool inside_unpacked_tree(const fs::path& path, const fs::path& service_cache) {
    // The comparison is lexical and by whole components, so callers resolve links beforehand.
    // Against services/web, the path services/web/ab12/extracted/bin/app leaves
    // ab12/extracted/bin/app and passes; services/web-2/... leaves a leading ".." and fails, as
    // does a path that ends at extracted itself.
    auto rel = path.lexically_normal().lexically_relative(service_cache);
    if (rel.empty() || *rel.begin() == "..") return false;
    auto it = rel.begin();
    if (it == rel.end() || *it == ".") return false;
    if (++it == rel.end() || *it != "extracted") return false;
    return ++it != rel.end();
}

// A regular file that begins with "#!": what an interpreter started by the kernel runs.
bool is_script(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming our controlling one. The file type is then checked on the open
    // descriptor, so the file checked is the file read.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char head[2] = {};
    return ::read(fd.get(), head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
}

// Linux appends this suffix to the exe link once the file is unlinked. Dropping it lets a service
// still prove itself after its unpacked tree was removed under it.
fs::path strip_deleted(const fs::path& exe) {
    constexpr std::string_view suffix = " (deleted)";
    std::string s = exe.string();
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
    return s;
}

}  // namespace

KelvaneError signal_refusal(long long pid, std::string_view why) {
    return KelvaneError::service_control(utils::refusal_text("process", pid, why));
}

Result<pid_t> signal_target(long long pid) {
    if (auto why = utils::reserved_target(pid)) return Unexpected(signal_refusal(pid, *why));
    return static_cast<pid_t>(pid);
}

Result<void> check_owner_in_tree(std::string_view name, pid_t pid, const fs::path& cache_dir,
                                 const fs::path& proc_root) {
    KV_TRY_VOID(signal_target(pid));
    std::error_code ec;
    fs::path service_cache = cache_dir / "services" / fs::path(name);
    // The exe link shows a resolved path, so a cache directory reached through a symlink would
    // never match unless it is resolved too. If that fails, the path is used as given.
    if (auto real = fs::weakly_canonical(service_cache, ec); !ec) service_cache = real;

    auto exe = utils::process_executable(pid, proc_root);
    if (!exe) {
        return Unexpected(
            signal_refusal(pid, "its executable cannot be read: " + exe.error().message()));
    }
    if (!*exe) return Unexpected(signal_refusal(pid, "it has exited"));
    const fs::path program = strip_deleted(**exe);
    if (inside_unpacked_tree(program, service_cache)) return {};

    // An interpreter: the script it runs, the first argument that is not an option.
    auto argv = utils::process_command_line(pid, proc_root);
    if (argv && *argv) {
        // Index 0 is the program's own name. For "python3 -u app.py data.txt" the option is
        // skipped and app.py is examined; the break at the end of the body keeps data.txt from
        // being considered.
        for (std::size_t i = 1; i < (*argv)->size(); ++i) {
            const std::string& arg = (**argv)[i];
            if (arg.empty() || arg.starts_with("-")) continue;
            fs::path script = arg;
            if (script.is_relative()) {
                const fs::path cwd = fs::read_symlink(proc_root / std::to_string(pid) / "cwd", ec);
                // Without the process's working directory a relative script cannot be located, so
                // the search ends and the refusal below is returned.
                if (ec) break;
                script = cwd / script;
            }
            if (auto real = fs::weakly_canonical(script, ec); !ec) script = real;
            // Only a script counts: a file named by an argument (one a program reads, copies or
            // was handed) proves nothing about who runs.
            if (inside_unpacked_tree(script, service_cache) && is_script(script)) return {};
            break;
        }
    }
    return Unexpected(signal_refusal(
        pid, fmt::format("its executable {} lies outside the unpacked trees of service '{}' in {}",
                         shown(program), name, shown(service_cache))));
}

bool started_together(UtcTime seen, UtcTime recorded, std::chrono::nanoseconds tolerance) {
    // Subtracting the earlier time from the later allows a difference on either side: with 2 s,
    // starts at 10:00:01 and 10:00:03 match, 10:00:01 and 10:00:04 do not.
    return (seen > recorded ? seen - recorded : recorded - seen) <= tolerance;
}

bool tagged_since_spawn(const TaggedProcess& p, std::chrono::nanoseconds tolerance) {
    // One-sided on purpose, because children started much later inherit the tag: for a spawn at
    // second 100 and 2 s tolerance, starts at 98 and 500 pass, 97 fails.
    return p.entry.start_time + tolerance >= p.tag.spawned_at;
}

bool leads_tagged_group(const TaggedProcess& p, std::chrono::nanoseconds tolerance) {
    return p.entry.pgrp == p.entry.pid &&
           started_together(p.entry.start_time, p.tag.spawned_at, tolerance);
}

Result<RecordedProcess> find_recorded(const ProcessInfo& process,
                                      std::chrono::nanoseconds tolerance,
                                      const fs::path& proc_root) {
    KV_TRY(pid_t pid, signal_target(process.pid));
    KV_TRY(std::optional<utils::ProcessEntry> entry, utils::read_process(pid, proc_root));
    if (!entry) return RecordedProcess{};
    const auto state = started_together(entry->start_time, process.started_at, tolerance)
                           ? RecordedProcess::Same
                           : RecordedProcess::Recycled;
    return RecordedProcess{state, std::move(entry)};
}

Result<bool> still_running(pid_t pid, std::uint64_t start_ticks, const fs::path& proc_root) {
    KV_TRY(std::optional<utils::ProcessEntry> entry, utils::read_process(pid, proc_root));
    // Start ticks stay fixed for a process's lifetime, so they are compared exactly, without a
    // tolerance. A zombie counts as not running although its pid still exists.
    return entry && entry->start_ticks == start_ticks && !entry->zombie();
}

Result<bool> group_members_all_zombies(pid_t pgid, const fs::path& proc_root) {
    KV_TRY(auto table, utils::process_table(proc_root));
    for (const auto& p : table) {
        // Zombies keep their group id until they are reaped, so probing the group with a signal
        // could still find it; one member that is not a zombie settles the answer.
        if (p.pgrp == pgid && !p.zombie()) return false;
    }
    return true;
}

}  // namespace kelvane::reconciler
