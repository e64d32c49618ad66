// The tray icon and its menu, shown through the Ayatana AppIndicator library, which is loaded at
// run time ("libayatana-appindicator3.so.1", then "libappindicator3.so.1"): the executable does
// not depend on it, and a desktop without it gets create()'s error, which ends the start with a
// clear message (status 101).
//
//   auto tray = TrayIcon::create({"com.rbq.tovira", "Tovira - embedded mode", icon_dir},
//                                entries, [](std::string_view id) { ... });
//
// On a desktop without a tray host (no status-notifier watcher on the session bus) the menu is
// built but no icon is shown.
//
// The library has no tooltip call: the title (which status-notifier hosts show on hover) carries
// the tooltip text. The icon is the application's own SVG, written to `icon_dir` as
// "tovira.svg". Main loop only; the object must outlive the main loop's use of the menu.
#pragma once

#include "shell/result.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::shell {

// One row of the tray's menu.
struct MenuEntry {
    enum class Kind { Item, Separator, Quit };
    Kind kind = Kind::Item;
    std::string id;  // what the activation callback receives
    std::string label;
    bool enabled = true;

    bool operator==(const MenuEntry&) const = default;
};

struct TraySettings {
    std::string id;       // the indicator's identifier
    std::string tooltip;  // shown as the title
    std::filesystem::path icon_dir;
    // Tried in order; tests pass names that do not exist.
    std::vector<std::string> libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

class TrayIcon {
public:
    // The error names what is missing: the library, a symbol, the icon file.
    static Result<std::unique_ptr<TrayIcon>> create(
        const TraySettings& settings, std::span<const MenuEntry> entries,
        std::function<void(std::string_view id)> on_activate, std::function<void()> on_quit);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    struct Library;  // the loaded library's functions (tray_backend.cpp)

private:
    TrayIcon() = default;
    std::unique_ptr<Library> library_;
    void* indicator_ = nullptr;  // AppIndicator*
    void* menu_ = nullptr;       // GtkMenu*
    std::function<void(std::string_view)> on_activate_;
    std::function<void()> on_quit_;
    std::vector<std::string> ids_;  // the item ids, alive as long as the menu
};

}  // namespace tovira::shell
