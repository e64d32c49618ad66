// Requests a real kelvane process must refuse: each gets its exact status and body, nothing is
// written, and the process goes on serving.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_env.hpp"

namespace kelvane::e2e::test {
namespace {

// The limit itself is 10,485,760 bytes, the figure in the file refusal below; kOverLimit - 1 is
// therefore the largest body accepted.
constexpr std::size_t kOverLimit = 10 * 1024 * 1024 + 1;  // 10,485,761 bytes

// A valid JSON document padded with trailing spaces to `size` bytes: refused for its size alone.
std::string padded(std::string json, std::size_t size) {
    // JSON allows white space after the value, so the padding leaves the document valid. resize
    // would cut the text if `size` were smaller than it, so callers must pass a larger one.
    json.resize(size, ' ');
    return json;
}

const Headers kJson{{"Content-Type", "application/json"}};

// One POST and the answer it must get. The same fields serve the JSON and the plain text refusals,
// since `expected` holds the raw body.
struct Refusal {
    std::string what;
    std::string target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string expected;  // the whole body
    bool prefix = false;   // `expected` is the body's beginning: the reader's own text follows
};

// One accepted manifest sets a baseline, then each row is posted and the history compared with it.
// A last accepted manifest shows that the earlier refusals came from the bodies and not from a
// process that had stopped accepting.
TEST(E2eBadInput, RefusedBodiesAnswerExactlyAndWriteNothing) {
    E2eEnv env;
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("1", {})).status, 201);
    // Taken after the first manifest, so the comparison is with a history that has an entry to
    // lose or change.
    const std::string history = env.history();
    // Files a manifest path may name that are no manifest: a FIFO nobody writes to (reading it
    // would wait for ever), a directory and a file one byte over the body limit.
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir.path() / "big.json").string();
    // resize_file needs an existing file, so an empty one is made first. Growing it fills it with
    // zero bytes; its size alone is what the row tests.
    std::ofstream(big).close();
    std::filesystem::resize_file(big, kOverLimit);
    // Opened through a path cut at a NUL, this one would load.
    const std::string valid = (dir.path() / "m.json").string();
    std::ofstream(valid) << R"({"version": "3", "services": {}})";
    // The message repeats the path, and the temporary directory is known only at run time, so the
    // expected body is built for each row.
    const auto file_refusal = [](const std::string& path, std::string_view e) {
        return error_body("Failed to set manifest from file: File system error at '" + path +
                          "': Failed to read manifest file: " + std::string(e));
    };
    const auto path_body = [](const std::string& path) { return R"({"path": ")" + path + R"("})"; };

    // Status and format depend on the route. A body one byte too long gets 400 in JSON from the
    // manifest route but 413 in plain text from the overrides route. Overrides also tell broken
    // syntax (400) from a wrong shape (422), where the manifest route answers 400 to both.
    const std::vector<Refusal> cases{
        {"malformed JSON", "/api/manifest", kJson, R"({"version": "2", "services": {)", 400,
         error_body("Malformed JSON syntax")},
        {"an empty body", "/api/manifest", kJson, "", 400, error_body("Malformed JSON syntax")},
        {"no content type",
         "/api/manifest",
         {},
         R"({"version": "2", "services": {}})",
         415,
         error_body("Content-Type header is required for JSON requests")},
        {"services of the wrong type", "/api/manifest", kJson,
         R"({"version": "2", "services": "none"})", 400,
         error_body("Failed to set manifest: Invalid manifest format")},
        {"a version of the wrong type", "/api/manifest", kJson,
         R"({"version": ["2"], "services": {}})", 400,
         error_body("Failed to set manifest: Invalid manifest format")},
        {"a body one byte over the limit", "/api/manifest", kJson,
         padded(R"({"version": "2", "services": {}})", kOverLimit), 400,
         error_body("Invalid JSON request")},
        {"overrides one byte over the limit", "/api/services/overrides", kJson,
         padded("{}", kOverLimit), 413, "Failed to buffer the request body: length limit exceeded"},
        {"malformed overrides", "/api/services/overrides", kJson, R"({"svc": {"env": )", 400,
         "Failed to parse the request body as JSON: ", true},
        {"overrides of the wrong type", "/api/services/overrides", kJson,
         R"({"svc": {"args": {}}})", 422,
         "Failed to deserialize the JSON body into the target type: ", true},
        {"overrides without a content type",
         "/api/services/overrides",
         {},
         "{}",
         415,
         "Expected request with `Content-Type: application/json`"},
        {"a file path with ..", "/api/manifest/file", kJson, R"({"path": "/tmp/../etc/passwd"})",
         400, error_body("Path traversal is not allowed")},
        {"a relative file path", "/api/manifest/file", kJson, R"({"path": "manifest.json"})", 400,
         error_body("Only absolute paths are allowed")},
        {"an endless device", "/api/manifest/file", kJson, path_body("/dev/zero"), 400,
         file_refusal("/dev/zero", "Not a regular file")},
        {"a FIFO without a writer", "/api/manifest/file", kJson, path_body(fifo), 400,
         file_refusal(fifo, "Not a regular file")},
        {"a directory", "/api/manifest/file", kJson, path_body(dir.path().string()), 400,
         file_refusal(dir.path().string(), "Is a directory")},
        {"a file over the limit", "/api/manifest/file", kJson, path_body(big), 400,
         file_refusal(big, "File is larger than 10485760 bytes")},
        {"a path with a NUL", "/api/manifest/file", kJson, path_body(valid + "\\u0000.json"), 400,
         error_body("NUL bytes in paths are not allowed")},
        {"a path of the wrong type", "/api/manifest/file", kJson, R"({"path": 5})", 400,
         error_body("Failed to set manifest: Invalid manifest format")},
        {"a file: URL", "/api/manifest/url", kJson, R"({"url": "file:///etc/passwd"})", 400,
         error_body("Only HTTP/HTTPS URLs are allowed")},
        {"an ftp: URL", "/api/manifest/url", kJson, R"({"url": "ftp://127.0.0.1/m.json"})", 400,
         error_body("Only HTTP/HTTPS URLs are allowed")},
        {"a URL body without url", "/api/manifest/url", kJson, R"({"path": "x"})", 400,
         error_body("Failed to set manifest: Invalid manifest format")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = env.call(verb::post, c.target, c.headers, c.body);
        // These checks do not stop the loop, so one wrong answer still lets the remaining rows
        // run.
        EXPECT_EQ(res.status, c.status);
        // Handlers answer errors in JSON; the router's own readers in plain text.
        EXPECT_EQ(res.header("Content-Type"), c.expected.starts_with(R"({"error":)")
                                                  ? "application/json"
                                                  : "text/plain; charset=utf-8");
        // For these rows only the fixed beginning is compared, because the rest is the JSON
        // reader's own wording.
        if (c.prefix) {
            EXPECT_TRUE(res.body.starts_with(c.expected)) << res.body;
        } else {
            EXPECT_EQ(res.body, c.expected);
        }
        // Compared after each row, not once at the end, so the trace names the request that wrote
        // something.
        EXPECT_EQ(env.history(), history);
        EXPECT_EQ(env.get("/api/services/overrides").status, 404) << "no overrides were stored";
        // A request that brought the process down would be noticed here, at its own row.
        env.expect_serving();
    }

    // The limit is exact: one byte less is read and applied.
    auto at_limit = env.call(verb::post, "/api/manifest", kJson,
                             padded(R"({"version": "2", "services": {}})", kOverLimit - 1));
    EXPECT_EQ(at_limit.status, 201) << at_limit.body;
    // Two entries: the baseline and the body at the limit. No refused request added one.
    EXPECT_EQ(parse_json(env.history()).find("total")->as_uint(), 2u);
}

// Each odd name is sent to every action and read route and must be answered as an unknown service
// under its decoded form. A real service, "keep", runs meanwhile to show whether any request
// reached it.
TEST(E2eBadInput, BadServiceNamesInPathsReachNoService) {
    E2eEnv env;
    ASSERT_EQ(env.post_json("/api/manifest", env.manifest_json("1", {{"keep", {}}})).status, 201);
    // The pid is recorded next, so the service must be up first; a later start would look like a
    // restart caused by a request.
    ASSERT_TRUE(env.wait_for_state("keep", "Running"));
    const std::string history = env.history();
    const auto pid = env.pid_of("keep");

    // `in_path` is percent-encoded as it goes into the URL, and `decoded` is the name the error
    // text must repeat. The row with a NUL after "keep" gives the length 5 explicitly, because a
    // string built from the literal alone would end at the NUL.
    struct Name {
        std::string what, in_path, decoded;
    };
    const Name names[] = {
        {"a parent step, encoded", "..%2Fx", "../x"},
        {"dot dot, encoded", "%2E%2E", ".."},
        {"a slash, encoded", "keep%2F", "keep/"},
        {"300 characters", std::string(300, 'k'), std::string(300, 'k')},
        {"an encoded space", "kee%20p", "kee p"},
        {"a NUL byte", "%00", std::string(1, '\0')},
        {"a NUL byte after a real name", "keep%00", std::string("keep\0", 5)},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.what);
        const std::string base = "/api/services/" + n.in_path;
        const std::string not_found = error_body("Service '" + n.decoded + "' not found");
        // "keep%2F" and "keep%00" matter most here: a name trimmed at the slash or the NUL would
        // be "keep", and /stop or /restart would act on the running service.
        for (const char* action : {"/start", "/stop", "/restart", "/healthcheck"}) {
            SCOPED_TRACE(action);
            auto res = env.post(base + action);
            expect_answer(res, 404, not_found);
        }
        auto got = env.get(base);
        expect_answer(got, 404, not_found);
        // The log route wraps the lookup error in its own message, so the name appears twice.
        auto logs = env.get(base + "/logs");
        expect_answer(logs, 404,
                      error_body("Failed to get logs for service '" + n.decoded + "': Service '" +
                                 n.decoded + "' error: Service not found in manifest"));
        env.expect_serving();
    }

    // Paths the router itself refuses.
    struct Raw {
        std::string what, target;
        unsigned status;
        std::string body;
    };
    // An empty 404 body sets these apart from the JSON errors of a handler. The byte FF cannot
    // occur in UTF-8, so that name fails at decoding and gets 400, not "not found".
    const Raw raws[] = {
        {"an empty name", "/api/services//stop", 404, ""},
        {"a trailing slash", "/api/services/", 404, ""},
        {"a name that is not UTF-8", "/api/services/%FF/stop", 400,
         "Invalid URL: Invalid UTF-8 in `name`"},
    };
    for (const auto& r : raws) {
        SCOPED_TRACE(r.what);
        auto res = env.post(r.target);
        expect_answer(res, r.status, r.body);
        env.expect_serving();
    }

    EXPECT_EQ(env.history(), history);
    EXPECT_EQ(env.state_of("keep"), "Running");
    // The state alone would not show a restart, since the service would be "Running" again; the
    // pid would differ.
    EXPECT_EQ(env.pid_of("keep"), pid) << "no request reached the real service";
}

// The manifest holds one good and one bad name. The good one must start, the bad one must be
// refused on an explicit start, and nothing may appear on disk where its name would lead.
TEST(E2eBadInput, ManifestNamesThatWouldLeaveTheDataDirectoryNeverStart) {
    E2eEnv env;
    // The manifest itself is taken as posted; the name is refused where it would become a path.
    auto set =
        env.post_json("/api/manifest", env.manifest_json("1", {{"keep", {}}, {"../escape", {}}}));
    ASSERT_EQ(set.status, 201) << set.body;
    // The bad entry must not keep its neighbour from starting.
    ASSERT_TRUE(env.wait_for_state("keep", "Running"));

    // The encoded slash keeps the name in one path segment. The message nests the refusal of the
    // name inside the start error, so its service prefix appears twice after the opening words.
    expect_answer(env.post("/api/services/..%2Fescape/start"), 422,
                  error_body("Failed to start service '../escape': Service '../escape' error: "
                             "Failed to start: Service '../escape' error: Invalid service name "
                             "'../escape': the name contains '/'"));
    // Either state will do, as both mean that it does not run; "Running" or an unreadable state
    // fails.
    const std::string state = env.state_of("..%2Fescape");
    EXPECT_TRUE(state == "Stopped" || state == "Failed") << state;
    const auto data_dir = env.kelvane().data_dir();
    // Joined to the data directory itself, "../escape" lands beside it; joined to a directory one
    // level down, it lands at data_dir/escape. Both places must stay empty.
    for (const auto& outside : {data_dir / "escape", data_dir.parent_path() / "escape"}) {
        EXPECT_FALSE(std::filesystem::exists(outside)) << outside;
    }
    env.expect_serving();
}

}  // namespace
}  // namespace kelvane::e2e::test
