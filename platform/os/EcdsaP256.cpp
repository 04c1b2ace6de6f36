/*
 * Translates between fixed-width byte strings and the key and DER signature objects OpenSSL works
 * on, in both directions. Verification builds a public key and a DER signature from raw bytes on
 * every call and keeps nothing afterwards. Signing runs the other way: OpenSSL's DER result is
 * parsed and its two numbers are written out at 32 bytes each. Inside, a failed step yields an
 * empty key or string, which the caller tests before going on. A P256PrivateKey owns one EVP_PKEY,
 * handed over by generate or fromPem and freed by its destructor.
 */
#include "platform/os/EcdsaP256.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

namespace tv::os {

namespace {

// Owners for the OpenSSL objects of one call, so every early return frees them.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr char kGroupName[] = "prime256v1";

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The public key as an EVP_PKEY, from the uncompressed point 04 ‖ X ‖ Y. The
// import rejects a point off the curve; the quick check also rejects the
// point at infinity.
Pkey importPublicKey(std::string_view publicKeyXY) {
    if (publicKeyXY.size() != kP256PublicKeyBytes) return {};
    // 65 bytes: the type byte 04, then X at offset 1 and Y at offset 33.
    unsigned char point[1 + kP256PublicKeyBytes];
    point[0] = 0x04;
    std::memcpy(point + 1, publicKeyXY.data(), kP256PublicKeyBytes);

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the pushed data, so point must stay alive until
    // OSSL_PARAM_BLD_to_param has copied it. Size 0 makes the builder measure the name itself.
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
        return {};
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return {};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return {};
    Pkey key(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return {};
    return key;
}

// r ‖ s as the DER ECDSA-Sig-Value that EVP_PKEY_verify takes.
std::string derSignature(std::string_view signatureRS) {
    // Leading zero bytes vanish in the number, and DER puts a 00 in front when the top bit is set,
    // so the encoded length varies from signature to signature. The fixed offsets 0 and 32 rely on
    // the caller having checked for 64 bytes.
    Bn r(BN_bin2bn(bytes(signatureRS), 32, nullptr));
    Bn s(BN_bin2bn(bytes(signatureRS) + 32, 32, nullptr));
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then the two owners must
    // still free them.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
    r.release();  // owned by sig now
    s.release();
    // The first call only measures. The second writes and moves the pointer it is given past the
    // output, hence the separate variable out.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_ECDSA_SIG(sig.get(), &out) != length) return {};
    return der;
}

// Appends value as exactly 32 bytes, padded with zeros in front: the number 5 becomes 31 zero
// bytes and 05. A null or a number too large for 32 bytes is refused and leaves out untouched, so
// callers can pass on a BIGNUM without testing it first.
bool bigEndian32(const BIGNUM* value, std::string& out) {
    unsigned char buffer[32];
    if (value == nullptr || BN_bn2binpad(value, buffer, sizeof buffer) != static_cast<int>(sizeof buffer)) {
        return false;
    }
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer);
    return true;
}

// The type check alone would let in EC keys on other curves, so the group name is compared too.
bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
        return false;
    }
    return std::string_view(group, length) == kGroupName;
}

}  // namespace

bool verifyP256Signature(std::string_view publicKeyXY, std::string_view digest, std::string_view signatureRS) {
    if (digest.size() != kP256DigestBytes || signatureRS.size() != kP256SignatureBytes) return false;
    const Pkey key = importPublicKey(publicKeyXY);
    if (!key) return false;
    const std::string der = derSignature(signatureRS);
    if (der.empty()) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative value, so only a comparison with 1
    // keeps an error from counting as a match.
    return EVP_PKEY_verify(ctx.get(), bytes(der), der.size(), bytes(digest), digest.size()) == 1;
}

std::unique_ptr<P256PrivateKey> P256PrivateKey::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return nullptr;
    return std::unique_ptr<P256PrivateKey>(new P256PrivateKey(key));
}

std::unique_ptr<P256PrivateKey> P256PrivateKey::fromPem(std::string_view pem, std::string& error) {
    // The BIO reads pem in place without copying, so the text must outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        error = "cannot read the key text";
        return nullptr;
    }
    // An empty pass phrase callback: an encrypted key fails instead of asking
    // on the terminal.
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key) {
        error = "not an unencrypted PEM private key";
        return nullptr;
    }
    if (!isP256(key.get())) {
        error = "the key is not an EC key on P-256";
        return nullptr;
    }
    // The key's ownership moves from the local owner to the new object, whose destructor frees it.
    return std::unique_ptr<P256PrivateKey>(new P256PrivateKey(key.release()));
}

P256PrivateKey::~P256PrivateKey() { EVP_PKEY_free(key_); }

std::string P256PrivateKey::toPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string P256PrivateKey::publicKeyXY() const {
    // Starting from null makes OpenSSL allocate the numbers, which ownX and ownY then free. A
    // failed read leaves null behind, and bigEndian32 turns that into the empty result.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    Bn ownX(x);
    Bn ownY(y);
    std::string out;
    if (!bigEndian32(x, out) || !bigEndian32(y, out)) return {};
    return out;
}

std::string P256PrivateKey::signDigest(std::string_view digest) const {
    if (digest.size() != kP256DigestBytes) return {};
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return {};
    std::size_t length = 0;
    // Without a buffer this call signs nothing and reports the largest size a signature can take,
    // for P-256 72 bytes: 2 of header and twice 2 + 33.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, bytes(digest), digest.size()) != 1) return {};
    std::string der(length, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes(digest),
                      digest.size()) != 1) {
        return {};
    }
    // The second call has set length to the bytes really written, often fewer than der holds, so
    // the parse goes by length and not by der.size().
    const unsigned char* in = bytes(der);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)));
    if (!sig) return {};
    std::string out;
    if (!bigEndian32(ECDSA_SIG_get0_r(sig.get()), out) || !bigEndian32(ECDSA_SIG_get0_s(sig.get()), out)) return {};
    return out;
}

}  // namespace tv::os
