// The template engine on arbitrary templates against a fixed context shaped like a service's
// (plus a list and a map to loop over): rendering must end, without a crash, in text or a message,
// alone and through a budget shared by several renders.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/log.hpp"
#include "manifest/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace log = kelvane::base::log;
    using kelvane::json::Array;
    using kelvane::json::Object;
    static const auto previous = log::set_sink(std::make_shared<log::CaptureSink>());
    (void)previous;
    static const kelvane::json::Value context = Object{
        {"HostPlatform", "linux"},
        {"HostHomeDir", "/home/u=me"},
        {"ServiceName", "web"},
        {"ServicePort", 8080u},
        {"Zero", 0u},
        {"Empty", ""},
        {"List", Array{"a", "b", Array{1, 2}}},
        {"Map", Object{{"k", "v"}, {"n", Object{{"deep", true}}}}},
    };
    // Small limits keep each run short; the limits themselves are part of what is tested.
    static const kelvane::manifest::TemplateEngine engine(
        {.max_steps = 20'000, .max_output = 1 << 16});
    std::string_view tpl(reinterpret_cast<const char*>(data), size);
    auto out = engine.render(tpl, context);
    if (out && out->size() > (1 << 16) + 4096) std::abort();
    if (!out && out.error().empty()) std::abort();
    // Twice more through one budget smaller than two renders' limits: a render passes the
    // shared total by at most what one node writes (a text node of the input, or a value).
    kelvane::manifest::TemplateBudget shared{{.max_steps = 30'000, .max_output = 96 << 10},
                                             "the input"};
    for (int i = 0; i < 2; ++i) {
        auto again = engine.render(tpl, context, shared);
        if (!again && again.error().empty()) std::abort();
    }
    if (shared.output_used > (96 << 10) + size + 4096) std::abort();
    return 0;
}
