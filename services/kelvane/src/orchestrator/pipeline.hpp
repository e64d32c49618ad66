// ManifestPipeline: turns one manifest into the two this system keeps of it.
//
//   ManifestPipeline p = ManifestPipeline::build(inputs);   // fresh per operation
//   KV_TRY(auto both, p.process(manifest));
//   // both.resolved: platform variants applied, no overrides, templates as written (history)
//   // both.effective: resolved + overrides + rendered templates (the reconciler only)
//
// `build` never fails: a LAN address that cannot be found becomes "127.0.0.1" and a home
// directory that is missing, not a directory or not UTF-8 becomes "/tmp", each with one WARN line
// (target kelvane::orchestrator::manifest; the failure itself is not logged). Overrides that
// could not be read are passed in as none by the caller.
//
// `process` changes nothing outside its result; its errors are those of resolve, override_with
// and render_with, unchanged. It never logs: the effective manifest holds rendered environment
// values and the overrides may hold secrets. Plain values; thread-compatible.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service_overrides.hpp"
#include "utils/platform.hpp"

namespace kelvane::orchestrator {

inline constexpr std::string_view kOrchestratorVersion = "0.1.0";

struct ProcessedManifests {
    manifest::Manifest resolved;
    manifest::Manifest effective;
};

// What one pipeline is built from; the two look-ups are functions so that tests choose them.
struct PipelineInputs {
    utils::Platform platform;
    std::string transient_secret;
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::optional<manifest::ServiceOverrides> overrides;
    std::function<std::optional<std::string>()> lan_ip;    // none: not found
    std::function<std::optional<std::string>()> home_dir;  // none: not set
};

// The home directory the platform reports: $HOME, else the password database's entry.
std::optional<std::string> current_home_dir();

struct ManifestPipeline {
    manifest::HostVars host_vars;
    manifest::OrchestratorVars orchestrator_vars;
    utils::Platform platform;
    std::optional<manifest::ServiceOverrides> service_overrides;

    static ManifestPipeline build(const PipelineInputs& inputs);

    Result<ProcessedManifests> process(const manifest::Manifest& input) const;
};

}  // namespace kelvane::orchestrator
