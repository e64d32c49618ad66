// Our client of the system's service manager: registers, starts, stops, removes and queries a
// service by its reverse-domain label. On Linux that is the user's systemd, driven through
// `systemctl --user` (run by argv, never through a shell) with a unit file that we write.
//
//   KV_TRY(auto manager, native_service_manager());
//   KV_TRY_VOID(manager->set_level(ServiceLevel::User));
//   KV_TRY(ServiceLabel label, parse_service_label("com.rbq.kelvane"));
//   co_await manager->install(InstallRequest{label, "/opt/kelvane", {"run"}});
//   co_await manager->start(label);
//   ServiceState s = *co_await manager->status(label);    // NotInstalled, Running or Stopped
//
// Errors are plain texts: a failed command's standard error, trimmed, or a sentence saying what
// could not be done.
//
// systemd, user level. The unit `{label}.service` lives in `$XDG_CONFIG_HOME/systemd/user/`
// (XDG_CONFIG_HOME: an absolute path; otherwise `$HOME/.config`). The operations:
//   install   write the unit (atomically, mode 0644: the request's `contents` when given,
//             otherwise systemd_unit(request)), `daemon-reload`, then `enable` when autostart.
//             The program must be an absolute path ("The program path must be absolute: {path}")
//             that systemd_unit can write; otherwise nothing is written, reloaded or enabled
//   uninstall `disable`, remove the unit file, `daemon-reload`
//   start     `start {label}.service`;  stop  `stop {label}.service`
//   status    NotInstalled when the unit file is absent; otherwise Running when `is-active`
//             prints "active", Stopped when it prints any other state
// The system level is not served: set_level(System) fails.
//
// OpenRC (found when `openrc-run` is on PATH and `systemctl` is not) has no user-level services:
// its manager refuses set_level(User), and every operation.
//
// Thread-safety: a manager is one task's object; the free functions are safe anywhere. The
// operations are coroutines that run `systemctl` without blocking the runtime; file writes go to
// the blocking pool. They read the environment (PATH, HOME, XDG_CONFIG_HOME) when called.
#pragma once

#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "shell/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira {

// A reverse-domain label: qualifier.organisation.application, e.g. "com.rbq.kelvane".
struct ServiceLabel {
    std::string qualifier;
    std::string organisation;
    std::string application;

    std::string text() const;
    bool operator==(const ServiceLabel&) const = default;
};

// Exactly three parts separated by '.', each non-empty and made of ASCII letters, digits and '-'.
// Error: "\"{text}\" is not a label of the form qualifier.organisation.application (non-empty
// parts of letters, digits and '-')".
shell::Result<ServiceLabel> parse_service_label(std::string_view text);

enum class ServiceLevel { System, User };
enum class ServiceState { NotInstalled, Running, Stopped };
enum class ManagerKind { Systemd, OpenRc, Launchd };

struct InstallRequest {
    ServiceLabel label;
    std::filesystem::path program;
    std::vector<std::string> args;
    // The definition text to register as it is; none: the manager builds its own.
    std::optional<std::string> contents;
    bool autostart = true;           // start with the user's session
    bool restart_on_failure = true;  // the manager restarts the service when it fails
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual ManagerKind kind() const = 0;
    virtual shell::Result<void> set_level(ServiceLevel level) = 0;
    virtual kelvane::async::awaitable<shell::Result<void>> install(InstallRequest request) = 0;
    virtual kelvane::async::awaitable<shell::Result<void>> uninstall(ServiceLabel label) = 0;
    virtual kelvane::async::awaitable<shell::Result<void>> start(ServiceLabel label) = 0;
    virtual kelvane::async::awaitable<shell::Result<void>> stop(ServiceLabel label) = 0;
    virtual kelvane::async::awaitable<shell::Result<ServiceState>> status(ServiceLabel label) = 0;
};

// The manager of the running system: systemd when `systemctl` is on PATH, else OpenRC when
// `openrc-run` is, else the error "Only systemd and openrc are supported on Linux".
shell::Result<std::unique_ptr<ServiceManager>> native_service_manager();

// The directory of the user's unit files (see above). Error when neither XDG_CONFIG_HOME nor
// HOME is an absolute path: "Cannot find the user's configuration directory: neither
// XDG_CONFIG_HOME nor HOME is set to an absolute path".
shell::Result<std::filesystem::path> systemd_user_unit_dir();

// The unit systemd gets for `request`: [Unit] with Description={label} and
// StartLimitIntervalSec=0 (restarts are never given up), [Service] with ExecStart= the program
// with the ":" prefix (systemd expands no $VAR on that line) and the arguments, each one
// systemd_exec_word, Restart=on-failure and RestartSec=1 when asked, [Install] with
// WantedBy=default.target:
//   ExecStart=":/opt/my app/kelvane" run --api-enabled --api-port 7333
// Refused, so that no unit systemd would not load is ever written: a program path with a quote
// (' or "), a backslash or a control character, which systemd does not run whatever the quoting
// ("systemd cannot run a program whose path holds a quote, a backslash or a control character (a
// tab, a line feed or the like): {path as a unit word}"), and an argument with a NUL byte ("An
// argument holds a NUL byte, which no command line can carry: {argument as a unit word}").
// Arguments may hold anything else.
shell::Result<std::string> systemd_unit(const InstallRequest& request);

// One word of an ExecStart= line (whose program carries the ":" prefix), read back by systemd as
// exactly `word`: "%" doubled (no specifier is expanded; "$" needs nothing under ":"), and
// between double quotes (always when `quote`, and whenever the word is empty or holds anything
// but letters, digits and "-_./:=+,@") with '\\' and '"' escaped, control characters written as
// C escapes ("\n", "\x1b"), and bytes above 0x7f as they are in UTF-8 text, else as "\xNN"
// (systemd ignores a line that is not UTF-8).
std::string systemd_exec_word(std::string_view word, bool quote);

}  // namespace tovira
