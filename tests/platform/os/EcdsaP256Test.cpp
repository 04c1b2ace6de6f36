/*
 * Signs and verifies with freshly generated P-256 keys, so the expectations rest on properties of
 * the scheme and not on stored vectors. The first test builds one genuine set of public key,
 * digest and signature as raw byte strings, then hands the verifier altered copies of it. The
 * second sends a private key through PEM and back, and offers the parser a key on another curve
 * and texts that hold no key.
 */
#include "platform/os/EcdsaP256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace {

using tv::os::P256PrivateKey;
using tv::os::verifyP256Signature;

// Works on a copy, so the caller's string stays intact for the other rows. The index must be below
// the size. XOR with 1 changes the byte whatever it holds: 0x42 becomes 0x43.
std::string flipBit(std::string bytes, std::size_t index) {
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

TEST(EcdsaP256, VerifiesRawSignaturesAndRefusesEveryAlteration) {
    const auto key = P256PrivateKey::generate();
    const auto other = P256PrivateKey::generate();
    ASSERT_TRUE(key && other);
    const std::string publicKey = key->publicKeyXY();
    // Two coordinates of 32 bytes, without the 0x04 that marks an uncompressed point; the 65-byte
    // row puts that prefix in front and expects a refusal.
    ASSERT_EQ(publicKey.size(), 64u);
    const std::string digest(32, '\x42');
    const std::string signature = key->signDigest(digest);
    // r and s at a fixed 32 bytes each, unlike DER, whose length varies. The rows rely on it:
    // index 5 falls in r, index 40 in s, and substr(32) is s alone.
    ASSERT_EQ(signature.size(), 64u);

    // r = n, the group order: a signature half outside [1, n-1].
    const std::string order = "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
                              "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51";
    // Byte 63 is the last one of y. For a given x only y and p - y lie on the curve, so a y that
    // is off by one misses it but for a negligible chance.
    const std::string offCurve = flipBit(publicKey, 63);

    struct Case {
        const char* name;
        std::string key;
        std::string digest;
        std::string signature;
        bool valid;
    };
    // Apart from the last row, each refusal differs from the genuine row in a single argument, so
    // a failure points at one check of the verifier.
    const Case cases[] = {
        {"genuine", publicKey, digest, signature, true},
        {"digest changed", publicKey, flipBit(digest, 0), signature, false},
        {"r changed", publicKey, digest, flipBit(signature, 5), false},
        {"s changed", publicKey, digest, flipBit(signature, 40), false},
        {"another key", other->publicKeyXY(), digest, signature, false},
        {"key off the curve", offCurve, digest, signature, false},
        {"key of zeros", std::string(64, '\0'), digest, signature, false},
        {"key of 65 bytes", "\x04" + publicKey, digest, signature, false},
        {"r zero", publicKey, digest, std::string(32, '\0') + signature.substr(32), false},
        {"s zero", publicKey, digest, signature.substr(0, 32) + std::string(32, '\0'), false},
        {"r equal to the order", publicKey, digest, order + signature.substr(32), false},
        {"signature of 63 bytes", publicKey, digest, signature.substr(0, 63), false},
        {"digest of 31 bytes", publicKey, digest.substr(0, 31), signature, false},
        {"empty", std::string(), std::string(), std::string(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyP256Signature(c.key, c.digest, c.signature), c.valid) << c.name;
    }
}

TEST(EcdsaP256, PemRoundTripKeepsTheKeyAndRefusesOtherKeys) {
    const auto key = P256PrivateKey::generate();
    ASSERT_TRUE(key);
    std::string error;
    const auto again = P256PrivateKey::fromPem(key->toPem(), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->publicKeyXY(), key->publicKeyXY());
    const std::string digest(32, '\x07');
    // ECDSA may use a new random nonce for each signature, so the reloaded key is judged by
    // verifying against the original public key and not by comparing signature bytes.
    EXPECT_TRUE(verifyP256Signature(key->publicKeyXY(), digest, again->signDigest(digest)));

    // A key on another curve, and text that is no key at all.
    EVP_PKEY* p384 = EVP_EC_gen("P-384");
    ASSERT_NE(p384, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, p384, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only lends a pointer into the BIO's buffer, so the bytes are copied before
    // BIO_free releases it.
    const std::string p384Pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(p384);
    for (const std::string& text : {p384Pem, std::string("not a key"), std::string()}) {
        // Emptied each round, or the check for a message could pass on one left by the previous
        // text.
        error.clear();
        EXPECT_FALSE(P256PrivateKey::fromPem(text, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
