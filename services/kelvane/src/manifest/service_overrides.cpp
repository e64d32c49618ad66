#include "manifest/service_overrides.hpp"

namespace kelvane::manifest {

TextMap ServiceOverride::apply_env(TextMap base) const {
    if (env_merge_strategy == MergeStrategy::Replace) return env;
    for (const auto& [k, v] : env) base.insert_or_assign(k, v);
    return base;
}

std::vector<std::string> ServiceOverride::apply_args(std::vector<std::string> base) const {
    if (args_merge_strategy == MergeStrategy::Replace) return args;
    base.insert(base.end(), args.begin(), args.end());
    return base;
}

decode::Result<void> kv_read(decode::Input& in, ServiceOverrides& out) {
    out.clear();
    KV_TRY(decode::Kind kind, in.peek());
    if (kind != decode::Kind::Map)
        return std::unexpected(in.invalid_type("struct ServiceOverrides"));
    return decode::Codec<std::map<std::string, ServiceOverride>>::read(in, out);
}

void kv_write(json::Writer& w, const ServiceOverrides& doc) {
    decode::Codec<std::map<std::string, ServiceOverride>>::write(w, doc);
}

}  // namespace kelvane::manifest
