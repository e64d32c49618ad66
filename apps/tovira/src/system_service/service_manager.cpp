/*
 * Drives the user's systemd through `systemctl --user`, writing the unit file itself, and answers
 * with refusals where OpenRC is found instead. native_service_manager picks the implementation
 * from what PATH holds. A label and a program then become unit text through systemd_unit and
 * systemd_exec_word, a file in the user's unit directory, and finally systemctl commands that load
 * and control it. The file and the commands share one unit name derived from the label, so the two
 * must stay in step. The systemd manager stores just the path of systemctl, so installed and
 * running states are looked up afresh on each query.
 */
#include "system_service/service_manager.hpp"

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "system_service/command_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tovira {

namespace {

namespace fs = std::filesystem;
using kelvane::async::awaitable;

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values; bytes above 0x7f are simply not alphanumeric here.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A label becomes a file name and a systemctl argument, so keeping '/' out holds the unit file
// inside its directory. Refusing '.' is what limits a label to three parts.
bool label_part_ok(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part) {
        if (!ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

// What execvp does for a name without '/', except that an empty PATH entry (the working
// directory) is skipped: a program found there would be whatever the directory holds.
std::optional<fs::path> find_on_path(std::string_view name) {
    // The default applies when PATH is unset. A PATH that is set but empty is one empty entry,
    // which is skipped, so nothing is found.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    // Takes one entry per turn: "/a::/b" gives "/a", then an empty entry, then "/b". For the last
    // entry colon is npos, so substr yields all that remains and the loop ends after trying it.
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            // A directory can pass the X_OK test too, hence the check for a regular file, which
            // follows links. With ec an unreadable entry counts as no match instead of throwing.
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

// "com.rbq.kelvane" gives "com.rbq.kelvane.service", used both as the file's name and as the unit
// systemctl is told to act on.
std::string unit_name(const ServiceLabel& label) { return label.text() + ".service"; }

bool safe_unquoted(char c) {
    return ascii_alnum(c) || std::string_view("-_./:=+,@").find(c) != std::string_view::npos;
}

class SystemdUserManager final : public ServiceManager {
public:
    explicit SystemdUserManager(fs::path systemctl) : systemctl_(std::move(systemctl)) {}

    ManagerKind kind() const override { return ManagerKind::Systemd; }

    // Nothing is stored for the user level, because argv puts --user on every command.
    shell::Result<void> set_level(ServiceLevel level) override {
        if (level == ServiceLevel::System) {
            return std::unexpected(
                std::string("System-level services are not supported: only the user's services "
                            "are managed"));
        }
        return {};
    }

    // Registers the service without starting it; a service already running keeps running on its
    // old definition until it is restarted. An existing unit file of the same name is replaced.
    awaitable<shell::Result<void>> install(InstallRequest request) override {
        // systemd would look a relative program up on its own PATH: some other program.
        if (!request.program.is_absolute()) {
            co_return std::unexpected("The program path must be absolute: " +
                                      kelvane::base::display_path(request.program));
        }
        std::string text;
        if (request.contents) {
            text = *request.contents;
        } else {
            // Built before anything touches the disk, so a refused request leaves no trace. Text
            // supplied in `contents` skips these checks and is written as it is.
            KV_CO_TRY(text, systemd_unit(request));
        }
        KV_CO_TRY(fs::path dir, systemd_user_unit_dir());
        const bool autostart = request.autostart;
        const std::string unit = unit_name(request.label);
        // The lambda owns copies of all it uses, since it runs on the blocking pool and not in
        // this coroutine.
        auto write = [dir, path = dir / unit, text = std::move(text)]() -> shell::Result<void> {
            auto made = kelvane::base::make_dirs(dir, 0755, "Failed to create unit directory");
            if (!made) return std::unexpected(made.error().message());
            auto written = kelvane::base::atomic_write(path, text, 0644);
            if (!written) return std::unexpected(written.error().message());
            return {};
        };
        // The order matters: daemon-reload makes systemd read the file just written, and enable
        // acts on its [Install] section. Nothing is rolled back, so when a later step fails the
        // file stays and status no longer answers NotInstalled.
        KV_CO_TRY_VOID(co_await kelvane::async::blocking(write));
        KV_CO_TRY_VOID(co_await systemctl("daemon-reload"));
        if (autostart) KV_CO_TRY_VOID(co_await systemctl("enable", unit));
        co_return shell::Result<void>{};
    }

    awaitable<shell::Result<void>> uninstall(ServiceLabel label) override {
        KV_CO_TRY(fs::path dir, systemd_user_unit_dir());
        // Runs while the unit file still exists, and a failure here keeps the file. Disabling does
        // not stop a running service; the caller does that first.
        KV_CO_TRY_VOID(co_await systemctl("disable", unit_name(label)));
        auto remove = [path = dir / unit_name(label)]() -> shell::Result<void> {
            std::error_code ec;
            // A file that is already gone is no error: remove then returns false and leaves ec
            // clear.
            fs::remove(path, ec);
            if (ec) {
                return std::unexpected("Failed to remove " + kelvane::base::display_path(path) +
                                       ": " + ec.message());
            }
            return {};
        };
        KV_CO_TRY_VOID(co_await kelvane::async::blocking(remove));
        co_return co_await systemctl("daemon-reload");
    }

    awaitable<shell::Result<void>> start(ServiceLabel label) override {
        co_return co_await systemctl("start", unit_name(label));
    }

    awaitable<shell::Result<void>> stop(ServiceLabel label) override {
        co_return co_await systemctl("stop", unit_name(label));
    }

    // The unit file decides whether the service is installed, and systemctl is asked just for
    // whether it runs. Passing states count as Stopped, so a service still "activating" is not yet
    // Running.
    awaitable<shell::Result<ServiceState>> status(ServiceLabel label) override {
        KV_CO_TRY(fs::path dir, systemd_user_unit_dir());
        auto exists = [path = dir / unit_name(label)]() -> shell::Result<bool> {
            std::error_code ec;
            // symlink_status looks at the entry itself, so a dangling link still counts as
            // installed. A missing file may also be reported through ec, which is why that one
            // code is let through; any other, such as permission denied, must not pass for
            // NotInstalled.
            const bool present = fs::exists(fs::symlink_status(path, ec));
            if (ec && ec != std::errc::no_such_file_or_directory) {
                return std::unexpected("Failed to read " + kelvane::base::display_path(path) +
                                       ": " + ec.message());
            }
            return present;
        };
        KV_CO_TRY(bool present, co_await kelvane::async::blocking(exists));
        if (!present) co_return ServiceState::NotInstalled;
        // is-active exits non-zero for every state but "active", so its output decides; no
        // output at all means systemctl could not tell (no user manager, for one).
        const std::string unit = unit_name(label);
        KV_CO_TRY(CommandOutput out, co_await run("is-active", unit));
        // The printed state ends with a line feed, so "active\n" must be trimmed before the
        // comparison. `state` is a view, and `out` has to outlive it.
        const std::string_view state = trim(out.out);
        if (state.empty()) {
            co_return std::unexpected(describe_failure(out, command_line("is-active", unit)));
        }
        co_return state == "active" ? ServiceState::Running : ServiceState::Stopped;
    }

private:
    // Every call is one verb, on one unit or none.
    static std::vector<std::string> argv(const std::string& verb, const std::string& unit) {
        // Gives {"--user", "start", "com.rbq.kelvane.service"}, or just two words for
        // daemon-reload. An empty unit is left out because it would reach systemctl as an empty
        // argument.
        std::vector<std::string> args = {"--user", verb};
        if (!unit.empty()) args.push_back(unit);
        return args;
    }

    // Text for error messages, never executed. It is built from argv so that it names the command
    // that really ran.
    static std::string command_line(const std::string& verb, const std::string& unit) {
        std::string line = "systemctl";
        for (const auto& a : argv(verb, unit)) line += " " + a;
        return line;
    }

    // Fails when the command could not be run at all; a non-zero exit comes back as ordinary
    // output for the caller to judge. The strings are taken by value so that the coroutine keeps
    // its own copies while suspended.
    awaitable<shell::Result<CommandOutput>> run(std::string verb, std::string unit) {
        auto out = co_await run_command(systemctl_, argv(verb, unit));
        if (!out) {
            co_return std::unexpected("Failed to run " + kelvane::base::display_path(systemctl_) +
                                      ": " + out.error());
        }
        co_return std::move(*out);
    }

    // For verbs where a non-zero exit means failure. status calls run directly instead, as
    // is-active exits non-zero for a service that is merely stopped.
    awaitable<shell::Result<void>> systemctl(std::string verb, std::string unit = {}) {
        KV_CO_TRY(CommandOutput out, co_await run(verb, unit));
        if (!out.succeeded()) {
            co_return std::unexpected(describe_failure(out, command_line(verb, unit)));
        }
        co_return shell::Result<void>{};
    }

    fs::path systemctl_;
};

// OpenRC runs services for the whole system only; we register user services, so it can do
// nothing for us.
class OpenRcManager final : public ServiceManager {
public:
    ManagerKind kind() const override { return ManagerKind::OpenRc; }
    // Refuses either level, so a caller that sets the level first stops here before trying an
    // operation.
    shell::Result<void> set_level(ServiceLevel) override { return std::unexpected(refusal()); }
    awaitable<shell::Result<void>> install(InstallRequest) override {
        co_return std::unexpected(refusal());
    }
    awaitable<shell::Result<void>> uninstall(ServiceLabel) override {
        co_return std::unexpected(refusal());
    }
    awaitable<shell::Result<void>> start(ServiceLabel) override {
        co_return std::unexpected(refusal());
    }
    awaitable<shell::Result<void>> stop(ServiceLabel) override {
        co_return std::unexpected(refusal());
    }
    awaitable<shell::Result<ServiceState>> status(ServiceLabel) override {
        co_return std::unexpected(refusal());
    }

private:
    static std::string refusal() {
        return "OpenRC has no user-level services: the Kelvane service needs systemd";
    }
};

}  // namespace

// The inverse of parse_service_label for a valid label; it checks nothing itself.
std::string ServiceLabel::text() const {
    return qualifier + "." + organisation + "." + application;
}

shell::Result<ServiceLabel> parse_service_label(std::string_view text) {
    const auto first = text.find('.');
    // When there is no first dot, npos is passed on, since npos + 1 would wrap to 0 and search
    // from the start again. For "com.rbq.kelvane" the dots are at 3 and 7, and the middle part is
    // the 3 characters from 4.
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second != std::string_view::npos) {
        ServiceLabel label{std::string(text.substr(0, first)),
                           std::string(text.substr(first + 1, second - first - 1)),
                           std::string(text.substr(second + 1))};
        // The third part takes everything after the second dot, so "a.b.c.d" yields "c.d" and
        // fails here on its dot.
        if (label_part_ok(label.qualifier) && label_part_ok(label.organisation) &&
            label_part_ok(label.application)) {
            return label;
        }
    }
    return std::unexpected("\"" + std::string(text) +
                           "\" is not a label of the form qualifier.organisation.application "
                           "(non-empty parts of letters, digits and '-')");
}

shell::Result<std::unique_ptr<ServiceManager>> native_service_manager() {
    if (auto systemctl = find_on_path("systemctl")) {
        // The path found is kept, so later commands run this same executable even if PATH changes.
        return std::make_unique<SystemdUserManager>(std::move(*systemctl));
    }
    if (find_on_path("openrc-run")) return std::make_unique<OpenRcManager>();
    return std::unexpected(std::string("Only systemd and openrc are supported on Linux"));
}

// Only works out the path; install creates the directory. An empty variable is treated like an
// unset one, because its first character is the terminator and not '/'.
shell::Result<fs::path> systemd_user_unit_dir() {
    // A relative XDG_CONFIG_HOME counts as unset, as other XDG-aware programs treat it.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return fs::path(config) / "systemd" / "user";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return fs::path(home) / ".config" / "systemd" / "user";
    }
    return std::unexpected(
        std::string("Cannot find the user's configuration directory: neither XDG_CONFIG_HOME nor "
                    "HOME is set to an absolute path"));
}

namespace {

// Without the cast, a signed char would make bytes from 0x80 up negative, and UTF-8 text would be
// taken for control characters.
bool control_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// What systemd refuses in the path of a command's program, however it is quoted or escaped
// ("Executable name contains special characters").
bool unsafe_in_program(char c) { return control_char(c) || c == '"' || c == '\'' || c == '\\'; }

}  // namespace

shell::Result<std::string> systemd_unit(const InstallRequest& request) {
    const std::string& program = request.program.native();
    // A unit systemd cannot load must never be written (nor enabled).
    if (std::any_of(program.begin(), program.end(), unsafe_in_program)) {
        // The path is shown in its escaped form, so a line feed or tab in it is visible and the
        // message stays on one line.
        return std::unexpected(
            "systemd cannot run a program whose path holds a quote, a backslash or a control "
            "character (a tab, a line feed or the like): " +
            systemd_exec_word(program, true));
    }
    for (const auto& arg : request.args) {
        if (arg.find('\0') != std::string::npos) {
            return std::unexpected(
                "An argument holds a NUL byte, which no command line can carry: " +
                systemd_exec_word(arg, true));
        }
    }
    // ":" turns off systemd's $VAR expansion for the whole command line, so every word, the
    // program's path and argv[0] among them, is taken as it is written.
    std::string exec = systemd_exec_word(":" + program, true);
    // Arguments are quoted just where needed: "run" stays bare, while "my file" gets double
    // quotes.
    for (const auto& arg : request.args) exec += " " + systemd_exec_word(arg, false);
    // The label goes in unescaped, which relies on parse_service_label having allowed nothing but
    // letters, digits, '-' and the dots between parts.
    std::string unit = "[Unit]\nDescription=" + request.label.text() + "\n";
    // The same flag is tested twice because this setting belongs to [Unit], whereas Restart and
    // RestartSec belong to [Service].
    if (request.restart_on_failure) unit += "StartLimitIntervalSec=0\n";
    unit += "\n[Service]\nExecStart=" + exec + "\n";
    if (request.restart_on_failure) unit += "Restart=on-failure\nRestartSec=1\n";
    // Written whether or not autostart is set; it has no effect until the unit is enabled.
    unit += "\n[Install]\nWantedBy=default.target\n";
    return unit;
}

std::string systemd_exec_word(std::string_view word, bool quote) {
    // An empty word must be written as "" or it would vanish from the command line and shift the
    // arguments after it.
    bool quoted = quote || word.empty();
    for (char c : word) quoted = quoted || !safe_unquoted(c);
    // systemd ignores a line that is not UTF-8, but reads \xNN escapes as raw bytes.
    const bool raw_utf8 = kelvane::base::is_valid_utf8(word);
    std::string out;
    if (quoted) out += '"';
    for (char c : word) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            // "100%" becomes "100%%", and the word is quoted as well because '%' is not among the
            // characters safe_unquoted accepts.
            case '%':
                out += "%%";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Byte 0x1b becomes \x1b. An "é" in UTF-8 (0xc3 0xa9) passes unchanged, but a lone
                // 0xe9 makes the word invalid and becomes \xe9, as does every other high byte in
                // that word.
                if (control_char(c) || (u >= 0x80 && !raw_utf8)) {
                    // Holds a backslash, 'x', two digits and the terminator. The unsigned value is
                    // at most 0xff, so two digits are always enough, and padding to two keeps a
                    // following hex digit from being read as part of the escape.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", u);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    if (quoted) out += '"';
    return out;
}

}  // namespace tovira
