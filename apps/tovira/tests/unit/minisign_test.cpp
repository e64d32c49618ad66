/*
 * Checks minisign keys and signatures from parsing to verification. A fixture writes a package
 * file and signs it with a fresh key; the tests then parse the signature text, verify it against
 * the bytes in memory, and repeat this with one thing altered at a time. The remaining test needs
 * no fixture and feeds malformed texts to the parsers. Errors are compared word for word, since
 * they must tell an edited package, an edited comment and a wrong key apart.
 */
#include "updater/minisign.hpp"

#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

namespace fs = std::filesystem;

using updater::decode_configured_key;
using updater::parse_public_key;
using updater::parse_signature;
using updater::verify;

// A view without a copy, so the string must outlive it. The length comes from size(), which keeps
// a NUL inside the data from ending it early.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces the text after "trusted comment: " in a signature file.
std::string with_trusted_comment(std::string sig, const std::string& comment) {
    // The search starts at the end of the first line because "untrusted comment: " there contains
    // the same words. 17 is the length of "trusted comment: ".
    auto start = sig.find("trusted comment: ", sig.find('\n')) + 17;
    auto end = sig.find('\n', start);
    return sig.replace(start, end - start, comment);
}

class MinisignTest : public ::testing::Test {
protected:
    // The file gets the same bytes as message, so a signature made from the file can be verified
    // against the string.
    void SetUp() override { test::write_text(file, message); }

    // Must stay the first member: the key and the file path are built from it in order of
    // declaration.
    kelvane::test::TempDir dir;
    test::SigningKey key{dir.path() / "a"};
    fs::path file = dir.path() / "package.tar.gz";
    // The length is given because the literal contains a NUL: 14 characters, the NUL and 11 more
    // make 26. Without it the string would end after "package bytes ".
    std::string message = std::string("package bytes \0 with a NUL", 26);
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
    auto pub = decode_configured_key(key.configured());
    ASSERT_TRUE(pub) << pub.error();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto sig = parse_signature(key.sign(file, legacy));
        ASSERT_TRUE(sig) << sig.error();
        // A prehashed signature covers a hash of the file and a legacy one the file itself, so the
        // parser must report which it found for verify to check the right bytes.
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->key_id, pub->key_id);
        auto ok = verify(*pub, *sig, bytes_of(message));
        EXPECT_TRUE(ok) << ok.error();
        auto comment = updater::verify_trusted_comment(*pub, *sig);
        EXPECT_TRUE(comment) << comment.error();
    }
    // The id in the key file's comment is the one we show.
    EXPECT_NE(test::read_text(key.pub()).find(updater::key_id_text(pub->key_id)),
              std::string::npos);
}

TEST_F(MinisignTest, RefusesAnEditedFileOrCommentAndAnotherKey) {
    auto pub = decode_configured_key(key.configured());
    ASSERT_TRUE(pub);
    test::SigningKey other(dir.path() / "b");
    auto other_pub = parse_public_key(test::read_text(other.pub()));
    ASSERT_TRUE(other_pub);
    std::string flipped = message;
    // Flips a single bit: the "k" of "package" (0x6B) becomes "j" (0x6A), and the length stays the
    // same.
    flipped[3] ^= 0x01;

    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        std::string text = key.sign(file, legacy);
        auto sig = parse_signature(text);
        ASSERT_TRUE(sig);
        EXPECT_EQ(verify(*pub, *sig, bytes_of(flipped)).error(),
                  "Signature verification failed: the package does not match its signature");

        // Only the comment differs. The signature over the package still matches, so the error has
        // to come from the second signature, which covers the comment.
        auto edited = parse_signature(with_trusted_comment(text, "timestamp:1\tfile:other"));
        ASSERT_TRUE(edited);
        const std::string edited_error =
            "Signature verification failed: the trusted comment does not match its signature";
        EXPECT_EQ(verify(*pub, *edited, bytes_of(message)).error(), edited_error);
        // The comment alone is checked without the package, before any download.
        EXPECT_EQ(updater::verify_trusted_comment(*pub, *edited).error(), edited_error);

        // With differing key ids the error names both keys, which tells a user with the wrong key
        // more than a failed signature would.
        const std::string other_error =
            "The package was signed with key " + updater::key_id_text(pub->key_id) +
            ", but the configured public key is " + updater::key_id_text(other_pub->key_id);
        EXPECT_EQ(verify(*other_pub, *sig, bytes_of(message)).error(), other_error);
        EXPECT_EQ(updater::verify_trusted_comment(*other_pub, *sig).error(), other_error);
    }

    // Another key that claims the signer's id is caught by the signature itself.
    updater::PublicKey impostor = *other_pub;
    // The id is only a label that anyone can copy. With it made equal, the check by id passes and
    // the signature itself has to fail.
    impostor.key_id = pub->key_id;
    auto sig = parse_signature(key.sign(file));
    ASSERT_TRUE(sig);
    EXPECT_EQ(verify(impostor, *sig, bytes_of(message)).error(),
              "Signature verification failed: the package does not match its signature");
    EXPECT_EQ(updater::verify_trusted_comment(impostor, *sig).error(),
              "Signature verification failed: the trusted comment does not match its signature");
}

TEST(MinisignFiles, RefuseMalformedKeysAndSignaturesWithTheirReason) {
    const std::string comment = "untrusted comment: x\n";
    const std::string key_line = "RWQBxIst/GmtBFr9MWwlmpLRNckNDnaRfDf+47KxENhuxND7MtZmqZct";
    const std::string sig_line =
        "RUQBxIst/GmtBA2L7lLiD6cxYp5OuVx3y/AJ2nESMh8e+RPrDenZyP3TNr8SFyFV8daBRtvTO/"
        "ZPCdf1pKnMZkROCiRh5moqFg0=";
    const std::string global =
        "SSwFb/9DdLLm240rRaEKKwJglLNX7Mdg+RUQYNf4XU7CloXh5k/zuFxXQeJzF6Xg39iBnTHQvEkT1eBZsHTNBg==";
    // The unaltered parts must parse, here with a CRLF line end too. This shows that each refusal
    // below comes from the one part changed in it.
    ASSERT_TRUE(parse_public_key(comment + key_line + "\r\n"));
    ASSERT_TRUE(parse_signature(comment + sig_line + "\ntrusted comment: t\n" + global));

    struct Case {
        std::string text;
        std::string error;
    };
    const std::string key_error = "Invalid public key: ";
    // The cut to 52 characters is a multiple of 4, so the text is still valid Base64 and reaches
    // the length check: 52 / 4 * 3 = 39 bytes. Replacing the first three characters changes the
    // algorithm and keeps the length.
    const std::vector<Case> keys = {
        {key_line, "expected two lines, an \"untrusted comment:\" line and the key"},
        {"comment: x\n" + key_line, "the first line must begin with \"untrusted comment: \""},
        {comment + key_line.substr(0, 20) + "!", "the key line is not valid Base64"},
        {comment + key_line.substr(0, 52), "the key must be 42 bytes, found 39"},
        {comment + "RUU" + key_line.substr(3),
         "unsupported algorithm (the key must begin with \"Ed\")"},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(c.text);
        auto r = parse_public_key(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), key_error + c.error);
    }
    EXPECT_EQ(decode_configured_key("not Base64!").error(),
              "Invalid public key: the configured key is not valid Base64");

    const std::string trusted = "\ntrusted comment: t\n";
    // The cuts again fall on multiples of 4, so that the length is refused and not the encoding:
    // 96 characters give 72 bytes and 84 give 63.
    const std::vector<Case> signatures = {
        {comment + sig_line + trusted,
         "expected four lines: an untrusted comment, the signature, a trusted comment and the "
         "global signature"},
        {"x\n" + sig_line + trusted + global,
         "the first line must begin with \"untrusted comment: \""},
        {comment + "#" + sig_line + trusted + global, "the signature line is not valid Base64"},
        {comment + sig_line.substr(0, 96) + trusted + global,
         "the signature must be 74 bytes, found 72"},
        {comment + "RUU" + sig_line.substr(3) + trusted + global,
         "unsupported algorithm (expected \"ED\" or \"Ed\")"},
        {comment + sig_line + "\ntrusted: t\n" + global,
         "the third line must begin with \"trusted comment: \""},
        {comment + sig_line + trusted + global + "x", "the global signature is not valid Base64"},
        {comment + sig_line + trusted + global.substr(0, 84),
         "the global signature must be 64 bytes, found 63"},
    };
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.text);
        auto r = parse_signature(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid signature: " + c.error);
    }
}

}  // namespace
}  // namespace tovira
