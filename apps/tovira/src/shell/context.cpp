/*
 * Joins configuration and asset index into one context; the policy must be built from the connect
 * sources before the configuration is moved away.
 */
#include "shell/context.hpp"

#include "shell/content_policy.hpp"

namespace tovira::shell {

Result<AppContext> build_context() {
    AppConfig config = compiled_config();
    auto assets =
        AssetIndex::build(ui_assets::files(), content_security_policy(config.connect_sources));
    if (!assets) return std::unexpected(assets.error());
    return AppContext{std::move(config), std::move(*assets)};
}

}  // namespace tovira::shell
