// The kill -9 adoption loop: `kelvane run` with five services, one of them crash-looping, is
// SIGKILLed and started again ten times on one data directory. Each new kelvane must adopt what
// the killed one left running, through the markers, instead of starting it again.
//
// This program makes itself a child subreaper: the services and log relays of a killed kelvane
// become its children, not init's, so every process of the run stays in this program's tree.
// The checks look only there, and the last one can show that nothing of the run is left. Those
// orphans are reaped here as soon as they end, as init would: an unreaped zombie would still
// count as a member of its process group, and kelvane waits for a stopped group to be empty.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/decode/json_input.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "reconciler/controller_test_env.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/http_test_client.hpp"
#include "support/kelvane_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/proc_environ.hpp"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 10;
const std::vector<std::string> kHealthy = {"alpha", "beta", "gamma", "delta"};
constexpr std::string_view kCrasher = "crasher";
// One reconciliation cycle is 5 s; the first start also downloads and unpacks five archives.
constexpr auto kFirstStartBound = 120s;
constexpr auto kCycleBound = 90s;
constexpr auto kStopBound = 60s;

// ---------------------------------------------------------------------------------------------
// Processes of this program's tree, read from /proc.

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    std::string comm;
    std::vector<std::string> argv;
};

std::optional<Proc> read_proc(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const std::string stat = read_text(dir / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
        return std::nullopt;
    Proc p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    p.state = stat[close + 2];
    const char* ppid = stat.data() + close + 4;
    std::from_chars(ppid, stat.data() + stat.size(), p.ppid);
    const std::string cmdline = read_text(dir / "cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
        const auto end = cmdline.find('\0', at);
        p.argv.push_back(cmdline.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return p;
}

// The live (not zombie) descendants of this program.
std::vector<Proc> our_processes() {
    std::map<pid_t, Proc> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = 0;
        const std::string name = entry.path().filename().string();
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;
        if (auto p = read_proc(pid)) table.emplace(pid, std::move(*p));
    }
    const pid_t self = ::getpid();
    std::vector<Proc> ours;
    for (const auto& [pid, p] : table) {
        if (p.state == 'Z' || pid == self) continue;
        pid_t up = p.ppid;
        for (std::size_t steps = 0; up > 1 && up != self && steps < table.size(); ++steps) {
            auto it = table.find(up);
            up = it == table.end() ? 0 : it->second.ppid;
        }
        if (up == self) ours.push_back(p);
    }
    return ours;
}

// Asks `done` every 100 ms (each question reads files or asks the API: no need to hurry) until
// it holds; false after `bound`.
bool poll_for(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool gone(pid_t pid) {
    auto p = read_proc(pid);
    return !p || p->state == 'Z';
}

// Subreaper for the run, and the reaper of the orphans it collects. The kelvane processes are
// left to their KelvaneProcess, which waits on them through a pidfd.
class OrphanReaper {
public:
    OrphanReaper() {
        EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~OrphanReaper() {
        stop_ = true;
        thread_.join();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

private:
    void run() {
        while (!stop_) {
            siginfo_t info{};
            const int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
            const pid_t pid = info.si_pid;
            auto p = r == 0 && pid > 0 ? read_proc(pid) : std::nullopt;
            if (p && p->comm != "kelvane") {
                ::waitpid(pid, nullptr, WNOHANG);
                continue;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The manifest, the API and the files of a service.

json::Value parse(std::string_view text) {
    decode::JsonInput in(text);
    auto v = in.read_value();
    return v ? *v : json::Value{};
}

const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* at = &v;
    for (auto key : path) {
        at = at->find(key);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::uint64_t> uint_member(const json::Value& v,
                                         std::initializer_list<std::string_view> path) {
    const json::Value* at = member(v, path);
    return at && at->is_uint() ? std::optional(at->as_uint()) : std::nullopt;
}

std::string services_manifest(const std::string& archive_url) {
    auto service = [&](const std::string& name, std::vector<std::string> args,
                       std::string pattern) {
        json::Array list;
        for (auto& a : args) list.emplace_back(std::move(a));
        return json::Object{
            {"label", name},
            {"source", archive_url},
            {"type", "binary"},
            {"binary", "bin/svc"},
            {"args", std::move(list)},
            {"shutdown_timeout", "2s"},
            {"health_check", json::Object{{"method", "logpattern"}, {"pattern", pattern}}}};
    };
    json::Object services;
    // The ticks keep the logs growing; they match the health pattern too, so that they never
    // push the "ready" line out of the lines the probe reads.
    for (const auto& name : kHealthy)
        services.push_back({name, service(name, {"--tick", "250"}, "^(ready|tick [0-9]+)$")});
    // Ends at once and is never healthy, so its record only grows. Its back-off soon outgrows
    // the 5 s cycle: it then spends most of the time without a marker, waiting for its restart,
    // and the kills land there too.
    json::Object crasher =
        service(std::string(kCrasher), {"--out", "crashing", "--exit-now"}, "^ready$");
    crasher.push_back(
        {"restart", json::Object{{"mode", "always"}, {"delay", "1s"}, {"max_delay", "8s"}}});
    services.push_back({std::string(kCrasher), std::move(crasher)});
    return json::to_string(json::Object{{"version", "1"}, {"services", std::move(services)}});
}

// What one look at a service shows: the API's status and the files of its data directory.
struct Seen {
    std::string state;
    std::optional<pid_t> pid;
    std::optional<std::uint64_t> restarts;
    std::optional<pid_t> marker_pid;
    std::string binary_path;  // the marker's
    std::uintmax_t log_size = 0;
};

class KillLoop {
public:
    KillLoop() {
        files_.route("/svc.tar.gz", Reply::ok(reconciler::test::service_archive()));
        std::ofstream(root_.path() / "services.json")
            << services_manifest(files_.url("/svc.tar.gz"));
    }

    ~KillLoop() {
        if (!kelvane_) return;
        const std::vector<pid_t> pids = healthy_pids_;
        // The orderly stop: SIGTERM, and kelvane stops every service it adopted.
        kelvane_->send_signal(SIGTERM);
        EXPECT_EQ(kelvane_->wait_exit(kStopBound), utils::ExitStatus(utils::Exited{0})) << tail();
        for (pid_t pid : pids) EXPECT_TRUE(poll_for([&] { return gone(pid); }, 30s)) << pid;
        EXPECT_TRUE(poll_for([] { return our_processes().empty(); }, 30s));
        kelvane_.reset();
        // Whatever is still left of the run is in this program's tree (the services of a kelvane
        // that could not stop them): end it.
        for (const auto& p : our_processes()) {
            ADD_FAILURE() << "left running: " << p.pid << " " << p.comm;
            ::kill(p.pid, SIGKILL);
        }
    }

    bool start() {
        kelvane_.reset();
        kelvane_.emplace(root_.path(), std::vector<std::string>{"--manifest", "services.json"});
        if (!kelvane_->started()) {
            ADD_FAILURE() << "kelvane did not start\n" << tail();
            return false;
        }
        client_.emplace(kelvane_->port(), "127.0.0.1", 30s);
        return true;
    }

    bool kill() {
        if (!kelvane_->send_signal(SIGKILL)) return false;
        return kelvane_->wait_exit(30s) == utils::ExitStatus(utils::Signaled{SIGKILL});
    }

    // Waits until the new kelvane has run a whole reconciliation cycle with the manifest: the
    // second cycle to begin after the manifest was loaded. `meanwhile` is called at each look.
    bool wait_for_full_cycle(const std::function<void()>& meanwhile) {
        return poll_for(
            [&] {
                meanwhile();
                const std::string log = kelvane_->stderr_text();
                auto at = log.find("Loaded manifest from");
                int cycles = 0;
                while (at != std::string::npos) {
                    at = log.find("Manual reconciliation triggered", at + 1);
                    if (at != std::string::npos) ++cycles;
                }
                return cycles >= 2;
            },
            kCycleBound);
    }

    Seen look(std::string_view name) {
        Seen s;
        auto res = client_->get("/api/services/" + std::string(name));
        if (res && res->status == 200) {
            const json::Value v = parse(res->body);
            const json::Value* state = member(v, {"status", "state"});
            if (state && state->is_string()) s.state = state->as_string();
            if (auto pid = uint_member(v, {"status", "pid"})) s.pid = static_cast<pid_t>(*pid);
            s.restarts = uint_member(v, {"status", "restart", "count"});
        }
        const fs::path dir = service_dir(name);
        const json::Value marker = parse(read_text(dir / "instance.json"));
        if (auto pid = uint_member(marker, {"process", "pid"}))
            s.marker_pid = static_cast<pid_t>(*pid);
        if (const json::Value* path = member(marker, {"process", "binary_path"});
            path && path->is_string())
            s.binary_path = path->as_string();
        std::error_code ec;
        s.log_size = fs::file_size(dir / "stdout.log", ec);
        return s;
    }

    fs::path service_dir(std::string_view name) const {
        return kelvane_data_dir(root_.path()) / "services" / std::string(name);
    }

    void set_healthy_pids(std::vector<pid_t> pids) { healthy_pids_ = std::move(pids); }

    std::string tail() const {
        if (!kelvane_) return {};
        const std::string log = kelvane_->stderr_text();
        constexpr std::size_t kTail = 16 * 1024;
        return log.size() > kTail ? log.substr(log.size() - kTail) : log;
    }

private:
    OrphanReaper reaper_;
    LoopbackHttpServer files_;
    TempDir root_;
    std::optional<KelvaneProcess> kelvane_;
    std::optional<HttpTestClient> client_;
    std::vector<pid_t> healthy_pids_;
};

// The "tick <n>" lines of a log: 1, 2, ... with none missing or repeated.
bool ticks_in_sequence(const std::string& log, std::uint64_t& last) {
    last = 0;
    std::size_t at = 0;
    while ((at = log.find("tick ", at)) != std::string::npos) {
        std::uint64_t n = 0;
        std::from_chars(log.data() + at + 5, log.data() + log.size(), n);
        if (n != last + 1) return false;
        last = n;
        at += 5;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

TEST(AdoptionLoop, KillNineTenTimes) {
    KillLoop run;
    ASSERT_TRUE(run.start());

    // The first kelvane starts everything; the crash-looper has been restarted at least once.
    std::map<std::string, Seen> before;
    const bool up = poll_for(
        [&] {
            for (const auto& name : kHealthy) {
                Seen s = run.look(name);
                if (s.state != "Running" || !s.pid || s.marker_pid != s.pid || s.log_size == 0)
                    return false;
                before[name] = s;
            }
            auto crasher = run.look(kCrasher).restarts;
            return crasher && *crasher >= 1;
        },
        kFirstStartBound);
    ASSERT_TRUE(up) << run.tail();
    std::map<std::string, pid_t> first_pid;
    std::vector<pid_t> pids;
    for (const auto& name : kHealthy) {
        first_pid[name] = *before[name].pid;
        pids.push_back(first_pid[name]);
    }
    run.set_healthy_pids(pids);
    std::uint64_t crasher_restarts = *run.look(kCrasher).restarts;
    const std::uint64_t crasher_first = crasher_restarts;

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The last look before the kill: the counts only grow from here.
        for (const auto& name : kHealthy) before[name] = run.look(name);
        if (auto n = run.look(kCrasher).restarts; n && *n > crasher_restarts) crasher_restarts = *n;

        ASSERT_TRUE(run.kill()) << run.tail();
        ASSERT_TRUE(run.start());
        // The crash-looper's count, each time the API shows a recorded instance of it (between
        // two of its starts it has none, and shows the empty record of a service never started).
        std::vector<std::uint64_t> counts;
        ASSERT_TRUE(run.wait_for_full_cycle([&] {
            const Seen s = run.look(kCrasher);
            if (s.state == "Running" && s.pid && s.restarts) counts.push_back(*s.restarts);
        })) << run.tail();

        const std::vector<Proc> procs = our_processes();
        std::map<std::string, Seen> now;
        for (const auto& name : kHealthy) now[name] = run.look(name);
        const Seen crasher = run.look(kCrasher);

        struct Check {
            const char* what;
            std::function<bool(const std::string& name, std::string& why)> holds;
        };
        const std::vector<Check> checks = {
            {"the same process, running",
             [&](const std::string& name, std::string& why) {
                 const Seen& s = now[name];
                 why = "state " + s.state + ", pid " + std::to_string(s.pid.value_or(0)) +
                       ", first pid " + std::to_string(first_pid[name]);
                 return s.state == "Running" && s.pid == first_pid[name];
             }},
            {"never restarted",
             [&](const std::string& name, std::string& why) {
                 why = "restart count " + std::to_string(now[name].restarts.value_or(999));
                 return now[name].restarts == 0u;
             }},
            {"its marker kept, recording that process",
             [&](const std::string& name, std::string& why) {
                 why = "marker pid " + std::to_string(now[name].marker_pid.value_or(0));
                 return now[name].marker_pid == first_pid[name];
             }},
            {"its log grew, every tick in it",
             [&](const std::string& name, std::string& why) {
                 std::uint64_t last = 0;
                 const bool sequence =
                     ticks_in_sequence(read_text(run.service_dir(name) / "stdout.log"), last);
                 why = "log " + std::to_string(before[name].log_size) + " -> " +
                       std::to_string(now[name].log_size) + " bytes, last tick " +
                       std::to_string(last) + (sequence ? "" : ", ticks out of sequence");
                 return sequence && now[name].log_size > before[name].log_size;
             }},
            {"one process of it and one log relay",
             [&](const std::string& name, std::string& why) {
                 const std::string log = (run.service_dir(name) / "stdout.log").string();
                 std::vector<pid_t> services, relays;
                 for (const auto& p : procs) {
                     if (!p.argv.empty() && p.argv[0] == now[name].binary_path)
                         services.push_back(p.pid);
                     if (p.argv.size() > 1 && p.argv[1] == log) relays.push_back(p.pid);
                 }
                 why = std::to_string(services.size()) + " processes, " +
                       std::to_string(relays.size()) + " relays";
                 return services == std::vector<pid_t>{first_pid[name]} && relays.size() == 1;
             }},
        };
        for (const auto& name : kHealthy) {
            for (const auto& check : checks) {
                std::string why;
                EXPECT_TRUE(check.holds(name, why))
                    << name << ": " << check.what << " (" << why << ")";
            }
        }
        // The crash-looper's record survives the kills: its count never goes down.
        if (crasher.state == "Running" && crasher.restarts) counts.push_back(*crasher.restarts);
        std::string seen;  // "2 (x46) 3": each run of one value once
        for (std::size_t i = 0, j = 0; i < counts.size(); i = j) {
            while (j < counts.size() && counts[j] == counts[i]) ++j;
            seen += " " + std::to_string(counts[i]);
            if (j - i > 1) seen += " (x" + std::to_string(j - i) + ")";
        }
        EXPECT_TRUE(std::ranges::is_sorted(counts) &&
                    (counts.empty() || counts.front() >= crasher_restarts))
            << kCrasher << ": restart counts seen" << seen << ", was " << crasher_restarts << "\n"
            << run.tail();
        if (!counts.empty()) crasher_restarts = std::max(crasher_restarts, counts.back());
        std::string grown;
        for (const auto& name : kHealthy)
            grown += " " + name + " +" + std::to_string(now[name].log_size - before[name].log_size);
        std::cout << "round " << round << ": crasher restart counts seen" << seen << ", log bytes"
                  << grown << std::endl;
        if (::testing::Test::HasFailure()) break;
    }
    // And it went on counting.
    EXPECT_GT(crasher_restarts, crasher_first);
}

// ---------------------------------------------------------------------------------------------
// Kills inside the start window, and a service's directory deleted by hand: afterwards every
// process carrying an instance tag is one that a marker records, or it is gone.

constexpr int kWindowServices = 12;
constexpr int kWindowRounds = 6;

// Every service changes with `variant`, so that each new kelvane restarts them all: the kills
// land among spawns and marker saves. "web" listens on `port`.
std::string window_manifest(const std::string& archive_url, int variant, std::uint16_t port) {
    auto service = [&](const std::string& name, std::vector<std::string> args) {
        json::Array list;
        for (auto& a : args) list.emplace_back(std::move(a));
        return json::Object{{"label", name},           {"source", archive_url},
                            {"type", "binary"},        {"binary", "bin/svc"},
                            {"args", std::move(list)}, {"shutdown_timeout", "2s"}};
    };
    const std::string tick = variant % 2 ? "251" : "250";
    json::Object services;
    for (int i = 0; i < kWindowServices; ++i)
        services.push_back(
            {"s" + std::to_string(i), service("s" + std::to_string(i), {"--tick", tick})});
    json::Object web = service("web", {"--port", std::to_string(port), "--tick", tick});
    web.push_back({"port", port});
    services.push_back({"web", std::move(web)});
    return json::to_string(json::Object{{"version", "1"}, {"services", std::move(services)}});
}

struct WindowRun {
    OrphanReaper reaper;
    LoopbackHttpServer files;
    TempDir root;
    std::uint16_t port = free_port();
    std::optional<KelvaneProcess> kelvane;

    WindowRun() { files.route("/svc.tar.gz", Reply::ok(reconciler::test::service_archive())); }

    bool start(int variant) {
        std::ofstream(root.path() / "services.json")
            << window_manifest(files.url("/svc.tar.gz"), variant, port);
        kelvane.reset();
        kelvane.emplace(root.path(), std::vector<std::string>{"--manifest", "services.json"});
        return kelvane->started();
    }
    fs::path services_dir() const { return kelvane_data_dir(root.path()) / "services"; }
    std::string log() const { return kelvane ? kelvane->stderr_text() : std::string(); }

    // Service name -> the pid its marker records.
    std::map<std::string, pid_t> markers() const {
        std::map<std::string, pid_t> out;
        std::error_code ec;
        for (const auto& dir : fs::directory_iterator(services_dir(), ec)) {
            const json::Value m = parse(read_text(dir.path() / "instance.json"));
            if (auto pid = uint_member(m, {"process", "pid"}))
                out[dir.path().filename().string()] = static_cast<pid_t>(*pid);
        }
        return out;
    }

    // The tagged processes of the run that no marker records, as "pid (service)".
    std::vector<std::string> unrecorded() const {
        std::set<pid_t> recorded;
        for (const auto& [name, pid] : markers()) recorded.insert(pid);
        std::vector<std::string> out;
        for (const Proc& p : our_processes()) {
            auto tag = utils::environ_value(p.pid, "KELVANE_INSTANCE_ID");
            if (!tag || !*tag) continue;
            const std::string stat = read_text(fs::path("/proc") / std::to_string(p.pid) / "stat");
            // The process group is the fifth field, after the ")" that ends the name.
            std::istringstream rest(stat.substr(stat.rfind(')') + 2));
            std::string state, ppid;
            pid_t pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (!recorded.contains(pgrp)) out.push_back(std::to_string(p.pid) + " (" + **tag + ")");
        }
        return out;
    }

    // Waits for the second cycle to begin after the manifest was loaded.
    bool full_cycle() {
        return poll_for(
            [&] {
                const std::string text = log();
                auto at = text.find("Loaded manifest from");
                int cycles = 0;
                while (at != std::string::npos) {
                    at = text.find("Manual reconciliation triggered", at + 1);
                    if (at != std::string::npos) ++cycles;
                }
                return cycles >= 2;
            },
            kCycleBound);
    }
};

TEST(StartWindow, KillsAndADeletedDirectoryLeaveNoUnknownProcess) {
    WindowRun run;
    std::mt19937 random(20240501);
    for (int round = 1; round <= kWindowRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(run.start(round)) << run.log();
        ASSERT_TRUE(
            poll_for([&] { return run.log().find("Starting service:") != std::string::npos; },
                     kFirstStartBound))
            << run.log();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        ASSERT_TRUE(run.kelvane->send_signal(SIGKILL));
        ASSERT_EQ(run.kelvane->wait_exit(30s), utils::ExitStatus(utils::Signaled{SIGKILL}));
    }

    // The next run finds what the killed ones left, recorded or not.
    ASSERT_TRUE(run.start(kWindowRounds));
    ASSERT_TRUE(run.full_cycle()) << run.log();
    ASSERT_TRUE(poll_for([&] { return run.markers().size() == kWindowServices + 1; }, kCycleBound))
        << run.log();
    std::vector<std::string> left;
    EXPECT_TRUE(poll_for([&] { return (left = run.unrecorded()).empty(); }, 30s))
        << "unrecorded: " << ::testing::PrintToString(left) << "\n"
        << run.log();

    // A running service's directory deleted: its process is stopped and it starts again, and
    // no start finds its port held by an unknown process.
    const pid_t old_web = run.markers().at("web");
    const std::size_t log_at = run.log().size();
    fs::remove_all(run.services_dir() / "web");
    EXPECT_TRUE(poll_for(
        [&] {
            auto m = run.markers();
            return gone(old_web) && m.contains("web") && m.at("web") != old_web;
        },
        kCycleBound))
        << run.log().substr(log_at);
    EXPECT_EQ(run.log().find("already in use by an unknown process", log_at), std::string::npos)
        << run.log().substr(log_at);
    EXPECT_TRUE(run.unrecorded().empty()) << ::testing::PrintToString(run.unrecorded());

    // A process left without a record by a kill is stopped by the graceful shutdown too.
    const pid_t lost = run.markers().at("s0");
    fs::remove_all(run.services_dir() / "s0");
    run.kelvane->send_signal(SIGTERM);
    EXPECT_EQ(run.kelvane->wait_exit(kStopBound), utils::ExitStatus(utils::Exited{0})) << run.log();
    EXPECT_TRUE(gone(lost));
    EXPECT_TRUE(poll_for([] { return our_processes().empty(); }, 30s));
    run.kelvane.reset();
    for (const auto& p : our_processes()) {
        ADD_FAILURE() << "left running: " << p.pid << " " << p.comm;
        ::kill(p.pid, SIGKILL);
    }
}

}  // namespace
}  // namespace kelvane::test
