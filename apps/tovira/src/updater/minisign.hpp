// minisign public keys and signatures: our own reader of both files and the Ed25519 check over
// libsodium, for verifying downloaded update packages.
//
//   auto key = updater::decode_configured_key(config.pubkey);   // Base64 of the key file
//   auto sig = updater::parse_signature(release.signature);     // the .minisig file's text
//   if (key && sig) auto ok = updater::verify(*key, *sig, package_bytes);
//
// Public-key file: an "untrusted comment: ..." line, then Base64 of "Ed" + 8-byte key id +
// 32-byte Ed25519 key. Signature file: an "untrusted comment: ..." line; Base64 of the algorithm
// ("ED": Ed25519 over the BLAKE2b-512 hash of the file, what `minisign -S` makes; "Ed": the
// legacy form, over the file itself) + key id + 64-byte signature; a "trusted comment: ..."
// line; Base64 of the 64-byte global signature over the signature bytes followed by the trusted
// comment's text. Lines end with "\n" or "\r\n"; a final line end is optional.
//
// `verify` checks, in this order: that the signature names the key's id, the signature over the
// message, and the global signature (so an edited trusted comment is refused). Errors are whole
// sentences beginning "Invalid public key: ", "Invalid signature: " or naming the failed check.
// `verify_trusted_comment` makes the first and the last of these checks only: it needs no
// package, so what the trusted comment says can be trusted before anything is downloaded.
// Pure functions; thread-safe.
#pragma once

#include "shell/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovira::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign shows it: the 8 bytes as a little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id);

shell::Result<PublicKey> parse_public_key(std::string_view file_text);
// The configured form: Base64 of the whole public-key file.
shell::Result<PublicKey> decode_configured_key(std::string_view base64_of_file);
shell::Result<Signature> parse_signature(std::string_view file_text);

shell::Result<void> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message);
shell::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

}  // namespace tovira::updater
