// Reading speed of the record kit on a large manifest-shaped document (10,000 services with
// flattened and tagged parts, nested maps and lists, unknown keys set aside), from JSON and from
// YAML, beside RapidJSON's DOM parse of the same JSON bytes (a yardstick only; RapidJSON is used
// nowhere else). Reports bytes per second. The result is destroyed outside the timed region in
// every reading benchmark, ours and RapidJSON's alike: what is measured is the read.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "../tests/support/decode_sample_records.hpp"
#include "base/decode/document.hpp"

using namespace kelvane;

namespace {

constexpr int entries = 10'000;

// Every value follows from the index alone, so each run reads the same bytes. The remainders vary
// the shape: entry 6 has a note, a listen port and an HTTP probe, entry 7 has neither note nor
// port and a TCP probe.
sample::Doc make_doc() {
    sample::Doc d;
    d.version = "2024.05.1";
    for (int i = 0; i < entries; ++i) {
        sample::Sample s;
        s.label = fmt::format("Service number {}", i);
        s.retries = static_cast<std::uint32_t>(i % 7);
        // The quotes inside the note make the writers escape and the readers unescape.
        if (i % 3 == 0) s.note = fmt::format("A longer description of service {} \"quoted\"", i);
        if (i % 2 == 0) s.listen = static_cast<std::uint16_t>(8000 + i % 1000);
        // Yields 0, 1 and 2 in turn, the same numbers that make_yaml uses as indexes into its
        // names.
        s.mode = static_cast<sample::Mode>(i % 3);
        s.env = {{"PORT", std::to_string(8000 + i % 1000)},
                 {"HOME", fmt::format("/srv/service-{}", i)},
                 {"LOG_LEVEL", "info"}};
        s.args = {"--port", std::to_string(8000 + i % 1000), "--verbose", "--name",
                  fmt::format("svc{}", i)};
        if (i % 2 == 0) {
            // make_yaml writes these two status codes as fixed text, so a change here has to be
            // made there too.
            s.probe = sample::Http{"/health", std::vector<std::uint16_t>{200, 204}};
        } else {
            s.probe = sample::Tcp{static_cast<std::uint16_t>(9000 + i % 1000)};
        }
        s.kind.flavour = i % 2 ? "binary" : "static";
        d.samples.emplace(fmt::format("service-{}", i), std::move(s));
    }
    return d;
}

// JSON as a person writes it (pretty), with two keys per entry that the record does not know.
std::string make_json(const sample::Doc& d) {
    std::string text = decode::to_json(d, json::Style::Pretty);
    // Unknown keys at the entry level, set aside as leftovers like a service's kind keys.
    std::string out;
    out.reserve(text.size() + entries * 80);
    std::size_t pos = 0;
    // The space after the colon matches the pretty style. If the writer's spacing changed, nothing
    // would be found and the text would come out without the unknown keys.
    const std::string marker = "\"label\": ";
    while (true) {
        auto at = text.find(marker, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        // Both keys end in a comma and stand before an existing key, so the object stays valid
        // wherever label is in it.
        out +=
            "\"source\": \"https://downloads.example.invalid/pkg.tar.gz\",\n      "
            "\"shutdown_timeout\": \"5s\",\n      ";
        pos = at;
        out.append(marker);
        // Steps past the marker just copied, or the next search would find the same one again.
        pos += marker.size();
    }
    // The rest after the last label, with the closing brackets.
    out.append(text, pos);
    return out;
}

// Writes a double-quoted scalar: say "hi" becomes "say \"hi\"". Only the quote and the backslash
// are escaped, so the input should be a single line without control characters.
std::string yaml_scalar(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string make_yaml(const sample::Doc& d) {
    // Indexed by the numeric value of the mode, so the order must follow the enumerators.
    static constexpr std::string_view modes[] = {"never", "limited", "always"};
    std::string y = fmt::format("version: {}\nsamples:\n", d.version);
    for (const auto& [name, s] : d.samples) {
        y += fmt::format("  {}:\n    label: {}\n    retries: {}\n", name, s.label, s.retries);
        // A missing note is left out altogether, while a missing listen is written as the null ~,
        // so the reader meets both forms of an absent value.
        if (s.note) y += fmt::format("    note: {}\n", yaml_scalar(*s.note));
        y += fmt::format("    listen: {}\n", s.listen ? std::to_string(*s.listen) : "~");
        y += fmt::format("    mode: {}\n    env:\n", modes[static_cast<int>(s.mode)]);
        // Quoted so that a value such as 8080 reads as a string and not as a number. The arguments
        // below are quoted for the same reason.
        for (const auto& [k, v] : s.env) y += fmt::format("      {}: \"{}\"\n", k, v);
        y += "    args:\n";
        for (const auto& a : s.args) y += fmt::format("      - \"{}\"\n", a);
        if (const auto* h = std::get_if<sample::Http>(&s.probe)) {
            y +=
                fmt::format("    method: http\n    endpoint: {}\n    expected_status: [200, 204]\n",
                            h->endpoint);
        } else {
            // Relies on make_doc, which gives every TCP probe a port. Anything that is not HTTP
            // has to be TCP here, or std::get throws.
            y += fmt::format("    method: tcp\n    port: {}\n",
                             *std::get<sample::Tcp>(s.probe).port);
        }
        y += fmt::format("    flavour: {}\n", s.kind.flavour);
        // The same two unknown keys that make_json inserts, so both formats carry the same
        // content.
        y += "    source: https://downloads.example.invalid/pkg.tar.gz\n    shutdown_timeout: 5s\n";
    }
    return y;
}

// Both texts are made from this one document, which is built on first use.
const sample::Doc& doc() {
    static const sample::Doc d = make_doc();
    return d;
}
// The reading benchmarks fetch the text before their loops start, so building it is not timed.
const std::string& json_text() {
    static const std::string t = make_json(doc());
    return t;
}
const std::string& yaml_text() {
    static const std::string t = make_yaml(doc());
    return t;
}

// Times `read(text)` alone: the result is freed outside the timing.
template <typename Read>
void time_reads(benchmark::State& state, const std::string& text, Read read) {
    for (auto _ : state) {
        auto r = read(text);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        // Assigning an empty result frees the decoded one while the clock stands still. Left to
        // the end of the scope, that would fall into the timed part.
        r = {};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JsonTypedRead(benchmark::State& state) {
    time_reads(state, json_text(),
               [](const std::string& t) { return decode::from_json_text<sample::Doc>(t); });
}

// Same text and same entry point as the typed read, but with a generic value as the target instead
// of the record.
void BM_JsonGenericValue(benchmark::State& state) {
    time_reads(state, json_text(),
               [](const std::string& t) { return decode::from_json_text<json::Value>(t); });
}

// Has its own loop because RapidJSON reports errors through the document and not through a result.
// The document is on the heap so that reset() can destroy it during the pause; creating it is
// timed.
void BM_RapidJsonDom(benchmark::State& state) {
    const std::string& text = json_text();
    for (auto _ : state) {
        auto d = std::make_unique<rapidjson::Document>();
        d->Parse(text.data(), text.size());
        if (d->HasParseError()) state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(d);
        state.PauseTiming();
        d.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_YamlTypedRead(benchmark::State& state) {
    time_reads(state, yaml_text(),
               [](const std::string& t) { return decode::from_yaml<sample::Doc>(t); });
}

// Writes the record itself, which lacks the two unknown keys, in the default style, so the byte
// count differs from that of json_text(). Freeing the string is timed here.
void BM_JsonWriteCompact(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = decode::to_json(doc());
        // The document does not change, so the size from the last iteration holds for all of them.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_JsonTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonGenericValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
