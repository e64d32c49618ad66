/*
 * Fixes the facts about the host once, then derives both manifests from them. build runs the
 * look-ups and stores their results as plain values, so repeated process calls on one pipeline see
 * the same address and home directory. process works on copies and stops at the first step that
 * fails.
 */
#include "orchestrator/pipeline.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "orchestrator/config.hpp"

namespace kelvane::orchestrator {
namespace {

constexpr std::string_view kTarget = "kelvane::orchestrator::manifest";

bool is_utf8(const std::string& text) {
    std::string checked;
    base::append_utf8_lossy(checked, text);
    return checked == text;
}

std::string usable_home(const std::optional<std::string>& home) {
    if (home && !home->empty() && is_utf8(*home)) {
        std::error_code ec;
        // The error_code overload returns false instead of throwing when the path cannot be
        // queried, so that case also ends at the fallback.
        if (std::filesystem::is_directory(*home, ec)) return *home;
    }
    KV_LOG_WARN(kTarget, "Failed to detect home directory, using /tmp as fallback");
    return "/tmp";
}

}  // namespace

std::optional<std::string> current_home_dir() {
    DirEnvironment env = DirEnvironment::current();
    // An empty $HOME counts as unset and gives way to the password database's entry.
    if (env.home && !env.home->empty()) return env.home;
    if (env.passwd_home && !env.passwd_home->empty()) return env.passwd_home;
    return std::nullopt;
}

ManifestPipeline ManifestPipeline::build(const PipelineInputs& inputs) {
    std::optional<std::string> lan = inputs.lan_ip ? inputs.lan_ip() : std::nullopt;
    if (!lan) {
        KV_LOG_WARN(kTarget, "Failed to detect LAN IP, using 127.0.0.1 as fallback");
        lan = "127.0.0.1";
    }
    std::string home = usable_home(inputs.home_dir ? inputs.home_dir() : std::nullopt);
    return ManifestPipeline{
        manifest::HostVars{inputs.platform.os, inputs.platform.arch, std::move(*lan),
                           std::move(home), inputs.transient_secret},
        manifest::OrchestratorVars{std::string(kOrchestratorVersion), inputs.data_dir,
                                   inputs.cache_dir},
        inputs.platform, inputs.overrides};
}

Result<ProcessedManifests> ManifestPipeline::process(const manifest::Manifest& input) const {
    ProcessedManifests out{input, {}};
    KV_TRY_VOID(out.resolved.resolve(platform));
    // The copy has to be taken between resolve and the overrides, or the history would receive
    // overridden or rendered values. Rendering comes last so that templates brought in by an
    // override are rendered too.
    out.effective = out.resolved;
    if (service_overrides) KV_TRY_VOID(out.effective.override_with(*service_overrides));
    KV_TRY_VOID(out.effective.render_with(host_vars, orchestrator_vars));
    return out;
}

}  // namespace kelvane::orchestrator
