/*
 * Answers questions about sockets, ports and processes from the kernel's /proc text, with netlink
 * as a faster source for port lookups. Socket tables give an inode per socket but no pid, so
 * holders are found by scanning the fd links of processes and joining on the inode. Port lookups
 * go from the cheapest source to the dearest and stop at the first complete answer. Process
 * records need the boot time first, because the kernel gives start times as ticks since boot. The
 * state shared between calls is a cached boot time, the clock tick rate and two netlink flags.
 */
#include "utils/proc_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "utils/process.hpp"
#include "utils/sock_diag.hpp"

namespace kelvane::utils {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kelvane::utils::proc_tables";

// The whole content of a small kernel file; the errno on failure.
std::expected<std::string, int> read_small(const fs::path& path) {
    auto opened = base::open_fd(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    return base::read_all(opened->get());
}

// ENOENT comes from opening a path of a process that has ended, ESRCH from reading a file opened
// before it ended. Callers treat both as "no such process".
bool process_gone(int err) { return err == ENOENT || err == ESRCH; }

KelvaneError read_error(const fs::path& path, std::string_view what, int err) {
    return KelvaneError::file_system(path, fmt::format("{}: {}", what, base::errno_text(err)));
}

// Runs of blanks count as one separator, so padded kernel columns give no empty fields. The views
// point into `s` and are valid only as long as its text.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

template <typename T>
bool parse_number(std::string_view s, T& out, int base = 10) {
    // Succeeds only when the entire text is a number that fits T. `out` may have been written even
    // when the result is false, as with "12x".
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as a host-order number,
// so the word's bytes in host order are the address bytes in network order.
bool parse_endpoint(std::string_view text, bool ipv6, std::array<std::uint8_t, 16>& address,
                    std::uint16_t& port) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    const std::size_t words = ipv6 ? 4 : 1;
    // Eight hex digits per 32-bit word: 8 for IPv4, 32 for IPv6. Checking the length first keeps
    // every substr below in range.
    if (hex.size() != words * 8) return false;
    address = {};
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_number(hex.substr(w * 8, 8), word, 16)) return false;
        // On a little-endian machine 0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        // For IPv4 the other twelve bytes stay zero.
        std::memcpy(address.data() + w * 4, &word, 4);
    }
    // The port is an ordinary hex number that needs no byte swap: 1F90 is 8080.
    const std::string_view port_hex = text.substr(colon + 1);
    return port_hex.size() == 4 && parse_number(port_hex, port, 16);
}

const char* table_name(SocketProtocol protocol, bool ipv6) {
    if (protocol == SocketProtocol::Tcp) return ipv6 ? "tcp6" : "tcp";
    return ipv6 ? "udp6" : "udp";
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::optional<pid_t> pid_of_name(const char* name) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(name), pid) || pid <= 0) return std::nullopt;
    return pid;
}

using InodeOwners = std::unordered_map<std::uint64_t, std::vector<pid_t>>;

// Adds the sockets of one process's fd table (`proc_dir`/<pid>/fd) to `owners`: only inodes in
// `wanted`, or every socket when `wanted` is null. A table that cannot be read is skipped.
void scan_fd_table(int proc_dir, pid_t pid, const std::unordered_set<std::uint64_t>* wanted,
                   InodeOwners& owners) {
    constexpr std::string_view prefix = "socket:[";
    char target[64];
    const std::string fd_dir = std::to_string(pid) + "/fd";
    const int dfd = ::openat(proc_dir, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;  // vanished, or not ours to read
    DirPtr fds(::fdopendir(dfd));
    // On success the stream owns `dfd` and closes it, so only the failure branch closes it by
    // hand.
    if (!fds) {
        ::close(dfd);
        return;
    }
    while (const dirent* f = ::readdir(fds.get())) {
        if (f->d_name[0] == '.') continue;
        // readlinkat writes no terminator and cuts silently, so the length is taken from `n`, and
        // a result that fills the buffer is dropped as possibly cut.
        const ssize_t n = ::readlinkat(dfd, f->d_name, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
        std::uint64_t inode = 0;
        // For "socket:[12345]" the length is 14; less the 8-character prefix and the bracket, the
        // 5 digits remain.
        if (!parse_number(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode))
            continue;
        if (wanted != nullptr && !wanted->contains(inode)) continue;
        // A process with two descriptors for one socket is added twice here; scan_owners removes
        // the repeats.
        owners[inode].push_back(pid);
    }
}

// Socket inode -> pids holding it (ascending, each once), from the fd tables of `only` (each
// once), or of every process when `only` is null. Only inodes in `wanted` are collected, or every
// socket when `wanted` is null.
Result<InodeOwners> scan_owners(const fs::path& proc_root,
                                const std::unordered_set<std::uint64_t>* wanted,
                                const std::vector<pid_t>* only = nullptr) {
    DirPtr proc(::opendir(proc_root.c_str()));
    // Only a /proc that cannot be opened is an error. Single unreadable processes are passed over,
    // so a socket may end up with no known holder.
    if (!proc) return Unexpected(read_error(proc_root, "Failed to list processes", errno));
    InodeOwners owners;
    if (only != nullptr) {
        for (const pid_t pid : *only) scan_fd_table(::dirfd(proc.get()), pid, wanted, owners);
    } else {
        while (const dirent* e = ::readdir(proc.get())) {
            if (const auto pid = pid_of_name(e->d_name))
                scan_fd_table(::dirfd(proc.get()), *pid, wanted, owners);
        }
    }
    // unique drops only neighbouring repeats, so the sort has to come first.
    for (auto& [inode, pids] : owners) {
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    }
    return owners;
}

}  // namespace

std::string SocketEntry::local_address_text() const {
    if (!ipv6) {
        return fmt::format("{}.{}.{}.{}", local_address[0], local_address[1], local_address[2],
                           local_address[3]);
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy(local_address.begin(), local_address.end(), bytes.begin());
    return asio::ip::address_v6(bytes).to_string();
}

// Strict by design of its returns: the first malformed line fails the whole table, and the message
// carries its line number counted from the header as 1. Blank lines are counted but skipped.
std::expected<std::vector<SocketEntry>, std::string> parse_socket_lines(std::string_view text,
                                                                        SocketProtocol protocol,
                                                                        bool ipv6) {
    std::vector<SocketEntry> out;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (++line_no == 1) continue;  // the header
        const auto f = split_ws(line);
        if (f.empty()) continue;
        auto fail = [&](std::string_view what, std::string_view value) {
            return std::unexpected(fmt::format("line {}: malformed {} '{}'", line_no, what,
                                               base::to_utf8_lossy(value)));
        };
        // The inode is the tenth column, index 9, so ten fields are needed before any is read.
        if (f.size() < 10) return fail("entry", line);
        SocketEntry s;
        s.protocol = protocol;
        s.ipv6 = ipv6;
        if (!parse_endpoint(f[1], ipv6, s.local_address, s.local_port)) {
            return fail("local address", f[1]);
        }
        if (!parse_endpoint(f[2], ipv6, s.remote_address, s.remote_port)) {
            return fail("remote address", f[2]);
        }
        if (f[3].size() != 2 || !parse_number(f[3], s.state, 16)) return fail("state", f[3]);
        if (!parse_number(f[9], s.inode)) return fail("inode", f[9]);
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<SocketEntry>> read_sockets(const fs::path& proc_root) {
    std::vector<SocketEntry> all;
    for (const bool ipv6 : {false, true}) {
        for (const SocketProtocol protocol : {SocketProtocol::Tcp, SocketProtocol::Udp}) {
            // Order: tcp, udp, tcp6, udp6.
            const fs::path path = proc_root / "net" / table_name(protocol, ipv6);
            auto text = read_small(path);
            if (!text) {
                // A missing table is accepted for IPv6 only; without tcp or udp the call fails.
                if (ipv6 && text.error() == ENOENT) continue;  // no IPv6 in this kernel
                return Unexpected(read_error(path, "Failed to read socket table", text.error()));
            }
            auto entries = parse_socket_lines(*text, protocol, ipv6);
            if (!entries) return Unexpected(KelvaneError::file_system(path, entries.error()));
            all.insert(all.end(), std::make_move_iterator(entries->begin()),
                       std::make_move_iterator(entries->end()));
        }
    }
    return all;
}

// Fills in holders for every socket, which means scanning the fd table of every process.
// port_owners avoids that cost when only a few ports matter.
Result<std::vector<SocketEntry>> socket_table(const fs::path& proc_root) {
    KV_TRY(std::vector<SocketEntry> sockets, read_sockets(proc_root));
    KV_TRY(auto owners, scan_owners(proc_root, nullptr));
    for (SocketEntry& s : sockets) {
        // Inode 0 marks a socket that no descriptor refers to any more, such as a TCP connection
        // in TIME_WAIT, so it has no holder to look up.
        if (s.inode == 0) continue;
        if (auto it = owners.find(s.inode); it != owners.end()) s.owners = it->second;
    }
    return sockets;
}

namespace {

using PortMap = std::map<std::uint16_t, std::vector<pid_t>>;

// Netlink would not answer once: /proc/net is read from then on.
std::atomic<bool> netlink_refused{false};
// Exchanged to true at the first failure, so the warning appears once per process even when
// several threads fail together.
std::atomic<bool> netlink_failure_logged{false};

// Sockets that include every socket using one of `ports` (perhaps others too). For the real
// /proc, the kernel is asked over netlink for just those ports; the text tables are read only
// when it will not answer.
Result<std::vector<SocketEntry>> sockets_using(std::span<const std::uint16_t> ports,
                                               const fs::path& proc_root) {
    // Netlink describes the running kernel and not a directory, so any other root, such as a
    // fixture tree, has to be read as text.
    if (proc_root == default_proc_root() && !netlink_refused.load(std::memory_order_relaxed)) {
        auto asked = diag_sockets_on_ports(ports);
        if (asked) return std::move(*asked);
        // Only a refusal turns netlink off for good. After another kind of failure this call reads
        // the text tables and the next one tries netlink again.
        if (asked.error().refused) netlink_refused.store(true, std::memory_order_relaxed);
        if (!netlink_failure_logged.exchange(true)) {
            KV_LOG_WARN(kLogTarget, "Socket lookup over netlink failed, reading /proc/net: {}",
                        asked.error().text);
        }
    }
    return read_sockets(proc_root);
}

// The holders of every port of `result` (its keys), in socket table order, each pid once.
void fill_owners(PortMap& result, const std::vector<SocketEntry>& sockets,
                 const InodeOwners& owners) {
    for (const SocketEntry& s : sockets) {
        auto port = result.find(s.local_port);
        auto held = owners.find(s.inode);
        // Sockets on ports that were not asked for are passed over, as are those without an inode
        // or a known holder. No port is ever added to `result`.
        if (port == result.end() || s.inode == 0 || held == owners.end()) continue;
        for (const pid_t pid : held->second) {
            auto& list = port->second;
            if (std::find(list.begin(), list.end(), pid) == list.end()) list.push_back(pid);
        }
    }
}

// The cheap answer of the likely-holders lookup, from the listening TCP sockets alone: given
// only when every asked port has a listener that one of `likely` holds (a service that is up).
// Otherwise, or when netlink is not used, nothing: the caller asks for every socket.
std::optional<PortMap> likely_listeners(const PortMap& asked, const std::vector<pid_t>& likely,
                                        const fs::path& proc_root) {
    if (proc_root != default_proc_root() || netlink_refused.load(std::memory_order_relaxed))
        return std::nullopt;
    std::vector<std::uint16_t> ports;
    for (const auto& [port, pids] : asked) ports.push_back(port);
    auto listeners = diag_sockets_on_ports(ports, DiagScope::TcpListeners);
    if (!listeners) return std::nullopt;  // the full lookup reports (or falls back) on its own
    std::unordered_set<std::uint64_t> wanted;
    for (const SocketEntry& s : *listeners)
        if (s.inode != 0) wanted.insert(s.inode);
    // Without a listener no port can be answered, so the fd scan is not worth starting.
    if (wanted.empty()) return std::nullopt;
    auto owners = scan_owners(proc_root, &wanted, &likely);
    if (!owners) return std::nullopt;
    // Starts from the asked ports with empty lists, so a port that gains no holder shows up as
    // unanswered in the test below.
    PortMap among = asked;
    fill_owners(among, *listeners, *owners);
    const bool answered =
        std::ranges::all_of(among, [](const auto& e) { return !e.second.empty(); });
    // With ports 80 and 443 asked and a likely holder found for 80 alone, the partial answer is
    // thrown away and the caller does the full lookup.
    if (!answered) return std::nullopt;
    return among;
}

}  // namespace

Result<std::map<std::uint16_t, std::vector<pid_t>>> port_owners(
    std::span<const std::uint16_t> ports, const fs::path& proc_root) {
    return port_owners(ports, {}, proc_root);
}

// Tries three lookups in order: listening TCP sockets against the likely pids, all sockets against
// the likely pids, then all sockets against every process. When one of the first two answers, the
// lists hold likely pids only, even if other processes share the socket.
Result<std::map<std::uint16_t, std::vector<pid_t>>> port_owners(
    std::span<const std::uint16_t> ports, std::span<const pid_t> likely,
    const fs::path& proc_root) {
    PortMap result;
    // Creates an empty list for each asked port, so a free port is still a key in the answer and
    // repeated ports collapse into one.
    for (const std::uint16_t p : ports) result[p];
    if (ports.empty()) return result;
    std::vector<pid_t> only;
    // Pids that are zero, negative or repeated are dropped. If none remain, both short cuts are
    // skipped.
    for (const pid_t pid : likely)
        if (pid > 0 && std::find(only.begin(), only.end(), pid) == only.end()) only.push_back(pid);
    if (!only.empty()) {
        if (auto answer = likely_listeners(result, only, proc_root)) return std::move(*answer);
    }
    KV_TRY(std::vector<SocketEntry> sockets, sockets_using(ports, proc_root));
    std::unordered_set<std::uint64_t> wanted;
    for (const SocketEntry& s : sockets) {
        // The lookup may return sockets that merely have an asked port at the remote end, so the
        // local port is tested again.
        if (s.inode != 0 && result.contains(s.local_port)) wanted.insert(s.inode);
    }
    // No usable socket means no holders, and the scan of all processes is saved.
    if (wanted.empty()) return result;
    if (!only.empty()) {
        KV_TRY(auto owners, scan_owners(proc_root, &wanted, &only));
        // Works on a copy, so a partial answer from the likely pids does not leak into `result`
        // before the full scan.
        PortMap among = result;
        fill_owners(among, sockets, owners);
        // Every port that a socket uses must have one of them as a holder.
        const bool answered = std::ranges::all_of(sockets, [&](const SocketEntry& s) {
            auto port = among.find(s.local_port);
            return s.inode == 0 || port == among.end() || !port->second.empty();
        });
        if (answered) return among;
    }
    // The likely pids did not cover every used port, so every process is scanned, still only for
    // the wanted inodes.
    KV_TRY(auto owners, scan_owners(proc_root, &wanted));
    fill_owners(result, sockets, owners);
    return result;
}

// True when port_owners finds at least one holding pid. A port whose sockets all have inode 0
// therefore counts as not in use.
Result<bool> is_port_in_use(std::uint16_t port, const fs::path& proc_root) {
    KV_TRY(auto owners, port_owners(std::span(&port, 1), proc_root));
    return !owners[port].empty();
}

Result<std::vector<std::uint16_t>> listening_ports(const fs::path& proc_root) {
    KV_TRY(std::vector<SocketEntry> sockets, read_sockets(proc_root));
    std::vector<std::uint16_t> out;
    for (const SocketEntry& s : sockets) {
        // UDP has no listening state: the kernel shows an unconnected UDP socket as closed and a
        // connected one as established, so only unconnected ones count here.
        const auto wanted = s.protocol == SocketProtocol::Tcp ? TcpState::Listen : TcpState::Close;
        if (s.state == static_cast<std::uint8_t>(wanted)) out.push_back(s.local_port);
    }
    std::sort(out.begin(), out.end());
    // A service bound on both IPv4 and IPv6, or on both TCP and UDP, would otherwise list its port
    // twice.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::expected<ProcessEntry, std::string> parse_stat(std::string_view text,
                                                    base::UtcTime boot_time) {
    // "pid (comm) state ppid pgrp ...": comm may hold anything but ends at the last ')'.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // The order test also covers text such as ") (", where both brackets exist but enclose
    // nothing; the substr length below would wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::unexpected("malformed stat record: no command name");
    }
    ProcessEntry p;
    const auto head = split_ws(text.substr(0, open));
    if (head.size() != 1 || !parse_number(head[0], p.pid)) {
        return std::unexpected("malformed stat record: bad pid");
    }
    // For "7 (a) b) S 1 7" the first '(' and the last ')' give the name "a) b", and splitting
    // resumes after it at the state.
    p.comm = std::string(text.substr(open + 1, close - open - 1));
    // Fields from the third (state) on; the 22nd (start time) is the 20th of these.
    const auto f = split_ws(text.substr(close + 1));
    // Start time is read at index 19, so at least 20 fields must follow the name.
    if (f.size() < 20 || f[0].size() != 1) {
        return std::unexpected("malformed stat record: too few fields");
    }
    p.state = f[0][0];
    if (!parse_number(f[1], p.ppid) || !parse_number(f[2], p.pgrp) ||
        !parse_number(f[19], p.start_ticks)) {
        return std::unexpected("malformed stat record: bad number");
    }
    // The tick rate is fixed while the system runs, so it is asked for once; 100 stands in when
    // sysconf gives no positive value.
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const auto hz = static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
    const std::uint64_t seconds = p.start_ticks / hz;
    if (seconds > 100ULL * 365 * 24 * 3600) {  // keeps the nanosecond sum far from overflow
        return std::unexpected("malformed stat record: start time out of range");
    }
    // Whole seconds and the remainder are converted apart to keep the product small. At 100 ticks
    // per second, 12345 ticks are 123 s and 45 ticks, or 450,000,000 ns.
    const std::uint64_t rest_ns = (p.start_ticks % hz) * 1'000'000'000ULL / hz;
    p.start_time = boot_time + std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest_ns);
    return p;
}

namespace {

Result<base::UtcTime> read_boot_time(const fs::path& proc_root) {
    const fs::path path = proc_root / "stat";
    auto text = read_small(path);
    if (!text) return Unexpected(read_error(path, "Failed to read boot time", text.error()));
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto f = split_ws(line);
        std::int64_t seconds = 0;
        // Scans for the "btime" line, whose number is seconds since the Unix epoch. A btime line
        // that does not parse is passed over like any other line.
        if (f.size() == 2 && f[0] == "btime" && parse_number(f[1], seconds)) {
            return base::UtcTime(std::chrono::seconds(seconds));
        }
    }
    return Unexpected(KelvaneError::file_system(path, "Failed to read boot time: no btime line"));
}

}  // namespace

Result<base::UtcTime> boot_time(const fs::path& proc_root) {
    if (proc_root != default_proc_root()) return read_boot_time(proc_root);
    // The system's boot time is one fact for the life of the process; every process lookup
    // needs it, so /proc/stat is read once. A failed read is not kept: the next call tries again.
    constexpr std::int64_t kUnread = std::numeric_limits<std::int64_t>::min();
    // The minimum value stands for "not read yet". Two threads may both read the file at first,
    // which is harmless as each stores a complete value, and relaxed order is enough because no
    // other data depends on it.
    static std::atomic<std::int64_t> cached{kUnread};
    if (const std::int64_t ns = cached.load(std::memory_order_relaxed); ns != kUnread) {
        return base::UtcTime(std::chrono::nanoseconds(ns));
    }
    KV_TRY(base::UtcTime boot, read_boot_time(proc_root));
    cached.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(boot.time_since_epoch()).count(),
        std::memory_order_relaxed);
    return boot;
}

namespace {

// Tells three outcomes apart: an entry, an empty optional for a process that has gone, and an
// error for a file that cannot be read or parsed. The boot time is passed in so that a full
// listing fetches it once.
Result<std::optional<ProcessEntry>> read_one(pid_t pid, const fs::path& proc_root,
                                             base::UtcTime boot) {
    const fs::path path = proc_root / std::to_string(pid) / "stat";
    auto text = read_small(path);
    if (!text) {
        if (process_gone(text.error())) return std::optional<ProcessEntry>();
        return Unexpected(read_error(path, "Failed to read process status", text.error()));
    }
    if (text->empty()) return std::optional<ProcessEntry>();  // ended while we read
    auto entry = parse_stat(*text, boot);
    if (!entry) return Unexpected(KelvaneError::file_system(path, entry.error()));
    return std::optional<ProcessEntry>(std::move(*entry));
}

}  // namespace

Result<std::optional<ProcessEntry>> read_process(pid_t pid, const fs::path& proc_root) {
    if (pid <= 0) return std::optional<ProcessEntry>();
    KV_TRY(base::UtcTime boot, boot_time(proc_root));
    return read_one(pid, proc_root, boot);
}

Result<std::vector<ProcessEntry>> process_table(const fs::path& proc_root) {
    KV_TRY(base::UtcTime boot, boot_time(proc_root));
    DirPtr proc(::opendir(proc_root.c_str()));
    if (!proc) return Unexpected(read_error(proc_root, "Failed to list processes", errno));
    std::vector<ProcessEntry> out;
    while (const dirent* e = ::readdir(proc.get())) {
        const auto pid = pid_of_name(e->d_name);
        if (!pid) continue;
        auto entry = read_one(*pid, proc_root, boot);
        // One process that cannot be read must not spoil the listing, so errors are dropped here,
        // whereas read_process returns them.
        if (entry && *entry) out.push_back(std::move(**entry));  // vanished or unreadable: skip
    }
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

// Finds direct children only, within the given snapshot. For a whole tree, call it again for each
// pid found.
std::vector<pid_t> child_pids(std::span<const ProcessEntry> table, pid_t parent) {
    std::vector<pid_t> out;
    for (const ProcessEntry& p : table) {
        if (p.ppid == parent) out.push_back(p.pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::optional<fs::path>> process_executable(pid_t pid, const fs::path& proc_root) {
    if (pid <= 0) return std::optional<fs::path>();
    const fs::path link = proc_root / std::to_string(pid) / "exe";
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) {
        // A kernel thread also gives ENOENT for its exe link while it is alive, so the process
        // directory is checked before the process is called gone.
        if (process_gone(ec.value()) && !fs::exists(link.parent_path())) {
            return std::optional<fs::path>();
        }
        return Unexpected(read_error(link, "Failed to read process executable", ec.value()));
    }
    return std::optional<fs::path>(std::move(target));
}

// An empty list means that the process exists but shows no arguments, as with kernel threads and
// zombies; an empty optional means that it has gone.
Result<std::optional<std::vector<std::string>>> process_command_line(pid_t pid,
                                                                     const fs::path& proc_root) {
    if (pid <= 0) return std::optional<std::vector<std::string>>();
    const fs::path path = proc_root / std::to_string(pid) / "cmdline";
    auto text = read_small(path);
    if (!text) {
        if (process_gone(text.error())) return std::optional<std::vector<std::string>>();
        return Unexpected(read_error(path, "Failed to read process command line", text.error()));
    }
    std::vector<std::string> args;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nul = rest.find('\0');
        // Each argument ends with a NUL, so "ls\0-l\0" gives "ls" and "-l". Two NULs in a row keep
        // an empty argument.
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    return std::optional<std::vector<std::string>>(std::move(args));
}

// Runs ps with its output on a pipe, reads to end of file, and only then waits for the exit
// status. Gives the trimmed state text, an empty string when ps printed only blanks, or nullopt
// when ps did not exit with 0.
asio::awaitable<Result<std::optional<std::string>>> ps_process_state(asio::any_io_executor executor,
                                                                     pid_t pid) {
    KV_CO_TRY(Pipe out, make_pipe());
    SpawnOptions o(OnAbandon::KillGroup);
    o.program = "ps";
    o.search_path = true;
    // The '=' after the column name gives it an empty heading, so only the state itself is
    // printed.
    o.args = {"-p", std::to_string(pid), "-o", "stat="};
    o.stdout_fd = ChildFd::from(out.write.get());
    o.stderr_fd = ChildFd::null();
    KV_CO_TRY(ChildProcess child, spawn(o));
    // The parent must drop its copy of the write end. While that stays open the pipe never reaches
    // end of file and the loop below would wait forever.
    out.write.reset();

    asio::posix::stream_descriptor reader(executor);
    boost::system::error_code ec;
    reader.assign(out.read.get(), ec);
    if (ec) co_return Unexpected(KelvaneError::io(ec));
    // Released only after assign succeeded: on failure `out.read` still closes the descriptor, and
    // after success keeping it would close the same descriptor twice.
    out.read.release();  // now owned by `reader`
    std::string text;
    char buffer[512];
    constexpr std::size_t kKeep = 4096;  // `stat=` of one process is a few bytes
    for (;;) {
        auto [read_ec, n] = co_await reader.async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
        if (read_ec == asio::error::eof) break;
        if (read_ec) co_return Unexpected(KelvaneError::io(read_ec));
        // With 4000 bytes kept and 512 more read, 96 are appended and later ones none. Reading
        // goes on past the limit so that ps cannot block on a full pipe.
        text.append(buffer, std::min(n, kKeep - std::min(kKeep, text.size())));
    }
    KV_CO_TRY(ExitStatus status, co_await child.wait(executor));
    // ps exits with a non-zero status when it finds no process with that pid.
    if (status != ExitStatus(Exited{0})) co_return std::optional<std::string>();
    std::string decoded = base::to_utf8_lossy(text);
    const auto first = decoded.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) co_return std::optional<std::string>(std::string());
    const auto last = decoded.find_last_not_of(" \t\r\n");
    // Both ends are inclusive, hence the + 1: " Ss\n" has first 1 and last 2, which gives "Ss".
    co_return std::optional<std::string>(decoded.substr(first, last - first + 1));
}

// False covers every other case too: ps failed to run, found no such process or printed nothing.
// Only the first letter is tested because ps may append flags, as in "Z+".
asio::awaitable<bool> ps_reports_zombie(asio::any_io_executor executor, pid_t pid) {
    auto state = co_await ps_process_state(std::move(executor), pid);
    co_return state&&* state && !(*state)->empty() && (**state)[0] == 'Z';
}

}  // namespace kelvane::utils
