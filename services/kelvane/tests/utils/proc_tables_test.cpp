/*
 * Checks the code that joins socket tables to the processes holding the sockets, and that reads
 * process records. A socket row carries an inode number, and a process owns the socket when one of
 * its fd links names that inode; port lookups are built on this join. The parsers get text
 * directly, the FixtureProc tests pass a temporary tree as the proc root, and the LiveProc tests
 * use real sockets and children. Lookups of a single process separate an error from an empty
 * answer, which means that the process is gone.
 */
#include "utils/proc_tables.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <fstream>

#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"
#include "utils/process.hpp"
#include "utils/spawn_helpers.hpp"

extern "C" {
#include <sys/pidfd.h>
}

namespace kelvane::utils {
namespace {

namespace fs = std::filesystem;
using test::bound_socket;
using test::fixture;
using test::run_io;

// A lookup that succeeded and found nothing.
template <typename T>
bool none(const Result<std::optional<T>>& r) {
    // A failed lookup gives false here, so an error cannot pass for an absent process.
    return r && !r->has_value();
}

// Missing parent directories are made first, so "net/tcp" works in an empty tree. Opening the
// stream truncates, so a second write to the same path replaces the text, and the file is closed
// before the function returns.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The link is left dangling on purpose: a target such as "socket:[1001]" is no real path, and its
// text is what ties the descriptor to an inode, as in the kernel's own fd directories.
void link_fd(const fs::path& root, int pid, int fd, const std::string& target) {
    const fs::path dir = root / std::to_string(pid) / "fd";
    fs::create_directories(dir);
    fs::create_symlink(target, dir / std::to_string(fd));
}

constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "1003 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "1004 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:1388 0100007F:D24A 06 00000000:00000000 03:00000A53 00000000     0        0 0 "
    "3 0000000000000000\n";
// State 07 is what an unconnected UDP socket shows; the same number means closed for TCP. Port
// 14E9 is 5353.
constexpr std::string_view kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n"
    "  120: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 "
    "2001 2 0000000000000000 0\n";
// An IPv6 address is four 32-bit words, each with its bytes reversed separately. The last word
// 01000000 therefore ends the address in 1 and gives ::1, and FFFF0000 followed by 0100007F gives
// the mapped form ::ffff:127.0.0.1.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:2382 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 3001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 3002 1 0000000000000000 100 0 0 10 0\n";

// A /proc of fixture files: the tables above (no udp6: a kernel without IPv6 UDP), and fd tables
// of pid 100 (listener 1001 twice, accepted connection 1003, a file), 150 (its child, sharing
// 1001), 200 (client 1004 and UDP 2001), 300 (the IPv6 sockets), 400 (vanished: no fd table).
class FixtureProc : public ::testing::Test {
protected:
    // Runs before each test on a new directory, so a test may delete or overwrite tables without
    // affecting the others.
    void SetUp() override {
        const fs::path& r = dir_.path();
        write(r / "net/tcp", kTcp);
        write(r / "net/udp", kUdp);
        write(r / "net/tcp6", kTcp6);
        link_fd(r, 100, 3, "socket:[1001]");
        link_fd(r, 100, 4, "socket:[1003]");
        link_fd(r, 100, 5, "/dev/null");
        // A second descriptor for the same socket; pid 100 must still be listed once as an owner
        // of 1001.
        link_fd(r, 100, 6, "socket:[1001]");
        link_fd(r, 150, 9, "socket:[1001]");
        link_fd(r, 200, 3, "socket:[1004]");
        link_fd(r, 200, 4, "socket:[2001]");
        link_fd(r, 300, 3, "socket:[3001]");
        link_fd(r, 300, 4, "socket:[3002]");
        // This pipe has the same number as the socket on descriptor 3, so the prefix of the link
        // matters and not just the number.
        link_fd(r, 300, 5, "pipe:[3001]");
        fs::create_directories(r / "400");
        // A directory whose name is no number, as the real /proc has; it must not be taken for a
        // process.
        fs::create_directories(r / "sys");
    }
    const fs::path& root() const { return dir_.path(); }

private:
    kelvane::test::TempDir dir_;
};

TEST_F(FixtureProc, SocketTableInOrderWithOwners) {
    auto table = socket_table(root());
    ASSERT_TRUE(table) << table.error().message();
    struct Row {
        SocketProtocol protocol;
        bool ipv6;
        std::string address;
        std::uint16_t port;
        std::uint16_t remote_port;
        TcpState state;
        std::uint64_t inode;
        std::vector<pid_t> owners;
    };
    using P = SocketProtocol;
    using S = TcpState;
    // Rows come table by table, tcp, then udp, then tcp6, and in file order within each. Inode
    // 1002 has no fd link in the tree, so its owner list is empty and that is no error.
    const Row rows[] = {
        {P::Tcp, false, "127.0.0.1", 8080, 0, S::Listen, 1001, {100, 150}},
        {P::Tcp, false, "0.0.0.0", 22, 0, S::Listen, 1002, {}},
        {P::Tcp, false, "127.0.0.1", 8080, 40000, S::Established, 1003, {100}},
        {P::Tcp, false, "127.0.0.1", 40000, 8080, S::Established, 1004, {200}},
        {P::Tcp, false, "127.0.0.1", 5000, 53834, S::TimeWait, 0, {}},
        {P::Udp, false, "0.0.0.0", 5353, 0, S::Close, 2001, {200}},
        {P::Tcp, true, "::1", 9090, 0, S::Listen, 3001, {300}},
        {P::Tcp, true, "::ffff:127.0.0.1", 8080, 0, S::Listen, 3002, {300}},
    };
    // Stops the test on a size mismatch, since the loop below indexes the table by the expected
    // rows.
    ASSERT_EQ(table->size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const SocketEntry& s = (*table)[i];
        const Row& r = rows[i];
        EXPECT_EQ(s.protocol, r.protocol);
        EXPECT_EQ(s.ipv6, r.ipv6);
        EXPECT_EQ(s.local_address_text(), r.address);
        EXPECT_EQ(s.local_port, r.port);
        EXPECT_EQ(s.remote_port, r.remote_port);
        // The entry holds the state as a plain number, so the enum is cast for the comparison.
        EXPECT_EQ(s.state, static_cast<std::uint8_t>(r.state));
        EXPECT_EQ(s.inode, r.inode);
        EXPECT_EQ(s.owners, r.owners);
    }
}

TEST_F(FixtureProc, PortOwnersAnswersEveryPortFromOneScan) {
    // Port 1 is in no table, yet it must appear in the answer with an empty list, as the other
    // unheld ports do.
    const std::uint16_t ports[] = {8080, 22, 5000, 40000, 5353, 9090, 1};
    auto owners = port_owners(ports, root());
    ASSERT_TRUE(owners) << owners.error().message();
    // Port 8080 joins three inodes: 1001 gives 100 and 150, 1003 gives 100 again, and 3002 gives
    // 300. The merged list names each pid once.
    const std::map<std::uint16_t, std::vector<pid_t>> expected = {
        {8080, {100, 150, 300}},  // IPv4 listener and connection first, then the IPv6 listener
        {22, {}},                 // nobody may be inspected who holds it
        {5000, {}},               // TIME_WAIT: held by no descriptor
        {40000, {200}},           // a connected socket's local port
        {5353, {200}},            // UDP
        {9090, {300}},            // IPv6 only
        {1, {}},
    };
    EXPECT_EQ(*owners, expected);
    EXPECT_EQ(is_port_in_use(8080, root()), true);
    // The one row for port 5000 is in TIME_WAIT, and that does not count as use.
    EXPECT_EQ(is_port_in_use(5000, root()), false);
    // The list is ascending and without repeats: 8080 is there once although it listens on IPv4
    // and IPv6. The bound UDP port 5353 counts as listening, while 40000 is left out because it
    // belongs to a connected socket.
    EXPECT_EQ(listening_ports(root()), (std::vector<std::uint16_t>{22, 5353, 8080, 9090}));
}

// With the likely holders, their fd tables alone answer while each used port is held by one of
// them; a port that none of them holds brings the whole scan, and its whole answer.
TEST_F(FixtureProc, PortOwnersAmongTheLikelyHolders) {
    using Owners = std::map<std::uint16_t, std::vector<pid_t>>;
    struct Case {
        const char* what;
        std::vector<std::uint16_t> ports;
        std::vector<pid_t> likely;
        Owners expected;
    };
    // The first case shows the short cut: pid 100 holds 8080, so 150 and 300 are not looked for
    // and do not appear. In the third, 9090 is not held by 100, so the full scan runs and the
    // answer for 8080 grows to 100, 150 and 300 as well. Pid 999 has no directory, which leads to
    // the full scan too and not to an error.
    const Case cases[] = {
        {"held by the likely one", {8080}, {100}, {{8080, {100}}}},
        {"held by one of them, unused and TIME_WAIT ports need none",
         {9090, 5000, 1},
         {300, 100},
         {{9090, {300}}, {5000, {}}, {1, {}}}},
        {"one port held by none of them",
         {8080, 9090},
         {100},
         {{8080, {100, 150, 300}}, {9090, {300}}}},
        {"a process that does not exist", {40000}, {999}, {{40000, {200}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto owners = port_owners(c.ports, c.likely, root());
        ASSERT_TRUE(owners) << owners.error().message();
        EXPECT_EQ(*owners, c.expected);
    }
}

TEST_F(FixtureProc, MissingTables) {
    // The IPv6 table may be absent: 9090 then has no owner, and 8080 loses pid 300, whose socket
    // was listed there. The IPv4 TCP table is required, so its removal further down turns the read
    // into an error.
    fs::remove(root() / "net/tcp6");
    auto owners = port_owners(std::vector<std::uint16_t>{9090, 8080}, root());
    ASSERT_TRUE(owners) << owners.error().message();
    EXPECT_EQ((*owners)[9090], std::vector<pid_t>{});
    EXPECT_EQ((*owners)[8080], (std::vector<pid_t>{100, 150}));

    fs::remove(root() / "net/tcp");
    auto missing = read_sockets(root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "File system error at '" + (root() / "net/tcp").string() +
                  "': Failed to read socket table: No such file or directory");
}

TEST(SocketLines, MalformedLinesAreRefused) {
    const std::string head = "  sl  local_address rem_address   st\n";
    // The rest of a valid row, with inode 77, so that a case fails because of the part placed
    // before it.
    const std::string tail = " 00000000:00000000 00:00000000 00000000 0 0 77 1\n";
    struct Case {
        std::string line;
        std::string message;
    };
    const Case cases[] = {
        {"   0: 0100007G:1F90 00000000:0000 0A" + tail,
         "line 2: malformed local address '0100007G:1F90'"},
        {"   0: 0100007F:1F9 00000000:0000 0A" + tail,
         "line 2: malformed local address '0100007F:1F9'"},
        {"   0: 0100007F1F90 00000000:0000 0A" + tail,
         "line 2: malformed local address '0100007F1F90'"},
        {"   0: 0100007F:1F90 00000000:000Z 0A" + tail,
         "line 2: malformed remote address '00000000:000Z'"},
        {"   0: 0100007F:1F90 00000000:0000 XA" + tail, "line 2: malformed state 'XA'"},
        {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 x7 1\n",
         "line 2: malformed inode 'x7'"},
        {"   0: 0100007F:1F90\n", "line 2: malformed entry '   0: 0100007F:1F90'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        auto r = parse_socket_lines(head + k.line, SocketProtocol::Tcp, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.message);
    }
    // An IPv4-length address in an IPv6 table is refused as well.
    auto r = parse_socket_lines(head + "   0: 0100007F:1F90 00000000:0000 0A" + tail,
                                SocketProtocol::Tcp, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "line 2: malformed local address '0100007F:1F90'");
    // A table with nothing but its header is valid and gives an empty list.
    EXPECT_EQ(parse_socket_lines(head, SocketProtocol::Udp, true), std::vector<SocketEntry>{});
}

// Builds one line in the layout of /proc/<pid>/stat. The pid is used three times, as the process,
// its group and its session, so the process leads its own group. The ticks land in field 22, the
// start time counted from boot.
std::string stat_line(int pid, std::string_view comm, char state, int ppid, int ticks) {
    return fmt::format(
        "{} ({}) {} {} {} {} 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 {} 5259264 914 "
        "18446744073709551615 0 0 0 0 0 0 65536 4 0 1 0 0 17 6 0 0 0 0 0\n",
        pid, comm, state, ppid, pid, pid, ticks);
}

TEST(StatRecord, CommandNamesWithParenthesesAndSpaces) {
    const auto boot = base::UtcTime(std::chrono::seconds(1'700'000'000));
    // The name stands in parentheses but may itself hold parentheses and spaces, so it ends at the
    // last closing one. With "x) S 1 2" the line starts "4242 (x) S 1 2) S 17": stopping at the
    // first ")" would give the name x and the parent 1 instead of 17.
    for (const std::string comm : {"bash", "a) b (c", "x) S 1 2", "", "((", "))"}) {
        SCOPED_TRACE(comm);
        auto p = parse_stat(stat_line(4242, comm, 'S', 17, 61801), boot);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->pid, 4242);
        EXPECT_EQ(p->comm, comm);
        EXPECT_EQ(p->state, 'S');
        EXPECT_EQ(p->ppid, 17);
        EXPECT_EQ(p->pgrp, 4242);
        EXPECT_EQ(p->start_ticks, 61801u);
        const long hz = ::sysconf(_SC_CLK_TCK);
        // The start time is boot time plus ticks divided by the clock rate: at 100 ticks per
        // second, 61801 ticks are 618.01 seconds. Multiplying before dividing keeps the fraction.
        EXPECT_EQ(p->start_time, boot + std::chrono::nanoseconds(61801LL * 1'000'000'000 / hz));
    }
    struct Bad {
        std::string text;
        std::string message;
    };
    // Offset 8 of "1 (a) S 1 ..." is the parent pid, so the Q makes that field no number. The last
    // record has 2^64 - 1 ticks: it parses as an unsigned value but cannot be turned into a time,
    // which has its own message.
    for (const Bad& b :
         {Bad{"4242 bash S 1", "malformed stat record: no command name"},
          Bad{"x (bash) S 1 2", "malformed stat record: bad pid"},
          Bad{"4242 (bash) S 1 2 3", "malformed stat record: too few fields"},
          Bad{stat_line(1, "a", 'S', 1, 5).replace(8, 1, "Q"), "malformed stat record: bad number"},
          Bad{"1 (a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 0",
              "malformed stat record: start time out of range"}}) {
        SCOPED_TRACE(b.text);
        auto p = parse_stat(b.text, boot);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), b.message);
    }
}

TEST_F(FixtureProc, ProcessTableSkipsVanishedProcesses) {
    // The btime line is the boot time in seconds since the epoch, to which the start ticks of each
    // process are added.
    write(root() / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
    write(root() / "100/stat", stat_line(100, "server (main)", 'S', 1, 200));
    write(root() / "150/stat", stat_line(150, "worker", 'Z', 100, 300));
    write(root() / "200/stat", stat_line(200, "client", 'R', 1, 400));
    write(root() / "300/stat", stat_line(300, "grandchild", 'S', 150, 500));
    auto table = process_table(root());
    ASSERT_TRUE(table) << table.error().message();
    std::vector<pid_t> pids;
    for (const auto& p : *table) pids.push_back(p.pid);
    EXPECT_EQ(pids, (std::vector<pid_t>{100, 150, 200, 300}));  // 400 has no stat: skipped
    EXPECT_EQ((*table)[0].comm, "server (main)");
    EXPECT_TRUE((*table)[1].zombie());
    // Just direct children are returned: pid 300 is a child of 150 and so is missing from the
    // children of 100.
    EXPECT_EQ(child_pids(*table, 100), std::vector<pid_t>{150});
    // The parent itself need not be in the table; pid 1 has no record here.
    EXPECT_EQ(child_pids(*table, 1), (std::vector<pid_t>{100, 200}));

    auto one = read_process(150, root());
    ASSERT_TRUE(one && *one);
    // 300 ticks at 100 per second put the start 3 seconds after boot.
    EXPECT_EQ((*one)->start_time, base::UtcTime(std::chrono::seconds(1'700'000'003)));
    // The directory of 400 exists without a stat file, as when a process ends during the read.
    // That gives an empty answer, as does pid 0, which has no directory.
    EXPECT_TRUE(none(read_process(400, root())));
    EXPECT_TRUE(none(read_process(0, root())));

    // Without a boot time no start time can be worked out, so the whole table fails instead of
    // leaving out the value.
    write(root() / "stat", "cpu 1 2 3\n");
    auto no_boot = process_table(root());
    ASSERT_FALSE(no_boot);
    EXPECT_EQ(no_boot.error().message(), "File system error at '" + (root() / "stat").string() +
                                             "': Failed to read boot time: no btime line");
}

// Tests against the live system, with processes and sockets this test makes.
class LiveProc : public ::testing::Test {
protected:
    // The open descriptors are noted before the test body and compared after it. The locals of the
    // body are destroyed before TearDown runs, so descriptors held by a UniqueFd are closed by
    // then. Both checks there are retried, since cleanup may take a moment to finish.
    void SetUp() override { fds_before_ = test::open_fds(); }
    void TearDown() override {
        EXPECT_TRUE(test::eventually([] { return test::no_children(); })) << "a child was left";
        EXPECT_TRUE(test::eventually([&] { return test::open_fds() == fds_before_; }))
            << "a descriptor leaked";
    }
    std::set<int> fds_before_;
};

TEST_F(LiveProc, OurSocketsMapToOurPid) {
    std::uint16_t listen_port = 0, udp_port = 0, client_port = 0;
    base::UniqueFd listener = bound_socket(AF_INET, SOCK_STREAM, &listen_port);
    ASSERT_TRUE(listener);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(listen_port);
    // The kernel completes the handshake from the listen queue, so the connect succeeds although
    // nothing calls accept.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in me{};
    // The client was never bound by hand; getsockname tells which local port the kernel chose when
    // it connected.
    socklen_t len = sizeof me;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&me), &len);
    client_port = ntohs(me.sin_port);
    base::UniqueFd udp6 = bound_socket(AF_INET6, SOCK_DGRAM, &udp_port);

    std::vector<std::uint16_t> ports = {listen_port, client_port};
    // The IPv6 socket is optional, and its port is asked for only if the bind worked.
    if (udp6) ports.push_back(udp_port);
    auto owners = port_owners(ports);
    ASSERT_TRUE(owners) << owners.error().message();
    for (const std::uint16_t port : ports) {
        SCOPED_TRACE(port);
        EXPECT_EQ((*owners)[port], std::vector<pid_t>{::getpid()});
    }
    EXPECT_EQ(is_port_in_use(listen_port), true);
    auto listening = listening_ports();
    ASSERT_TRUE(listening);
    EXPECT_TRUE(std::binary_search(listening->begin(), listening->end(), listen_port));
    // The client port has an owner but no listener, so it must be absent from the listening ports.
    EXPECT_FALSE(std::binary_search(listening->begin(), listening->end(), client_port));
    // The skip also leaves the test body, so the IPv6 checks below run just when the socket
    // exists.
    if (!udp6) GTEST_SKIP() << "no IPv6 loopback here; the IPv4 cases passed";
    EXPECT_TRUE(std::binary_search(listening->begin(), listening->end(), udp_port));

    udp6.reset();
    // A closed UDP socket leaves no TIME_WAIT row behind, so its port is unused at once.
    EXPECT_EQ(is_port_in_use(udp_port), false);
}

TEST_F(LiveProc, LikelyHoldersAnswerFromListenersOnlyWhenTheyHoldThem) {
    std::uint16_t listen_port = 0, udp_port = 0;
    base::UniqueFd listener = bound_socket(AF_INET, SOCK_STREAM, &listen_port);
    base::UniqueFd udp = bound_socket(AF_INET, SOCK_DGRAM, &udp_port);
    ASSERT_TRUE(listener && udp);
    const std::vector<pid_t> me = {::getpid()};
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ports;
        std::vector<pid_t> likely;
    };
    // Whichever way the answer is found, from the likely pids or from the full scan, it must be
    // this process alone. Pid 1 does not hold the listener, so the last case has to fall back to
    // the scan.
    const Case cases[] = {
        {"listener held by a likely pid", {listen_port}, {::getpid()}},
        {"a port without a listener", {listen_port, udp_port}, {::getpid()}},
        {"listener held by someone else", {listen_port}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owners = port_owners(c.ports, c.likely);
        ASSERT_TRUE(owners) << owners.error().message();
        for (const std::uint16_t port : c.ports) EXPECT_EQ((*owners)[port], me) << port;
    }
}

TEST_F(LiveProc, OwnProcessAndAZombieChild) {
    auto self = read_process(::getpid());
    ASSERT_TRUE(self && *self) << (self ? "gone" : self.error().message());
    EXPECT_EQ((*self)->ppid, ::getppid());
    EXPECT_EQ((*self)->pgrp, ::getpgrp());
    // A process that reads its own record is running at that moment, hence R.
    EXPECT_EQ((*self)->state, 'R');
    EXPECT_FALSE((*self)->zombie());
    EXPECT_LE((*self)->start_time, base::now_utc());
    auto exe = process_executable(::getpid());
    ASSERT_TRUE(exe && *exe);
    EXPECT_EQ(**exe, fs::read_symlink("/proc/self/exe"));

    SpawnOptions o(OnAbandon::KillGroup);
    o.program = fixture("spawn_child");
    o.args = {"exit", "0"};
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    const pid_t pid = child->pid();
    // A pidfd becomes readable when the process ends, and polling it does not reap the child. The
    // child thus stays a zombie for the checks that follow; poll returns 1 for the one ready
    // descriptor and 0 if ten seconds pass.
    base::UniqueFd pidfd(::pidfd_open(pid, 0));
    pollfd p{pidfd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);  // exited, not yet reaped

    auto entry = read_process(pid);
    ASSERT_TRUE(entry && *entry);
    EXPECT_TRUE((*entry)->zombie());
    EXPECT_EQ((*entry)->ppid, ::getpid());
    // The child leads a process group of its own, so its group id equals its pid.
    EXPECT_EQ((*entry)->pgrp, pid);
    // btime has whole seconds, so the kernel's start time is within about a second of ours.
    EXPECT_LT(std::chrono::abs((*entry)->start_time - child->started_at()),
              std::chrono::seconds(2));
    auto table = process_table();
    ASSERT_TRUE(table);
    // The search compares whole records, so the single read and the table scan must agree about
    // the zombie.
    EXPECT_NE(std::find(table->begin(), table->end(), **entry), table->end());
    const auto children = child_pids(*table, ::getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
    EXPECT_TRUE(run_io([&](auto ex) { return ps_reports_zombie(ex, pid); }));

    // Waiting reaps the child and removes its entry, so the zombie checks have to come before this
    // line and the checks for an absent process after it.
    EXPECT_EQ(run_io([&](auto ex) { return child->wait(ex); }), ExitStatus(Exited{0}));
    EXPECT_TRUE(none(read_process(pid)));
    EXPECT_TRUE(none(run_io([&](auto ex) { return ps_process_state(ex, pid); })));
    EXPECT_FALSE(run_io([&](auto ex) { return ps_reports_zombie(ex, pid); }));
}

TEST_F(LiveProc, ExecutableAndCommandLineOfAChild) {
    auto out = make_pipe();
    ASSERT_TRUE(out);
    SpawnOptions o(OnAbandon::KillGroup);
    o.program = fixture("spawn_child");
    // The argument with a space and the empty last one show that arguments are split at their NUL
    // bytes and that a trailing empty one is kept.
    o.args = {"hold", "two words", ""};
    o.stdout_fd = ChildFd::from(out->write.get());
    auto child = spawn(o);
    // Our copy of the write end is closed so that the read below meets end of file, and does not
    // block forever, if the child dies early.
    out->write.reset();
    ASSERT_TRUE(child) << child.error().message();
    // Once "ready" arrives the new program is running. Before the exec, the executable and command
    // line could still be those of this test.
    ASSERT_EQ(test::read_line(out->read.get()), "ready");
    const pid_t pid = child->pid();

    auto exe = process_executable(pid);
    ASSERT_TRUE(exe && *exe) << (exe ? "gone" : exe.error().message());
    // The kernel reports the resolved path of the executable, hence canonical, while the command
    // line below keeps the path as it was passed.
    EXPECT_EQ(**exe, fs::canonical(fixture("spawn_child")));
    auto cmd = process_command_line(pid);
    ASSERT_TRUE(cmd && *cmd);
    EXPECT_EQ(**cmd, (std::vector<std::string>{fixture("spawn_child"), "hold", "two words", ""}));
    auto state = run_io([&](auto ex) { return ps_process_state(ex, pid); });
    ASSERT_TRUE(state && *state) << (state ? "no state" : state.error().message());
    // ps may add further letters after the main state, so only the first is compared; S is a
    // sleeping process.
    EXPECT_EQ((**state)[0], 'S') << **state;
    EXPECT_FALSE(run_io([&](auto ex) { return ps_reports_zombie(ex, pid); }));

    // The child holds until it is killed, so the wait below would not return without this signal.
    // SIGKILL is 9, the number expected in the exit status.
    ASSERT_TRUE(child->kill_group(SIGKILL));
    EXPECT_EQ(run_io([&](auto ex) { return child->wait(ex); }), ExitStatus(Signaled{9}));

    // pid_max itself is never a pid.
    std::ifstream max_in("/proc/sys/kernel/pid_max");
    pid_t pid_max = 0;
    max_in >> pid_max;
    // A failed read leaves 0 here, and the lookups below would then ask about pid 0 instead.
    ASSERT_GT(pid_max, 0);
    EXPECT_TRUE(none(process_executable(pid_max)));
    EXPECT_TRUE(none(process_command_line(pid_max)));
}

}  // namespace
}  // namespace kelvane::utils
