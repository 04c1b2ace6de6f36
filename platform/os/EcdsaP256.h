#pragma once

// ECDSA over NIST P-256 through OpenSSL 3: the check the updater makes of a
// release manifest (Windows uses CNG for it), and the signing half that the
// release signer and the tests need.
//
// Byte forms are the raw ones the manifest carries: a public key is the
// uncompressed point without its type byte (X ‖ Y, 32 bytes each, big-endian),
// a signature is r ‖ s (32 bytes each, big-endian), a digest is 32 bytes.
// Byte strings travel as std::string_view so this layer stays free of Qt.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace tv::os {

inline constexpr std::size_t kP256PublicKeyBytes = 64;
inline constexpr std::size_t kP256SignatureBytes = 64;
inline constexpr std::size_t kP256DigestBytes = 32;

// True only when signatureRS is a valid signature of digest by publicKeyXY.
// A key that is not a point of the curve, a wrong length or any library
// failure is a failed verification, never an exception.
bool verifyP256Signature(std::string_view publicKeyXY, std::string_view digest,
                         std::string_view signatureRS);

// A P-256 private key held in memory only. The signer reads it from a PEM
// file named on its command line; tests generate one per run.
class P256PrivateKey {
public:
    // A fresh random key; null when the library fails.
    static std::unique_ptr<P256PrivateKey> generate();
    // A PEM private key (PKCS#8 or the traditional EC form, unencrypted);
    // null with error set when it cannot be read or is not on P-256.
    static std::unique_ptr<P256PrivateKey> fromPem(std::string_view pem, std::string& error);

    ~P256PrivateKey();
    P256PrivateKey(const P256PrivateKey&) = delete;
    P256PrivateKey& operator=(const P256PrivateKey&) = delete;

    // Unencrypted PKCS#8 PEM text.
    std::string toPem() const;
    // X ‖ Y, 64 bytes; empty on a library failure.
    std::string publicKeyXY() const;
    // r ‖ s over a 32-byte digest, 64 bytes; empty on a library failure.
    std::string signDigest(std::string_view digest) const;

    // The OpenSSL key, owned by this object (for code that builds a
    // certificate around it).
    evp_pkey_st* handle() const { return key_; }

private:
    explicit P256PrivateKey(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_;
};

}  // namespace tv::os
