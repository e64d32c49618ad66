/*
 * Builds and parses the tag text and finds the processes that carry it. tag_scope and
 * InstanceTag::make supply the parts that text() joins with dots, and parse takes them apart
 * again. Both lookups end in read_one, which reads a process's environment, parses the tag,
 * compares its scope and only then reads the process entry. They differ in how they establish the
 * owner: find_tagged starts from a list of the user's processes, while read_tagged checks the one
 * pid itself.
 */
#include "reconciler/instance_tag.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cstdint>

#include "utils/proc_environ.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

// Length of both the scope and the nonce in digits. Two digits make a byte, so each holds 8 bytes.
constexpr std::size_t kHexLength = 16;

std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

bool is_hex(std::string_view s) {
    // Lower case only, matching what hex() writes; a tag with "AB" in its scope is refused.
    return s.size() == kHexLength && s.find_first_not_of("0123456789abcdef") == s.npos;
}

std::string random_nonce() {
    std::array<unsigned char, kHexLength / 2> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        // getrandom fails only when interrupted (EINTR) for so few bytes; try again.
    }
    return hex(bytes.data(), bytes.size());
}

std::int64_t unix_ms(base::UtcTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// This program and its own group are never another run's processes.
bool is_self(const utils::ProcessEntry& p) { return p.pid == ::getpid() || p.pgrp == ::getpgrp(); }

std::optional<TaggedProcess> read_one(pid_t pid, std::string_view scope,
                                      const fs::path& proc_root) {
    auto text = utils::environ_value(pid, kInstanceTagVariable, proc_root);
    // The outer test covers a failed read, the inner one a process without the variable; both
    // count as untagged.
    if (!text || !*text) return std::nullopt;
    auto tag = InstanceTag::parse(**text);
    if (!tag || tag->scope != scope) return std::nullopt;
    auto entry = utils::read_process(pid, proc_root);
    if (!entry || !*entry || (*entry)->zombie() || is_self(**entry)) return std::nullopt;
    return TaggedProcess{std::move(**entry), std::move(*tag)};
}

}  // namespace

std::string tag_scope(const fs::path& data_dir) {
    // Normalised by text alone, without touching the disk: "/srv/a/../data" and "/srv/data" share
    // a scope. Symbolic links are not resolved and a trailing slash stays, so a directory has to
    // be spelled alike in each run to keep its scope.
    const std::string text = data_dir.lexically_normal().native();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex(digest.data(), kHexLength / 2);
}

InstanceTag InstanceTag::make(std::string scope, std::string service, base::UtcTime now) {
    // Cut to whole milliseconds, which is all that text() writes; otherwise a tag would differ
    // from its own parsed text under operator==.
    const auto ms = std::chrono::milliseconds(unix_ms(now));
    return InstanceTag{std::move(scope), random_nonce(), base::UtcTime(ms), std::move(service)};
}

// Splits at the first three dots and leaves later ones to the service:
// "0123456789abcdef.fedcba9876543210.1700.web.api" gives 1700 ms and the service "web.api". An
// empty service is refused.
std::optional<InstanceTag> InstanceTag::parse(std::string_view text) {
    const auto dot1 = text.find('.');
    if (dot1 == text.npos) return std::nullopt;
    const auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == text.npos) return std::nullopt;
    const auto dot3 = text.find('.', dot2 + 1);
    if (dot3 == text.npos || dot3 + 1 >= text.size()) return std::nullopt;
    const std::string_view scope = text.substr(0, dot1);
    const std::string_view nonce = text.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view ms = text.substr(dot2 + 1, dot3 - dot2 - 1);
    if (!is_hex(scope) || !is_hex(nonce) || ms.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    // from_chars stops at the first character that does not fit, so the end is compared as well:
    // "17x" is refused, as are a negative number and one too large for 64 bits.
    if (ec != std::errc() || end != ms.data() + ms.size() || value < 0) return std::nullopt;
    return InstanceTag{std::string(scope), std::string(nonce),
                       base::UtcTime(std::chrono::milliseconds(value)),
                       std::string(text.substr(dot3 + 1))};
}

std::string InstanceTag::text() const {
    return fmt::format("{}.{}.{}.{}", scope, nonce, unix_ms(spawned_at), service);
}

std::vector<TaggedProcess> find_tagged(std::string_view scope, const fs::path& proc_root) {
    std::vector<TaggedProcess> out;
    for (pid_t pid : utils::processes_of_user(::geteuid(), proc_root)) {
        if (auto found = read_one(pid, scope, proc_root)) out.push_back(std::move(*found));
    }
    return out;
}

std::optional<TaggedProcess> read_tagged(pid_t pid, std::string_view scope,
                                         const fs::path& proc_root) {
    // read_one does not look at the owner, so it is checked here first.
    if (utils::process_user(pid, proc_root) != ::geteuid()) return std::nullopt;
    return read_one(pid, scope, proc_root);
}

}  // namespace kelvane::reconciler
