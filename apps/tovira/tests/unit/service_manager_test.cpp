/*
 * Drives the service manager's label parsing, unit text, unit directory and its install, status,
 * start, stop and uninstall operations. Operations are coroutines run to their end by block_on,
 * while a FakeSystemctl records the arguments of the systemctl calls and names the path of the
 * unit file. Tests therefore compare three things: the returned result or error text, the file on
 * disk and the exact call list. The fake has to exist before a manager is requested, because
 * detection looks for systemctl on PATH. One test goes further and has the real systemd-analyze
 * parse the written units.
 */
#include "system_service/service_manager.hpp"

#include "base/async/runtime.hpp"
#include "support/file_text.hpp"
#include "support/service_test_env.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tovira {
namespace {

using test::FakeSystemctl;
using test::Lines;
namespace fs = std::filesystem;

// The label's text plus ".service", as it has to appear in the recorded systemctl calls.
constexpr const char* kUnit = "com.rbq.kelvane.service";

// Dereferenced without a check because this literal is a valid label, which the ServiceLabel test
// asserts.
ServiceLabel kelvane_label() { return *parse_service_label("com.rbq.kelvane"); }

// These arguments hold nothing that needs quoting, so expected ExecStart lines can spell them bare
// after the program.
InstallRequest kelvane_request(fs::path program) {
    InstallRequest request;
    request.label = kelvane_label();
    request.program = std::move(program);
    request.args = {"run", "--api-enabled", "--api-port", "7333"};
    return request;
}

// Hands ownership of the detected manager to the caller. The kind check matters because detection
// can also answer with OpenRC, and the expectations below are about systemd's files and calls.
// Call it only once a FakeSystemctl is in place.
std::unique_ptr<ServiceManager> systemd() {
    auto manager = native_service_manager();
    EXPECT_TRUE(manager) << manager.error();
    EXPECT_EQ((*manager)->kind(), ManagerKind::Systemd);
    return std::move(*manager);
}

// Returns the whole ExecStart line without its newline, or an empty string when there is none. The
// search includes the preceding newline, so the text only matches at the start of a line. For
// "[Service]\nExecStart=x\n" the match is at 9, the line starts at 10 and the next newline is at
// 21, which gives a length of 21 - 9 - 1 = 11, the size of "ExecStart=x".
std::string exec_start_line(const std::string& unit) {
    const auto at = unit.find("\nExecStart=");
    if (at == std::string::npos) return {};
    return unit.substr(at + 1, unit.find('\n', at + 1) - at - 1);
}

TEST(ServiceLabel, ParsesThreeReverseDomainParts) {
    auto label = parse_service_label("com.rbq.kelvane");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, (ServiceLabel{"com", "rbq", "kelvane"}));
    EXPECT_EQ(label->text(), "com.rbq.kelvane");
    EXPECT_TRUE(parse_service_label("org.Some-Org.app2"));

    // Each entry breaks one rule: too few parts, an empty part in the middle, at the start or at
    // the end, too many parts, or a character other than a letter, digit or hyphen. The slash case
    // still has three parts, so only the character rule can refuse it.
    for (const char* bad : {"", "com.rbq", "com..kelvane", ".rbq.kelvane", "com.rbq.", "a.b.c.d",
                            "com.rbq.kel_vane", "com.rbq.kel vane", "com/x.rbq.kelvane"}) {
        SCOPED_TRACE(bad);
        auto refused = parse_service_label(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "\"" + std::string(bad) +
                                       "\" is not a label of the form "
                                       "qualifier.organisation.application (non-empty parts of "
                                       "letters, digits and '-')");
    }
}

TEST(SystemdUnit, ExecWordsReadBackAsWrittenBySystemd) {
    struct Case {
        std::string word;
        // True demands quotes even for a word without special characters: "/opt/kelvane" comes out
        // quoted, while "--api-port" with false stays bare.
        bool quote;
        std::string expected;
    };
    // A percent sign is doubled because systemd expands % specifiers in ExecStart. A dollar sign
    // is left alone here; the unit's ":" prefix deals with it. Valid UTF-8 such as "ü" passes
    // through inside quotes, but a stray 0xff byte is written as \xff. The literal "a\xff" "b" is
    // split because a hex escape takes in every hex digit after it, so an unsplit "\xffb" would be
    // one escape.
    const Case cases[] = {
        {"run", false, "run"},
        {"--api-port", false, "--api-port"},
        {"/opt/kelvane", true, "\"/opt/kelvane\""},
        {"/opt/my app/kelvane", false, "\"/opt/my app/kelvane\""},
        {"100%", false, "\"100%%\""},
        {"$HOME/x", true, "\"$HOME/x\""},
        {"ü", false, "\"ü\""},
        {"a\xff"
         "b",
         false, "\"a\\xffb\""},
        {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
        {"back\\slash", false, "\"back\\\\slash\""},
        {"", false, "\"\""},
        {"a\nb\tc\x1b", false, "\"a\\nb\\tc\\x1b\""},
        {";", false, "\";\""},
        {"it's", false, "\"it's\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(systemd_exec_word(c.word, c.quote), c.expected);
    }
}

// StartLimitIntervalSec=0 turns off systemd's limit on start attempts; with the limit on, a
// service that keeps crashing would end up failed for good. Restart=on-failure leaves a service
// alone after a clean exit. The ":" in front of the program, inside the quotes, stops systemd from
// substituting environment variables in the command line. WantedBy is what `systemctl enable` acts
// on.
TEST(SystemdUnit, RestartsOnFailureForeverAndStartsWithTheSession) {
    EXPECT_EQ(*systemd_unit(kelvane_request("/opt/kelvane/kelvane")),
              "[Unit]\n"
              "Description=com.rbq.kelvane\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "ExecStart=\":/opt/kelvane/kelvane\" run --api-enabled --api-port 7333\n"
              "Restart=on-failure\n"
              "RestartSec=1\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
}

TEST(SystemdUnit, UnitDirectoryFollowsTheBaseDirectoryRules) {
    struct Case {
        std::optional<std::string> config;
        std::optional<std::string> home;
        std::optional<std::string> expected;  // none: the error
    };
    // An absolute XDG_CONFIG_HOME wins. Unset, empty and relative values are treated alike and
    // fall back to .config under HOME. HOME has to be absolute too, so "relative" gives the same
    // error as no HOME.
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/systemd/user"},
        {std::nullopt, "/home/u", "/home/u/.config/systemd/user"},
        {"", "/home/u", "/home/u/.config/systemd/user"},
        {"relative/cfg", "/home/u", "/home/u/.config/systemd/user"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        // Both variables are overridden in every row, so the environment the tests are started
        // from cannot decide a result.
        test::ScopedEnv config("XDG_CONFIG_HOME", c.config);
        test::ScopedEnv home("HOME", c.home);
        auto dir = systemd_user_unit_dir();
        if (c.expected) {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(dir->string(), *c.expected);
        } else {
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error(),
                      "Cannot find the user's configuration directory: neither XDG_CONFIG_HOME "
                      "nor HOME is set to an absolute path");
        }
    }
}

TEST(NativeServiceManager, IsSystemdOnlyWhenSystemctlIsOnPath) {
    FakeSystemctl no_manager(false);
    auto none = native_service_manager();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Only systemd and openrc are supported on Linux");

    // OpenRC is recognised but serves no user-level service.
    const fs::path openrc = no_manager.root() / "empty-bin" / "openrc-run";
    // The same detection call gave an error a few lines earlier and must now find this file, so it
    // may not keep an answer from before. The file gets its execute permission separately because
    // writing text does not grant it.
    test::write_text(openrc, "#!/bin/sh\nexit 1\n");
    fs::permissions(openrc, fs::perms::owner_all);
    auto found = native_service_manager();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)->kind(), ManagerKind::OpenRc);
    // Detection itself succeeds for OpenRC; the refusal comes only when the user level is chosen.
    // Callers therefore have to check the result of set_level as well.
    auto level = (*found)->set_level(ServiceLevel::User);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error(),
              "OpenRC has no user-level services: the Kelvane service needs systemd");
}

TEST(SystemdManager, InstallWritesTheUnitAndEnablesIt) {
    FakeSystemctl systemctl;
    kelvane::test::TempDir dir;
    // The space forces quotes and the percent sign forces doubling, so one path covers both. The
    // program is not created: install does not require it to exist.
    const fs::path program = dir.path() / "my app" / "kel%vane";
    // Declared after the fake and the temp directory, so the runtime is destroyed before them.
    kelvane::async::Runtime runtime(2, 2);
    auto manager = systemd();
    ASSERT_TRUE(manager->set_level(ServiceLevel::User));
    auto installed = runtime.block_on(manager->install(kelvane_request(program)));
    ASSERT_TRUE(installed) << installed.error();

    const std::string unit = kelvane::test::read_text(systemctl.unit_path());
    EXPECT_EQ(exec_start_line(unit), "ExecStart=\":" + dir.path().string() +
                                         "/my app/kel%%vane\" run --api-enabled --api-port 7333");
    // The mask 07777 drops the file type bits that stat also puts into st_mode, and keeps the
    // set-id and sticky bits. The mode must thus be exactly rw-r--r--, with no extra bit set.
    struct stat st {};
    ASSERT_EQ(::stat(systemctl.unit_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The order counts: daemon-reload makes systemd read the new file before enable refers to the
    // unit by name.
    EXPECT_EQ(systemctl.calls(),
              (Lines{"--user daemon-reload", std::string("--user enable ") + kUnit}));
    EXPECT_TRUE(systemctl.enabled());
    EXPECT_FALSE(systemctl.active());  // installing does not start it

    // A relative path is refused and quoted back as given; it is not resolved against the working
    // directory.
    auto relative = runtime.block_on(manager->install(kelvane_request("bin/kelvane")));
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "The program path must be absolute: bin/kelvane");
}

TEST(SystemdManager, StatusIsTheUnitFileThenIsActive) {
    kelvane::async::Runtime runtime(2, 2);
    {
        // Each state gets a fake of its own, so every call list starts out empty.
        FakeSystemctl systemctl;
        auto state = runtime.block_on(systemd()->status(kelvane_label()));
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(*state, ServiceState::NotInstalled);
        EXPECT_EQ(systemctl.calls(), Lines{});  // no unit file: nothing to ask
    }
    for (bool active : {true, false}) {
        SCOPED_TRACE(active);
        FakeSystemctl systemctl;
        // Puts a unit in place without going through install, and sets what is-active will answer.
        systemctl.register_unit(active);
        auto state = runtime.block_on(systemd()->status(kelvane_label()));
        ASSERT_TRUE(state) << state.error();
        // The real `systemctl is-active` exits with a nonzero code for an inactive unit, so that
        // code alone must not be taken for a failure. A stopped service is a successful answer.
        EXPECT_EQ(*state, active ? ServiceState::Running : ServiceState::Stopped);
        EXPECT_EQ(systemctl.calls(), Lines{std::string("--user is-active ") + kUnit});
    }
    {
        // No state printed: systemctl could not ask the user's manager.
        FakeSystemctl systemctl;
        systemctl.register_unit(false);
        // Now the command gives only error text. Status must return that text as an error, without
        // its line feed, and not report Stopped.
        systemctl.fail("is-active", "Failed to connect to bus: No medium found\n");
        auto state = runtime.block_on(systemd()->status(kelvane_label()));
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), "Failed to connect to bus: No medium found");
    }
}

TEST(SystemdManager, StartStopAndTheirFailures) {
    FakeSystemctl systemctl;
    systemctl.register_unit(false);
    kelvane::async::Runtime runtime(2, 2);
    auto manager = systemd();
    ASSERT_TRUE(runtime.block_on(manager->start(kelvane_label())));
    EXPECT_TRUE(systemctl.active());
    ASSERT_TRUE(runtime.block_on(manager->stop(kelvane_label())));
    EXPECT_FALSE(systemctl.active());
    // Comparing the whole list also shows that start and stop make no additional calls, such as a
    // status query or a reload.
    EXPECT_EQ(systemctl.calls(),
              (Lines{std::string("--user start ") + kUnit, std::string("--user stop ") + kUnit}));

    // The spaces in front and the blank lines behind must be trimmed, since the text is shown to
    // the user as the error.
    systemctl.fail("stop", "  Failed to stop com.rbq.kelvane.service: Unit not loaded.\n\n");
    auto stopped = runtime.block_on(manager->stop(kelvane_label()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Failed to stop com.rbq.kelvane.service: Unit not loaded.");

    // With no output to quote, the error is built from the command line and its exit code, so a
    // failure never has an empty text.
    systemctl.fail_silently("start");
    auto started = runtime.block_on(manager->start(kelvane_label()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "`systemctl --user start com.rbq.kelvane.service` exited with code 1");
}

TEST(SystemdManager, UninstallDisablesRemovesAndReloads) {
    FakeSystemctl systemctl;
    systemctl.register_unit(false);
    kelvane::async::Runtime runtime(2, 2);
    auto manager = systemd();

    // Only the first disable fails, so the same manager can then show that a refused uninstall may
    // simply be repeated.
    systemctl.fail_once("disable", "Access denied");
    auto refused = runtime.block_on(manager->uninstall(kelvane_label()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Access denied");
    EXPECT_TRUE(fs::exists(systemctl.unit_path()));  // nothing removed behind a failure

    auto removed = runtime.block_on(manager->uninstall(kelvane_label()));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(systemctl.unit_path()));
    EXPECT_FALSE(systemctl.enabled());
    // The list spans both attempts. The first ends at its failed disable; the second disables,
    // deletes the file and then reloads, so that systemd drops a unit whose file is already gone.
    EXPECT_EQ(systemctl.calls(),
              (Lines{std::string("--user disable ") + kUnit, std::string("--user disable ") + kUnit,
                     "--user daemon-reload"}));
}

TEST(SystemdManager, RefusesACommandLineSystemdCannotTakeAndWritesNothing) {
    FakeSystemctl systemctl;
    kelvane::test::TempDir dir;
    kelvane::async::Runtime runtime(2, 2);
    auto manager = systemd();
    const std::string root = dir.path().string();
    // Builds the expected error from the path's escaped spelling. A path with a real tab is
    // reported with the two characters \t, so the message stays on one line and the offending
    // character can be seen.
    auto control = [&](const std::string& written) {
        return "systemd cannot run a program whose path holds a quote, a backslash or a control "
               "character (a tab, a line feed or the like): \"" +
               root + written + "\"";
    };
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string error;
    };
    // The literals with \x1b and \x7f are split so that the "b" after them is not read as a
    // further hex digit. The NUL argument needs the explicit length 3, because a std::string built
    // from the bare literal would stop after "a". Its program path is acceptable, so only the
    // argument check can refuse that row.
    const std::vector<Case> cases = {
        {root + "/a\tb/kelvane", {"run"}, control("/a\\tb/kelvane")},
        {root + "/a\nb/kelvane", {"run"}, control("/a\\nb/kelvane")},
        {root + "/a\x1b"
                "b/kelvane",
         {"run"},
         control("/a\\x1bb/kelvane")},
        {root + "/a\x7f"
                "b/kelvane",
         {"run"},
         control("/a\\x7fb/kelvane")},
        {root + "/say \"hi\"/kelvane", {"run"}, control("/say \\\"hi\\\"/kelvane")},
        {root + "/it's/kelvane", {"run"}, control("/it's/kelvane")},
        {root + "/back\\slash/kelvane", {"run"}, control("/back\\\\slash/kelvane")},
        {root + "/kelvane",
         {"run", std::string("a\0b", 3)},
         "An argument holds a NUL byte, which no command line can carry: \"a\\x00b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        InstallRequest request = kelvane_request(c.program);
        request.args = c.args;
        auto installed = runtime.block_on(manager->install(std::move(request)));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
    }
    // Not even the unit directory may have been created, so the command line has to be checked
    // before the first write.
    EXPECT_FALSE(fs::exists(systemctl.unit_path().parent_path()));
    EXPECT_EQ(systemctl.calls(), Lines{});
}

// The words of the "Command Line:" that `systemd-analyze` prints for a unit it loaded: bare
// words, or double-quoted ones with backslash escapes (\\ \" \$ \` , C escapes, \NNN octal).
std::optional<std::vector<std::string>> parse_dumped_command_line(std::string_view line) {
    // Returns nothing for an unclosed quote, a backslash at the end or an unknown escape, so a
    // dump it cannot read fails the test instead of being compared as a guess. Runs of spaces
    // between words count as one separator.
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        // A bare word ends at the next space or at the end of the line and is taken literally,
        // with no escapes decoded.
        if (line[i] != '"') {
            while (i < line.size() && line[i] != ' ') word += line[i++];
            words.push_back(word);
            continue;
        }
        // Starts after the opening quote and has no condition of its own: it ends at the closing
        // quote or by returning. Each `continue` still passes through the ++i.
        for (++i;; ++i) {
            if (i >= line.size()) return std::nullopt;
            char c = line[i];
            if (c == '"') break;
            if (c != '\\') {
                word += c;
                continue;
            }
            if (++i >= line.size()) return std::nullopt;
            c = line[i];
            // `named` and `value` run in parallel: the position of a letter in one is the position
            // of its character in the other. For \n the letter is found at 3, and value[3] is the
            // line feed.
            const std::string_view plain = "\\\"$`", named = "abfnrtv", value = "\a\b\f\n\r\t\v";
            if (plain.find(c) != std::string_view::npos) {
                word += c;
            } else if (auto at = named.find(c); at != std::string_view::npos) {
                word += value[at];
            } else if (c >= '0' && c <= '3' && i + 2 < line.size()) {
                // Three octal digits form one byte. The first may be at most 3, which keeps the
                // result within a byte: \377 is 3*64 + 7*8 + 7 = 255. The escape \033 gives 0 + 24
                // + 3 = 27, the ESC character.
                word += static_cast<char>((c - '0') * 64 + (line[i + 1] - '0') * 8 +
                                          (line[i + 2] - '0'));
                // Skips two of the three digits; the loop's own ++i steps past the last one.
                i += 2;
            } else {
                return std::nullopt;
            }
        }
        // Steps over the closing quote. The word is then stored even when empty, so "" counts as
        // an argument.
        ++i;
        words.push_back(word);
    }
    return words;
}

// systemd itself reads back every unit we write: `systemd-analyze verify` loads it (and fails
// when the program it names does not exist), and its debug dump shows the command line it parsed.
TEST(SystemdManager, SystemdReadsBackTheCommandLineOfEveryWrittenUnit) {
    FakeSystemctl systemctl;
    kelvane::test::TempDir dir;
    const fs::path runtime_dir = dir.path() / "runtime";
    fs::create_directories(runtime_dir);
    // The base directory rules want XDG_RUNTIME_DIR to be accessible to its owner alone, and a
    // systemd user instance relies on that variable.
    fs::permissions(runtime_dir, fs::perms::owner_all);
    test::ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", runtime_dir.string());
    kelvane::async::Runtime runtime(2, 2);
    auto manager = systemd();

    struct Case {
        std::string name;  // of the program's directory, and one argument
        std::vector<std::string> more_args = {};
    };
    // Names such as ${HOME}, $$ and %h are ones systemd would replace if they reached it
    // unprotected, and the comparison would then show a different word. Each name is tried in both
    // positions, as part of the program's path and as an argument.
    const std::vector<Case> cases = {
        {"my app"},
        {"a$b"},
        {"${HOME}"},
        {"$$"},
        {"100%"},
        {"%h"},
        {"semi;colon"},
        {"`tick`"},
        {"ü"},
        {"not\xff"
         "utf8"},
        // What a program's path may not hold, an argument may.
        {"plain", {"say \"hi\"", "it's", "back\\slash", "tab\there\nline\x1b", "$HOME", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = dir.path() / "programs" / c.name / "kelvane";
        fs::create_directories(program.parent_path());
        test::write_text(program, "#!/bin/sh\n");
        // Verification wants a program that can be executed, not just a file that exists.
        fs::permissions(program, fs::perms::owner_all);
        InstallRequest request = kelvane_request(program);
        request.args.push_back(c.name);
        request.args.insert(request.args.end(), c.more_args.begin(), c.more_args.end());
        // Worked out before install, because the request is moved into that call and may not be
        // read afterwards. The program's path comes first, as argv[0].
        const std::vector<std::string> expected = [&] {
            std::vector<std::string> argv{program.string()};
            argv.insert(argv.end(), request.args.begin(), request.args.end());
            return argv;
        }();
        // The label is the same in every round, so each install also replaces the unit file of the
        // round before.
        auto installed = runtime.block_on(manager->install(std::move(request)));
        ASSERT_TRUE(installed) << installed.error();

        // Debug logging makes systemd-analyze print the parsed unit. Log lines go to standard
        // error, and popen reads only standard output, hence the 2>&1.
        const std::string command = "SYSTEMD_LOG_LEVEL=debug systemd-analyze --user verify '" +
                                    systemctl.unit_path().string() + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        // Reads until the pipe ends before pclose is called; closing early could break off a child
        // that is still writing.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        ASSERT_EQ(status, 0) << output;

        // The search for the command line starts at this unit's own dump, so one belonging to
        // another unit printed earlier cannot be picked up.
        const auto unit_at = output.find("-> Unit com.rbq.kelvane.service:");
        ASSERT_NE(unit_at, std::string::npos) << output;
        const std::string_view marker = "Command Line: ";
        const auto line_at = output.find(marker, unit_at);
        ASSERT_NE(line_at, std::string::npos) << output;
        const auto start = line_at + marker.size();
        // Cutting at the first line feed is enough even for the argument that contains one, since
        // the dump writes it as an escape.
        const std::string line = output.substr(start, output.find('\n', start) - start);
        auto argv = parse_dumped_command_line(line);
        ASSERT_TRUE(argv) << line;
        EXPECT_EQ(*argv, expected) << line;
    }
}

}  // namespace
}  // namespace tovira
