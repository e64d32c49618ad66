/*
 * Parses minisign key and signature text into fixed-size structs and checks them with libsodium.
 * Both parsers split the text into lines, decode the Base64 ones and test the decoded length
 * before copying fields from fixed offsets. A parsed Signature proves nothing until it has been
 * through one of the two verifying functions. Both of those start with the key id check, which
 * also initialises libsodium, and end with the global signature; only the full one looks at the
 * message in between.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace tovira::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Four characters decode to three bytes, and the extra 3 covers a last group the integer
    // division drops. A key line of 56 characters gets room for 45 bytes and fills 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium reports where it stopped instead of failing on
    // trailing characters. The comparison with the text's end is what refuses a line such as valid
    // Base64 followed by a space.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's lines without their "\n" or "\r\n"; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the given text, which must outlive them. Blank lines in the middle are
    // kept: "a\n\nb" gives three lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto at = text.find('\n');
        // Without a further newline the position is npos, and substr then takes the whole rest.
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

// The length comes from the destination array alone, so the caller must already know that N bytes
// can be read from the source.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

bool sodium_ready() {
    // The static is initialised once, even when several threads arrive together. sodium_init
    // returns 1 if the library was already set up, hence the test for >= 0. A failure is
    // remembered and not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::uint64_t n = 0;
    // Goes from the last byte to the first, so id[0] ends up lowest: bytes 01 02 followed by zeros
    // print as "201", without leading zeros. The buffer holds 16 digits and the terminator.
    for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(n));
    return buf;
}

shell::Result<PublicKey> parse_public_key(std::string_view file_text) {
    auto fail = [](std::string why) { return shell::Failure("Invalid public key: " + why); };
    auto lines = lines_of(file_text);
    // The count is exact, so an additional blank line at the end is refused as a third line.
    if (lines.size() != 2) {
        return fail("expected two lines, an \"untrusted comment:\" line and the key");
    }
    if (!lines[0].starts_with(kUntrusted)) {
        return fail("the first line must begin with \"untrusted comment: \"");
    }
    auto bytes = from_base64(lines[1]);
    if (!bytes) return fail("the key line is not valid Base64");
    // 2 algorithm bytes, 8 of key id and 32 of key make 42. Testing this first keeps the indexing
    // and both copies below in range.
    if (bytes->size() != 42) {
        return fail("the key must be 42 bytes, found " + std::to_string(bytes->size()));
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return fail("unsupported algorithm (the key must begin with \"Ed\")");
    }
    PublicKey key;
    copy_into(key.key_id, bytes->data() + 2);
    copy_into(key.key, bytes->data() + 10);
    return key;
}

shell::Result<PublicKey> decode_configured_key(std::string_view base64_of_file) {
    // There are two layers of Base64: this one yields the file's text, whose second line is Base64
    // again. The decoded bytes live until the parser has copied what it needs.
    auto file = from_base64(base64_of_file);
    if (!file) return shell::Failure("Invalid public key: the configured key is not valid Base64");
    return parse_public_key(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

shell::Result<Signature> parse_signature(std::string_view file_text) {
    auto fail = [](std::string why) { return shell::Failure("Invalid signature: " + why); };
    auto lines = lines_of(file_text);
    if (lines.size() != 4) {
        return fail(
            "expected four lines: an untrusted comment, the signature, a trusted comment and the "
            "global signature");
    }
    if (!lines[0].starts_with(kUntrusted)) {
        return fail("the first line must begin with \"untrusted comment: \"");
    }
    auto bytes = from_base64(lines[1]);
    if (!bytes) return fail("the signature line is not valid Base64");
    // 2 algorithm bytes, 8 of key id and 64 of signature make 74, so the signature starts at
    // offset 10.
    if (bytes->size() != 74) {
        return fail("the signature must be 74 bytes, found " + std::to_string(bytes->size()));
    }
    Signature sig;
    // Only the case of the second letter differs, and it decides whether verify hashes the message
    // first.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return fail("unsupported algorithm (expected \"ED\" or \"Ed\")");
    }
    copy_into(sig.key_id, bytes->data() + 2);
    copy_into(sig.signature, bytes->data() + 10);
    if (!lines[2].starts_with(kTrusted)) {
        return fail("the third line must begin with \"trusted comment: \"");
    }
    // Prefix and line end are left out because the global signature covers the bare text; a kept
    // "\r" would make its check fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = from_base64(lines[3]);
    if (!global) return fail("the global signature is not valid Base64");
    if (global->size() != 64) {
        return fail("the global signature must be 64 bytes, found " +
                    std::to_string(global->size()));
    }
    copy_into(sig.global_signature, global->data());
    return sig;
}

namespace {

shell::Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
    if (!sodium_ready())
        return shell::Failure("Signature verification failed: libsodium is unusable");
    // A matching id only selects the key and proves nothing about the content. Comparing it first
    // gives a wrong key its own message instead of a general signature failure.
    if (signature.key_id != key.key_id) {
        return shell::Failure("The package was signed with key " + key_id_text(signature.key_id) +
                              ", but the configured public key is " + key_id_text(key.key_id));
    }
    return {};
}

shell::Result<void> check_global_signature(const PublicKey& key, const Signature& signature) {
    // The signature bytes and the comment are joined without a separator: "version:0.2.0" gives 64
    // + 13 = 77 bytes. This ties the comment to this one signature, so it cannot be moved to
    // another.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return shell::Failure(
            "Signature verification failed: the trusted comment does not match its signature");
    }
    return {};
}

}  // namespace

shell::Result<void> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message) {
    if (auto named = check_key_id(key, signature); !named) return named;
    // Declared outside the branch because signed_bytes may point into it until the check below is
    // done. The maximum size is 64 bytes, the BLAKE2b-512 length.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::span<const std::uint8_t> signed_bytes = message;
    if (signature.prehashed) {
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                           0);
        signed_bytes = digest;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                    signed_bytes.size(), key.key.data()) != 0) {
        return shell::Failure(
            "Signature verification failed: the package does not match its signature");
    }
    return check_global_signature(key, signature);
}

// Success vouches for the comment and the signature bytes, not for any package; the downloaded
// bytes still have to go through verify.
shell::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (auto named = check_key_id(key, signature); !named) return named;
    return check_global_signature(key, signature);
}

}  // namespace tovira::updater
