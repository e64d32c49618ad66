// Opening URLs outside the application, with the system's handler for their scheme. Only
// mailto:, tel:, http: and https: URLs are opened; anything else (file:, javascript:, our own
// tovira: pages, text that is no URL) is refused with a message. No shell is involved: the
// system launcher is GIO's default-handler lookup.
//
//   AllowListOpener opener(system_launcher());
//   if (auto r = opener.open_url(url); !r) report(r.error());
//
// Thread-safety: open_url may be called from any thread; the launcher is called on the caller's
// thread.
#pragma once

#include "shell/app.hpp"
#include "shell/result.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tovira::shell {

using Launcher = std::function<Result<void>(const std::string& url)>;

// Whether `url` may be opened; the error is the refusal's message.
Result<void> check_openable(std::string_view url);

class AllowListOpener final : public Opener {
public:
    explicit AllowListOpener(Launcher launch) : launch_(std::move(launch)) {}
    Result<void> open_url(std::string_view url) override;

private:
    Launcher launch_;
};

// Opens with the desktop's default application for the URL's scheme.
Launcher system_launcher();

}  // namespace tovira::shell
