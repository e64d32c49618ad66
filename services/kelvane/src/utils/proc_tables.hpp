// The system's socket and process tables, read from /proc.
//
// Socket table: /proc/net/tcp, udp, tcp6 and udp6 in that order (IPv4 TCP, IPv4 UDP, IPv6 TCP,
// IPv6 UDP; within a table in the kernel's order), every TCP state included. A missing IPv6 table
// (a kernel without IPv6) is empty, not an error. Owners of a socket are the processes with an open
// descriptor on it, found by one scan of /proc/<pid>/fd; a process that vanishes during the scan,
// or whose descriptors cannot be read (another user's, without privilege), is skipped, so its
// sockets have no owner. Sockets without any holder (TIME_WAIT) have no owner either.
//
//   const uint16_t ports[] = {8080, 9090};
//   KV_TRY(auto owners, utils::port_owners(ports));      // one socket read, one fd scan
//   std::optional<pid_t> first;                           // the owner the stop path reports
//   if (!owners[8080].empty()) first = owners[8080].front();
//
// port_owners and is_port_in_use on the real /proc do not read the text tables: the kernel is
// asked over netlink for the sockets on the asked ports only (utils/sock_diag). When netlink is
// refused (a sandbox, an old kernel) they read /proc/net instead, from then on, and log WARN
// "Socket lookup over netlink failed, reading /proc/net: {error}" once (target
// "kelvane::utils::proc_tables"). A fixture root is always read as text.
//
// Cost: the fd scan reads the link of every descriptor of every process (a few microseconds
// each), the socket files cost the kernel a walk of its socket hash tables. On a loaded
// 15-core machine with ~750 processes and ~9,000 descriptors one lookup took ~60 ms (`ss -tlnp`
// ~100 ms); reading the socket files alone (listening_ports) ~16 ms. See bench/proc_tables.cpp.
//
// Process table: /proc/<pid>/stat (parent pid, process group, state letter, start time), the
// executable (/proc/<pid>/exe) and command line (/proc/<pid>/cmdline) of a pid. Start time is
// field 22 (clock ticks since boot) plus the boot time (`btime` of /proc/stat). The kernel gives
// `btime` in whole seconds, so `start_time` is exact only to about a second: compare it with a
// recorded spawn time with a tolerance, or compare `start_ticks`, which is exact and names one
// process together with its pid.
//
// `ps`: ps_process_state runs `ps -p <pid> -o stat=` (found through PATH, no shell) as our own
// child and reaps only that child; abandoned, it kills and reaps it.
//
// Every function that reads /proc takes the /proc root as its last parameter (default "/proc"),
// so tests can point it at a directory of fixture files laid out like /proc.
//
// A zombie test (the stop path): read_process(pid) and ProcessEntry::zombie(), then, when the
// table does not show one, ps_reports_zombie(executor, pid).
//
// Errors: a table that cannot be read or parsed is KelvaneError::FileSystem at the file concerned
// ("Failed to read socket table: No such file or directory", "line 3: malformed local address
// '0100007F'"). A process that does not exist is not an error: the lookups return nullopt.
//
// Reads are synchronous (short reads of kernel tables, made on the calling worker); no state is
// kept between calls, so every function is thread-safe.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "error/error.hpp"

namespace kelvane::utils {

inline const std::filesystem::path& default_proc_root() {
    static const std::filesystem::path root = "/proc";
    return root;
}

enum class SocketProtocol { Tcp, Udp };

// The kernel's TCP states (include/net/tcp_states.h). UDP sockets show Close when unconnected
// and Established when connected.
enum class TcpState : std::uint8_t {
    Established = 1,
    SynSent,
    SynRecv,
    FinWait1,
    FinWait2,
    TimeWait,
    Close,
    CloseWait,
    LastAck,
    Listen,
    Closing,
    NewSynRecv,
};

struct SocketEntry {
    SocketProtocol protocol = SocketProtocol::Tcp;
    bool ipv6 = false;
    // Network byte order; an IPv4 address uses the first 4 bytes.
    std::array<std::uint8_t, 16> local_address{};
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 16> remote_address{};
    std::uint16_t remote_port = 0;
    std::uint8_t state = 0;   // a TcpState value
    std::uint64_t inode = 0;  // 0 for sockets that no descriptor holds (TIME_WAIT)
    // Pids that hold a descriptor on the socket, ascending; filled by socket_table().
    std::vector<pid_t> owners;

    // "127.0.0.1", "::1", "::ffff:10.0.0.1".
    std::string local_address_text() const;
    bool operator==(const SocketEntry&) const = default;
};

// Parses the text of one /proc/net/{tcp,udp,tcp6,udp6} file (header line included). Errors are
// texts such as "line 2: malformed local address '0100007G:0050'".
std::expected<std::vector<SocketEntry>, std::string> parse_socket_lines(std::string_view text,
                                                                        SocketProtocol protocol,
                                                                        bool ipv6);

// The four tables in order, without owners.
Result<std::vector<SocketEntry>> read_sockets(
    const std::filesystem::path& proc_root = default_proc_root());

// The four tables in order, with the owners of every socket (one scan of every fd table).
Result<std::vector<SocketEntry>> socket_table(
    const std::filesystem::path& proc_root = default_proc_root());

// For each asked port: the pids holding a socket (TCP in any state or UDP, IPv4 or IPv6, any
// local address) whose local port it is, in table order and each pid once; the first pid is the
// first owner of the first owned socket. A port without an owned socket maps to an empty list.
// One read of the socket tables and at most one fd scan answer every port of the call; when no
// socket uses an asked port, no fd table is read.
Result<std::map<std::uint16_t, std::vector<pid_t>>> port_owners(
    std::span<const std::uint16_t> ports,
    const std::filesystem::path& proc_root = default_proc_root());

// The same, for a caller that knows the likely holders (discovery: each recorded service's own
// process, and this process for the sites it serves) and asks only whether one of them holds each
// port. When every asked port that some socket uses is held by one of `likely`, only their fd
// tables are read and only they are listed (in the same order as above); otherwise the answer is
// the one above. The walk of every process's fd table is the costly part of the lookup. On the
// real /proc the listening TCP sockets are asked for first (the kernel then walks only its
// listener table): when every asked port has a listener that one of `likely` holds, the answer
// lists those listeners' holders and nothing else is read.
Result<std::map<std::uint16_t, std::vector<pid_t>>> port_owners(
    std::span<const std::uint16_t> ports, std::span<const pid_t> likely,
    const std::filesystem::path& proc_root = default_proc_root());

// True when some process holds a socket on the port (same rule as port_owners).
Result<bool> is_port_in_use(std::uint16_t port,
                            const std::filesystem::path& proc_root = default_proc_root());

// Local ports of listening TCP sockets and of unconnected UDP sockets, ascending, each once.
// Reads no fd table.
Result<std::vector<std::uint16_t>> listening_ports(
    const std::filesystem::path& proc_root = default_proc_root());

struct ProcessEntry {
    pid_t pid = 0;
    std::string comm;  // the kernel's short name (may hold spaces and ')')
    char state = '?';  // R, S, D, Z, T, t, X, I ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
    base::UtcTime start_time{};     // boot time + start_ticks (to about a second, see above)

    bool zombie() const { return state == 'Z'; }
    bool operator==(const ProcessEntry&) const = default;
};

// Parses the content of /proc/<pid>/stat; `boot_time` places the start time.
std::expected<ProcessEntry, std::string> parse_stat(std::string_view text, base::UtcTime boot_time);

// `btime` of /proc/stat. For the real /proc it is read once and kept for the life of the process
// (a failed read is not kept); a fixture root is read on every call.
Result<base::UtcTime> boot_time(const std::filesystem::path& proc_root = default_proc_root());

// One process; nullopt when it does not exist.
Result<std::optional<ProcessEntry>> read_process(
    pid_t pid, const std::filesystem::path& proc_root = default_proc_root());

// Every process, ascending by pid; processes that vanish or cannot be read are skipped.
Result<std::vector<ProcessEntry>> process_table(
    const std::filesystem::path& proc_root = default_proc_root());

// The pids whose parent is `parent` (direct children only), ascending.
std::vector<pid_t> child_pids(std::span<const ProcessEntry> table, pid_t parent);

// The target of /proc/<pid>/exe: the running executable's path, with " (deleted)" appended by
// the kernel when the file was removed or replaced. nullopt when the process does not exist;
// an error when it cannot be read (another user's process, a kernel thread).
Result<std::optional<std::filesystem::path>> process_executable(
    pid_t pid, const std::filesystem::path& proc_root = default_proc_root());

// The arguments of /proc/<pid>/cmdline, argv[0] first (empty for a zombie or kernel thread).
// nullopt when the process does not exist.
Result<std::optional<std::vector<std::string>>> process_command_line(
    pid_t pid, const std::filesystem::path& proc_root = default_proc_root());

// Runs `ps -p <pid> -o stat=` and returns its output, lossily decoded as UTF-8 and trimmed, when
// it exits with 0; nullopt when it exits otherwise (no such process) or is killed; an error when
// it cannot be started (no `ps` on PATH) or its output cannot be read.
boost::asio::awaitable<Result<std::optional<std::string>>> ps_process_state(
    boost::asio::any_io_executor executor, pid_t pid);

// True when `ps` started, exited with 0 and reported a state beginning with 'Z'; false in every
// other case, failures included.
boost::asio::awaitable<bool> ps_reports_zombie(boost::asio::any_io_executor executor, pid_t pid);

}  // namespace kelvane::utils
