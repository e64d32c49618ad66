// Manifest text through from_string (JSON, then YAML) and validation, then the stored form back:
// no input may crash, and whatever reads must write JSON that reads back to the same record.
// What from_string accepts is then resolved and rendered as the pipeline does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/log.hpp"
#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace log = kelvane::base::log;
    // Keep the DEBUG line of every input off stderr.
    static const auto previous = log::set_sink(std::make_shared<log::CaptureSink>());
    (void)previous;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = kelvane::manifest::Manifest::from_string(text);
    auto api = kelvane::manifest::Manifest::from_api_body(text);
    for (const auto* read : {m ? &*m : nullptr, api ? &*api : nullptr}) {
        if (read == nullptr) continue;
        std::string stored = read->serialize();
        auto back = kelvane::manifest::Manifest::from_json(stored);
        if (!back || back->serialize() != stored) std::abort();
    }
    // The rest of the pipeline: resolving never fails, rendering only with a Template error.
    if (m) {
        if (!m->resolve({"linux", "amd64"})) std::abort();
        auto rendered = m->render_with({"linux", "amd64", "127.0.0.1", "/home/u", "secret"},
                                       {"0.9.0", "/d", "/c"});
        if (!rendered && rendered.error().kind() != kelvane::KelvaneError::Kind::Template) {
            std::abort();
        }
    }
    return 0;
}
