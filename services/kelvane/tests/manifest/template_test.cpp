// The Handlebars-syntax template engine: output, escaping, blocks, helpers, paths, and the
// messages of templates that do not parse.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "manifest/template.hpp"

namespace kelvane::manifest {
namespace {

// The falsy values are zero, empty and none; home holds the characters that escaping replaces. The
// number of entries, eleven, also matters to LimitsStopRunawayTemplates, which loops over this
// whole object.
json::Value context() {
    return json::Object{
        {"name", "web"},
        {"port", 8080u},
        {"zero", 0u},
        {"empty", ""},
        {"home", "/home/a&b<c>\"d'e`f=g"},
        {"list", json::Array{"a", "b", "c"}},
        {"none", json::Array{}},
        {"obj", json::Object{{"x", "1"}, {"y", "2"}}},
        {"nested", json::Object{{"inner", json::Object{{"leaf", "deep"}}}}},
        {"flag", true},
        {"ratio", 1.5},
    };
}

// Errors are returned as text behind "ERROR: ", so one table can hold outputs and failures alike.
// The engine is built with its default limits.
std::string render(std::string_view tpl) {
    auto r = TemplateEngine{}.render(tpl, context());
    return r ? *r : "ERROR: " + r.error();
}

TEST(Template, Rendering) {
    // Some results are easy to misread. `../` climbs one block scope, not one path segment: inside
    // `#with nested.inner` it leads straight back to the whole context, so `../port` is 8080.
    // `and` and `or` give true or false, not one of their operands. `eq` compares numbers by
    // value, so 1 equals 1.0, but the text "1" does not equal the number 1. `len` of a number is
    // 0. `{{^}}` is another spelling of `{{else}}`; the stray one follows 17 + 5 + 11 characters
    // and so stands at column 34.
    const std::pair<std::string, std::string> cases[] = {
        {"no braces at all", "no braces at all"},
        {"{{name}}:{{port}}", "web:8080"},
        {"{{home}}", "/home/a&amp;b&lt;c&gt;&quot;d&#x27;e&#x60;f&#x3D;g"},
        {"{{{home}}}", "/home/a&b<c>\"d'e`f=g"},
        {"{{&home}}", "/home/a&b<c>\"d'e`f=g"},
        {"[{{missing}}][{{nested.nope.deeper}}]", "[][]"},
        {"{{nested.inner.leaf}} {{list.1}} {{list.[2]}}", "deep b c"},
        {"{{flag}} {{ratio}} {{list}} {{obj}}", "true 1.5 [a, b, c] [object]"},
        {"{{#if name}}yes{{else}}no{{/if}}", "yes"},
        {"{{#if zero}}yes{{else}}no{{/if}}|{{#if zero includeZero=true}}z{{/if}}", "no|z"},
        {"{{#if none}}x{{else if empty}}y{{else if flag}}z{{else}}w{{/if}}", "z"},
        {"{{#unless empty}}blank{{/unless}}{{^}}",
         "ERROR: '{{else}}' outside a block at line 1, column 34"},
        {"{{#unless empty}}blank{{/unless}}", "blank"},
        {"{{#each list}}{{@index}}={{this}}{{#unless @last}},{{/unless}}{{/each}}", "0=a,1=b,2=c"},
        {"{{#each obj}}{{@key}}:{{.}}{{#if @first}} {{/if}}{{/each}}", "x:1 y:2"},
        {"{{#each none}}x{{else}}nothing{{/each}}", "nothing"},
        {"{{#each list}}{{../name}}{{/each}}", "webwebweb"},
        {"{{#with nested.inner}}{{leaf}}/{{@root.name}}/{{../port}}{{/with}}", "deep/web/8080"},
        {"{{#with missing}}x{{else}}no{{/with}}", "no"},
        {"{{this.name}} {{./name}}", "web web"},
        {"{{lookup list 0}} {{lookup obj \"y\"}} {{lookup obj \"q\"}}", "a 2 "},
        {"{{eq port 8080}} {{ne name \"web\"}} {{gt port 80}} {{gte 1 1}} {{lt \"a\" \"b\"}} {{lte "
         "2 1}}",
         "true false true true true false"},
        {"{{and flag name}} {{and flag empty}} {{or empty zero}} {{or empty name}} {{not empty}}",
         "true false false true true"},
        {"{{len list}} {{len obj}} {{len name}} {{len port}}", "3 2 3 0"},
        {"{{#if (and (eq name \"web\") (gt port 1024))}}high{{/if}}", "high"},
        {"{{eq 1 1.0}} {{eq \"1\" 1}}", "true false"},
        {"a{{! a comment }}b{{!-- a }} comment --}}c", "abc"},
        {"{{{{raw}}}}{{name}} {{#if}}{{{{/raw}}}}", "{{name}} {{#if}}"},
        {"\\{{name}} {{name}}", "{{name}} web"},
        {" a {{~name~}} b ", " awebb "},
        {"{{\"lit\"}} {{12}} {{-3}} {{true}} {{null}}", "lit 12 -3 true "},
        {"{{log \"hello\" name level=\"debug\"}}done", "done"},
        {"line\n{{#if flag}}\n  x\n{{/if}}", "line\n\n  x\n"},
    };
    // Installed before the loop because the `log` case writes its record while it renders, and the
    // output "done" shows nothing of it.
    base::log::ScopedCapture capture;
    for (const auto& [tpl, expected] : cases) {
        SCOPED_TRACE(tpl);
        EXPECT_EQ(render(tpl), expected);
    }
    // The arguments of `log` are joined by a blank, and its `level` option sets the level of the
    // record.
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug, "kelvane::manifest::template", "hello web"));
}

TEST(Template, ParseErrorsNameProblemAndPosition) {
    // Lines and columns count from 1, and columns restart after a newline. An unclosed construct
    // is reported where it opens, not at the end of the text. Faults of a helper point at its
    // name: `shout` is at column 3 after `{{` and at column 4 after `{{#`. A wrong closing tag
    // gives two positions, that of the block and its own: `{{#if a}}x` is ten characters long, so
    // the tag is at column 11.
    const std::pair<std::string, std::string> cases[] = {
        {"{{#if name}}x", "unclosed block 'if' (no matching '{{/if}}') at line 1, column 1"},
        {"ok\n  {{name", "unclosed expression (no matching '}}') at line 2, column 3"},
        {"{{{name}}", "unclosed expression (no matching '}}}') at line 1, column 1"},
        {"{{! never closed", "unclosed comment (no matching '}}') at line 1, column 1"},
        {"{{!-- never closed }}", "unclosed comment (no matching '--}}') at line 1, column 1"},
        {"{{{{raw}}}}x",
         "unclosed raw block 'raw' (no matching '{{{{/raw}}}}') at line 1, column 1"},
        {"{{{{loud}}}}x{{{{/loud}}}}", "unknown raw block helper 'loud' at line 1, column 5"},
        {"{{shout name}}", "unknown helper 'shout' at line 1, column 3"},
        {"{{#shout name}}x{{/shout}}", "unknown helper 'shout' at line 1, column 4"},
        {"{{eq 1}}", "helper 'eq' takes 2 arguments, got 1 at line 1, column 3"},
        {"{{not 1 2}}", "helper 'not' takes 1 argument, got 2 at line 1, column 3"},
        {"{{and 1}}", "helper 'and' takes at least 2 arguments, got 1 at line 1, column 3"},
        {"{{#if}}x{{/if}}", "helper 'if' takes 1 argument, got 0 at line 1, column 4"},
        {"{{#each a b}}x{{/each}}", "helper 'each' takes 1 argument, got 2 at line 1, column 4"},
        {"{{len}}", "helper 'len' takes 1 argument, got 0 at line 1, column 3"},
        {"{{if name}}", "block helper 'if' must open a block ('{{#if ...}}') at line 1, column 3"},
        {"{{#eq 1 2}}x{{/eq}}", "helper 'eq' cannot open a block at line 1, column 4"},
        {"{{#if a}}x{{/each}}",
         "closing tag '{{/each}}' does not match block 'if' (opened at line 1, column 1) at line "
         "1, "
         "column 11"},
        {"{{/if}}", "closing tag '{{/if}}' without an open block at line 1, column 1"},
        {"{{#if a}}{{else}}{{else}}{{/if}}",
         "second '{{else}}' in block 'if' at line 1, column 18"},
        {"{{> partial}}", "partials are not supported at line 1, column 1"},
        {"{{(eq 1 2}}", "unclosed sub-expression (no matching ')') at line 1, column 4"},
        {"{{eq (if 1) 2}}",
         "block helper 'if' cannot be used in a sub-expression at line 1, column 7"},
        {"{{name 'open}}", "unterminated string literal at line 1, column 8"},
        {"{{}}", "empty expression at line 1, column 1"},
        {"{{a..b}}", "invalid path 'a..b' at line 1, column 3"},
    };
    for (const auto& [tpl, expected] : cases) {
        SCOPED_TRACE(tpl);
        // The render is given a full context, yet these messages come from parsing: `{{#if a}}`
        // names a value the context lacks, and the complaint is still about the tags.
        EXPECT_EQ(render(tpl), "ERROR: " + expected);
    }
}

TEST(Template, LimitsStopRunawayTemplates) {
    std::string deep;
    // One opening tag is 12 characters long, so column 769 = 64 * 12 + 1 is the start of the 65th:
    // 64 levels are accepted and the next one is refused. The depth is checked while the blocks
    // open, since none of them is ever closed and that fault is not the one reported.
    for (int i = 0; i < 70; ++i) deep += "{{#if flag}}";
    EXPECT_EQ(render(deep), "ERROR: nesting too deep at line 1, column 769");

    // Nested loops over the whole context multiply; the step budget ends them (a small budget
    // here; the engine's default is a million steps).
    std::string loops, ends;
    // Twelve levels stay well below the nesting limit, so the step budget has to stop this one.
    // The context has 11 entries, and 11 to the power of 12 is more than three million million
    // passes.
    for (int i = 0; i < 12; ++i) {
        loops += "{{#each @root}}";
        ends += "{{/each}}";
    }
    TemplateEngine small({.max_steps = 5000, .max_output = 1000});
    auto r = small.render(loops + ends, context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "template exceeded its budget of 5000 steps");
    // Two loops over 11 entries would print home 121 times. Escaped it is 50 bytes long, so 20
    // copies fill the 1000 bytes exactly and the 21st goes over, long before the loops end.
    r = small.render("{{#each @root}}{{#each @root}}{{@root.home}}{{/each}}{{/each}}", context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "rendered text exceeds 1000 bytes");
}

TEST(Template, SharedBudgetSpansRenders) {
    // Every render keeps to the engine's own limits; together they pass the shared ones.
    const TemplateEngine engine({.max_steps = 1000, .max_output = 1000});
    // The shared budget is passed by reference and keeps its counts between calls; the engine
    // itself is const and starts its own limits afresh for each render.
    auto run = [&](std::string_view tpl, TemplateBudget& shared) {
        auto r = engine.render(tpl, context(), shared);
        return r ? *r : "ERROR: " + r.error();
    };
    // The second member is the name that the messages use for the group of renders. The step limit
    // is wide here so that the output limit is the one reached.
    TemplateBudget output{{.max_steps = 1000, .max_output = 20}, "the batch"};
    EXPECT_EQ(run("{{name}}{{name}}", output), "webweb");
    EXPECT_EQ(run("{{name}}{{name}}", output), "webweb");
    EXPECT_EQ(run("{{name}}{{name}}", output), "webweb");
    // Three renders of six bytes have used 18 of the 20. The first "web" of the fourth brings the
    // count to 21 and ends the render, so the second "web" is not charged; a complete render would
    // have given 24.
    EXPECT_EQ(run("{{name}}{{name}}", output),
              "ERROR: rendered text of the batch exceeds 20 bytes");
    EXPECT_EQ(output.output_used, 21u) << "a failed render is charged too";

    // A loop over three elements takes 11 steps.
    TemplateBudget steps{{.max_steps = 25, .max_output = 1000}, "the batch"};
    EXPECT_EQ(run("{{#each list}}{{this}}{{/each}}", steps), "abc");
    EXPECT_EQ(run("{{#each list}}{{this}}{{/each}}", steps), "abc");
    EXPECT_EQ(run("{{#each list}}{{this}}{{/each}}", steps),
              "ERROR: templates of the batch exceeded their budget of 25 steps");

    // The limit of one render is met first and keeps its own message.
    TemplateBudget roomy{{.max_steps = 1'000'000, .max_output = 1'000'000}, "the batch"};
    // The loop needs 11 steps and this engine allows 5, while the shared budget has room for both.
    // The message therefore lacks the words "of the batch".
    EXPECT_EQ(TemplateEngine({.max_steps = 5, .max_output = 1000})
                  .render("{{#each list}}{{this}}{{/each}}", context(), roomy)
                  .error(),
              "template exceeded its budget of 5 steps");
}

}  // namespace
}  // namespace kelvane::manifest
