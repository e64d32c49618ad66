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
// can neither exhaust the stack nor run away. Renders that belong together (every value of one
// manifest) can also share one TemplateBudget, so that many values, each within the limits of
// one render, cannot add up to unbounded work.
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

// What several renders may spend together. Each render given the budget draws its steps and
// output bytes from it (what it spent is charged even when it fails) and fails once the total
// passes a limit: "templates of {scope} exceeded their budget of {n} steps", "rendered text of
// {scope} exceeds {n} bytes". Not thread-safe: one budget serves one sequence of renders.
struct TemplateBudget {
    TemplateLimits limits;
    std::string scope;  // what shares it, as named in the messages: "the manifest"
    std::size_t steps_used = 0;
    std::size_t output_used = 0;
};

class TemplateEngine {
public:
    explicit TemplateEngine(TemplateLimits limits = {}) : limits_(limits) {}

    // The rendered text, or the engine's message for the first problem met.
    std::expected<std::string, std::string> render(std::string_view tpl,
                                                   const json::Value& context) const;
    // The same, drawing on a shared budget as well as keeping to this engine's limits.
    std::expected<std::string, std::string> render(std::string_view tpl, const json::Value& context,
                                                   TemplateBudget& shared) const;

private:
    std::expected<std::string, std::string> run(std::string_view tpl, const json::Value& context,
                                                TemplateBudget* shared) const;

    TemplateLimits limits_;
};

// The HTML escaping of double-brace output: & < > " ' ` = become entities.
std::string escape_html(std::string_view text);

}  // namespace kelvane::manifest
