/*
 * Loads an indicator library at run time, writes the icon file, builds a GTK menu from the entries
 * and, if a tray host answers on the session bus, shows an indicator with that menu. Menu clicks
 * reach the caller's callbacks through raw pointers to the TrayIcon, so it has to stay at one
 * address and outlive the clicks. Without a host, creation still succeeds, with a menu and no
 * indicator.
 */
#include "shell/tray_backend.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "shell/embedded_files.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace tovira::shell {

// The library's functions we call, resolved with dlsym; the header gives their types only.
struct TrayIcon::Library {
    void* handle = nullptr;
    decltype(&app_indicator_new_with_path) new_with_path = nullptr;
    decltype(&app_indicator_set_status) set_status = nullptr;
    decltype(&app_indicator_set_menu) set_menu = nullptr;
    decltype(&app_indicator_set_title) set_title = nullptr;

    // Closing may unmap the code behind the function pointers, so nothing may call them after
    // this. It also covers a load that found the library but not all its functions.
    ~Library() {
        if (handle) dlclose(handle);
    }
};

namespace {

// F is deduced from the field passed in, so the cast takes the type the library's header declares.
template <class F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

Result<std::unique_ptr<TrayIcon::Library>> load(const std::vector<std::string>& names) {
    auto library = std::make_unique<TrayIcon::Library>();
    std::string tried;
    for (const auto& name : names) {
        // RTLD_NOW makes a library with unresolved functions fail here, where the next name can
        // still be tried, and not at a later call. RTLD_LOCAL keeps its symbols out of later
        // lookups by other libraries.
        library->handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library->handle) break;
        tried += (tried.empty() ? "" : ", ") + name;
    }
    if (!library->handle) {
        return std::unexpected("Failed to load the tray library (tried " + tried + ")");
    }
    bool ok = resolve(library->handle, "app_indicator_new_with_path", library->new_with_path) &&
              resolve(library->handle, "app_indicator_set_status", library->set_status) &&
              resolve(library->handle, "app_indicator_set_menu", library->set_menu) &&
              resolve(library->handle, "app_indicator_set_title", library->set_title);
    // The && chain stops at the first missing function, so dlerror() describes that one. The text
    // is copied before `library` goes out of scope and closes the handle.
    if (!ok) return std::unexpected(std::string("The tray library lacks a function: ") + dlerror());
    return library;
}

// Whether a tray host (a status-notifier watcher) runs on the session bus. Without one the
// library falls back to an X11 status icon after a while, and that path has been seen to crash
// inside the library on desktops without a system tray; there is nothing to show the icon on
// there anyway.
bool tray_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Asks the bus whether the watcher's name has an owner, waiting at most 2000 ms. A failed or
    // timed-out call gives no reply, and `owned` stays FALSE, which counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(
    const TraySettings& settings, std::span<const MenuEntry> entries,
    std::function<void(std::string_view)> on_activate, std::function<void()> on_quit) {
    auto library = load(settings.libraries);
    if (!library) return std::unexpected(library.error());

    // Done before the host check, so a directory or file that can't be written is an error even on
    // a desktop that would show no icon.
    if (auto made = kelvane::base::make_dirs(settings.icon_dir, 0700); !made) {
        return std::unexpected("Failed to write the tray icon: " + made.error().message());
    }
    if (auto written =
            kelvane::base::atomic_write(settings.icon_dir / "tovira.svg", embedded::app_icon());
        !written) {
        return std::unexpected("Failed to write the tray icon: " + written.error().message());
    }

    std::unique_ptr<TrayIcon> tray(new TrayIcon());
    tray->library_ = std::move(*library);
    tray->on_activate_ = std::move(on_activate);
    tray->on_quit_ = std::move(on_quit);
    // The menu items hold pointers to strings in ids_. Reserving room for all entries up front
    // keeps emplace_back from reallocating and leaving those pointers dangling.
    tray->ids_.reserve(entries.size());

    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
        GtkWidget* item = nullptr;
        if (entry.kind == MenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            if (entry.kind == MenuEntry::Kind::Quit) {
                // The swapped form passes the TrayIcon as the first argument, so the handler needs
                // no item.
                g_signal_connect_swapped(item, "activate", G_CALLBACK(+[](gpointer self) {
                                             auto* t = static_cast<TrayIcon*>(self);
                                             if (t->on_quit_) t->on_quit_();
                                         }),
                                         tray.get());
            } else {
                const std::string& id = tray->ids_.emplace_back(entry.id);
                // The handler's one data pointer carries the id, so the TrayIcon travels on the
                // item itself.
                g_object_set_data(G_OBJECT(item), "tovira-tray", tray.get());
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer id) {
                                     auto* t = static_cast<TrayIcon*>(
                                         g_object_get_data(G_OBJECT(i), "tovira-tray"));
                                     if (t->on_activate_) {
                                         t->on_activate_(*static_cast<const std::string*>(id));
                                     }
                                 }),
                                 const_cast<std::string*>(&id));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // A new menu has a floating reference; sinking it makes this object an owner, and the
    // destructor releases it on the early returns below too.
    tray->menu_ = g_object_ref_sink(menu);

    if (!tray_host_present()) {
        KV_LOG_INFO("tovira::shell::tray_backend",
                    "No tray host on this desktop: the tray icon is not shown");
        return tray;
    }
    std::string icon_dir = settings.icon_dir.string();
    // "tovira" is an icon name looked up in icon_dir, so it must match the "tovira.svg" written
    // above, without the extension.
    AppIndicator* indicator = tray->library_->new_with_path(
        settings.id.c_str(), "tovira", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!indicator) return std::unexpected(std::string("Failed to create the tray icon"));
    tray->indicator_ = indicator;
    tray->library_->set_title(indicator, settings.tooltip.c_str());
    tray->library_->set_menu(indicator, GTK_MENU(menu));
    // Activated last, once the title and menu are in place.
    tray->library_->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

// The body runs before the members are destroyed, so the indicator is released while library_ is
// still loaded and the menu's reference is dropped while ids_ still exists.
TrayIcon::~TrayIcon() {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
}

}  // namespace tovira::shell
