// TemplateEngine: renders the Handlebars-syntax templates of manifest values.
//
// Supported: text; `{{expr}}` (HTML-escaped: & < > " ' ` =); `{{{expr}}}` and `{{&expr}}` (raw);
// comments `{{! }}` and `{{!-- --}}`; raw blocks `{{{{raw}}}}...{{{{/raw}}}}`; `\{{` for a literal
// "{{"; whitespace control with `~`; the block helpers if, unless, each, with (with `{{else}}`
// and `{{else if ...}}`); the helpers lookup, log, eq, ne, gt, gte, lt, lte, and, or, not, len;
// sub-expressions `(helper ...)`; literals (strings, numbers, true, false, null); paths with dots,
// `this`, `../` and the data variables @root, @index, @key, @first, @last.
// Strict mode is off: a missing variable renders as empty text. There are no partials.
//
//   TemplateEngine engine;
//   auto out = engine.render("{{ServiceName}}-{{HostArch}}", context);  // context: a JSON object
//
// Every template is parsed when rendered. A parse error (unclosed expression or block, unknown
// helper, wrong number of arguments, ...) names the problem and its line and column. Nesting is
// limited to 64 levels and one render to a fixed budget of steps and output bytes, so a template
// can neither exhaust the stack nor run away.
//
// Stateless: one engine may be used from several threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace kelvane::manifest {

// Bounds of one render; the defaults are the engine's settings.
struct TemplateLimits {
    std::size_t max_steps = 1'000'000;         // nodes, expressions and loop iterations
    std::size_t max_output = 4 * 1024 * 1024;  // bytes of rendered text
};

class TemplateEngine {
  public:
    explicit TemplateEngine(TemplateLimits limits = {}) : limits_(limits) {}

    // The rendered text, or the engine's message for the first problem met.
    std::expected<std::string, std::string> render(std::string_view tpl,
                                                   const json::Value& context) const;

  private:
    TemplateLimits limits_;
};

// The HTML escaping of double-brace output: & < > " ' ` = become entities.
std::string escape_html(std::string_view text);

}  // namespace kelvane::manifest
