// RSA test support: keys made by OpenSSL or read from Wycheproof fields, written as DER by a small
// writer of our own (so that fields can be swapped or broken on purpose), our operations on
// vectors, and OpenSSL's side of each operation.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/crypto/bignum.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/tests/test_vectors.h"

namespace nobrix::testing {

using Bytes = std::vector<std::uint8_t>;

// DER length: short form below 128, else 0x81..0x84 and the big-endian length.
inline Bytes DerLength(std::size_t length) {
    if (length < 0x80) return {static_cast<std::uint8_t>(length)};
    Bytes bytes;
    for (std::size_t l = length; l != 0; l >>= 8) bytes.insert(bytes.begin(), static_cast<std::uint8_t>(l));
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(0x80 | bytes.size()));
    return bytes;
}

inline Bytes DerElement(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const Bytes length = DerLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A non-negative INTEGER from big-endian magnitude bytes (minimal, with a 00 before a high bit).
inline Bytes DerUnsigned(Bytes magnitude) {
    while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(magnitude.begin());
    if (magnitude.empty()) magnitude.push_back(0);
    if (magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
    return DerElement(0x02, magnitude);
}

inline Bytes DerSequence(const std::vector<Bytes>& elements) {
    Bytes content;
    for (const auto& e : elements) content.insert(content.end(), e.begin(), e.end());
    return DerElement(0x30, content);
}

inline Bytes BnBytes(const BIGNUM* b) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
inline BnPtr BnFrom(const Bytes& bytes) {
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// The components of a private key as big-endian magnitudes.
struct RsaComponents {
    Bytes n, e, d, p, q, dp, dq, coefficient;

    Bytes PrivateDer() const {
        return DerSequence({DerUnsigned({0}), DerUnsigned(n), DerUnsigned(e), DerUnsigned(d), DerUnsigned(p),
                            DerUnsigned(q), DerUnsigned(dp), DerUnsigned(dq), DerUnsigned(coefficient)});
    }
    Bytes PublicDer() const { return DerSequence({DerUnsigned(n), DerUnsigned(e)}); }

    // The same key with the coefficient p^-1 mod q instead of q^-1 mod p.
    RsaComponents WithOtherCoefficient() const {
        RsaComponents other = *this;
        BN_CTX* ctx = BN_CTX_new();
        BnPtr inv(BN_mod_inverse(nullptr, BnFrom(p).get(), BnFrom(q).get(), ctx), BN_free);
        BN_CTX_free(ctx);
        other.coefficient = BnBytes(inv.get());
        return other;
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline Bytes PkeyParam(EVP_PKEY* pkey, const char* name) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) throw std::runtime_error(name);
    Bytes out = BnBytes(b);
    BN_clear_free(b);
    return out;
}

inline RsaComponents ComponentsOf(EVP_PKEY* pkey) {
    return {PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_N),         PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_E),
            PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_D),         PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),
            PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2),   PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2), PkeyParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// An OpenSSL key of the given size and its components.
struct OpenSslKey {
    PkeyPtr pkey{nullptr, EVP_PKEY_free};
    RsaComponents components;
};

inline OpenSslKey MakeOpenSslKey(unsigned bits) {
    OpenSslKey key;
    key.pkey.reset(EVP_RSA_gen(bits));
    if (!key.pkey) throw std::runtime_error("EVP_RSA_gen");
    key.components = ComponentsOf(key.pkey.get());
    return key;
}

// A key from primes made here, for sizes OpenSSL will not generate (below 512 bits).
inline RsaComponents MakeSmallKey(int primeBits) {
    BN_CTX* ctx = BN_CTX_new();
    BnPtr p(BN_new(), BN_free), q(BN_new(), BN_free), e(BN_new(), BN_free), n(BN_new(), BN_free);
    BnPtr d(BN_new(), BN_free), phi(BN_new(), BN_free), p1(BN_new(), BN_free), q1(BN_new(), BN_free);
    BnPtr dp(BN_new(), BN_free), dq(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    BN_generate_prime_ex(p.get(), primeBits, 0, nullptr, nullptr, nullptr);
    do BN_generate_prime_ex(q.get(), primeBits, 0, nullptr, nullptr, nullptr);
    while (BN_cmp(p.get(), q.get()) == 0);
    BN_mul(n.get(), p.get(), q.get(), ctx);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
    BN_mod_inverse(d.get(), e.get(), phi.get(), ctx);
    BN_mod(dp.get(), d.get(), p1.get(), ctx);
    BN_mod(dq.get(), d.get(), q1.get(), ctx);
    BnPtr coef(BN_mod_inverse(nullptr, q.get(), p.get(), ctx), BN_free);
    BN_CTX_free(ctx);
    return {BnBytes(n.get()), BnBytes(e.get()), BnBytes(d.get()), BnBytes(p.get()), BnBytes(q.get()),
            BnBytes(dp.get()), BnBytes(dq.get()), BnBytes(coef.get())};
}

namespace rsa {

// Runs each test of a suite on every arithmetic path: the portable one, MULX/ADX without the IFMA
// exponentiation, and the default (the best the processor has, IFMA where present); a path the
// processor lacks is skipped. Instantiate with kArithmeticPaths and ArithmeticPathName.
class ArithmeticPathTest : public ::testing::TestWithParam<bn::KernelPath> {
protected:
    void SetUp() override {
        if (!bn::KernelPathAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this path";
        bn::ForceKernelPath(GetParam());
    }
    void TearDown() override { bn::ForceKernelPath(bn::KernelPath::kBest); }
};

inline const auto kArithmeticPaths =
    ::testing::Values(bn::KernelPath::kPortable, bn::KernelPath::kAdx, bn::KernelPath::kBest);

inline std::string ArithmeticPathName(const ::testing::TestParamInfo<bn::KernelPath>& info) {
    switch (info.param) {
        case bn::KernelPath::kPortable: return "Portable";
        case bn::KernelPath::kAdx: return "Adx";
        case bn::KernelPath::kBest: return "Default";
    }
    return "Unknown";
}

inline Bytes RandomBytesOf(std::size_t n) {
    Bytes b(n);
    if (n) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

inline std::int32_t Length(const Bytes& b) { return static_cast<std::int32_t>(b.size()); }

// One 2048-bit OpenSSL key shared by the tests (generation is slow).
inline const OpenSslKey& Key2048() {
    static const OpenSslKey key = testing::MakeOpenSslKey(2048);
    return key;
}

// A pointer to the bytes that is never null (an empty vector may give nullptr, which the
// operations refuse as a missing argument).
inline const std::uint8_t* Ptr(const Bytes& b) {
    static const std::uint8_t none = 0;
    return b.empty() ? &none : b.data();
}

// Our operations with vectors in and out.
inline std::int32_t Decrypt(const Bytes& key, const Bytes& ct, Bytes* message, std::int32_t capacity = 512) {
    message->assign(static_cast<std::size_t>(capacity), 0);
    std::int32_t length = capacity;
    const std::int32_t rc = RsaDecryptPrivate(Ptr(key), Length(key), Length(ct), Ptr(ct), &length, message->data());
    message->resize(rc == 0 ? static_cast<std::size_t>(length) : 0);
    return rc;
}

inline std::int32_t Encrypt(const Bytes& key, const Bytes& data, Bytes* ct) {
    ct->assign(512, 0);
    std::int32_t length = -1;
    const std::int32_t rc = RsaEncryptPublic(Ptr(key), Length(key), Ptr(data), Length(data), ct->data(), &length);
    ct->resize(rc == 0 ? static_cast<std::size_t>(length) : 0);
    return rc;
}

inline std::int32_t Sign(const Bytes& key, bool digestGiven, std::uint8_t hashType, const Bytes& data, Bytes* sig) {
    sig->assign(512, 0);
    std::int32_t length = -1;
    const std::int32_t rc = RsaSignPrivate(Ptr(key), Length(key), digestGiven, hashType, Length(data), Ptr(data),
                                           &length, sig->data());
    sig->resize(rc == 0 ? static_cast<std::size_t>(length) : 0);
    return rc;
}

inline std::int32_t Verify(const Bytes& key, bool digestGiven, std::uint8_t hashType, const Bytes& data, const Bytes& sig) {
    return RsaVerifySignature(Ptr(key), Length(key), digestGiven, hashType, Length(data), Ptr(data), Length(sig),
                              Ptr(sig));
}

// OpenSSL's side.
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

inline Bytes OpenSslEncrypt(EVP_PKEY* pkey, const Bytes& data, int padding = RSA_PKCS1_PADDING) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    std::size_t length = 512;
    Bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) != 1) return {};
    out.resize(length);
    return out;
}

inline bool OpenSslDecrypt(EVP_PKEY* pkey, const Bytes& ct, Bytes* message, int padding = RSA_PKCS1_PADDING) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    std::size_t length = 512;
    message->assign(length, 0);
    if (EVP_PKEY_decrypt(ctx.get(), message->data(), &length, ct.data(), ct.size()) != 1) return false;
    message->resize(length);
    return true;
}

inline const EVP_MD* MdOf(std::uint8_t hashType) {
    return hashType == HASH_SHA1 ? EVP_sha1() : hashType == HASH_SHA256 ? EVP_sha256() : EVP_md5();
}

inline Bytes OpenSslDigest(std::uint8_t hashType, const Bytes& data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, MdOf(hashType), nullptr);
    digest.resize(length);
    return digest;
}

// Signature over a precomputed digest (PKCS#1 v1.5 with the DigestInfo of the hash type).
inline Bytes OpenSslSignDigest(EVP_PKEY* pkey, std::uint8_t hashType, const Bytes& digest) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), MdOf(hashType));
    std::size_t length = 512;
    Bytes sig(length);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), digest.size()) != 1) return {};
    sig.resize(length);
    return sig;
}

inline bool OpenSslVerifyDigest(EVP_PKEY* pkey, std::uint8_t hashType, const Bytes& digest, const Bytes& sig) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_verify_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), MdOf(hashType));
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const Bytes kSha256Prefix = FromHex("3031300d060960864801650304020105000420");

// 00 01 FF.. 00 block for a k-byte modulus (fill may be shorter than 8).
inline Bytes SignatureBlock(std::size_t k, const Bytes& signedPart) {
    Bytes block{0x00, 0x01};
    block.insert(block.end(), k - 3 - signedPart.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), signedPart.begin(), signedPart.end());
    return block;
}

// s = block^d mod n with BN, for blocks no padding routine would make.
inline Bytes RawSign(const RsaComponents& key, const Bytes& block) {
    BN_CTX* ctx = BN_CTX_new();
    BnPtr s(BN_new(), BN_free);
    BN_mod_exp(s.get(), BnFrom(block).get(), BnFrom(key.d).get(), BnFrom(key.n).get(), ctx);
    BN_CTX_free(ctx);
    Bytes out(key.n.size());
    BN_bn2binpad(s.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

// A 480-bit key: k = 60 leaves a SHA-256 DigestInfo room for only 6 bytes of 0xFF.
inline const RsaComponents& Key480() {
    static const RsaComponents key = testing::MakeSmallKey(240);
    return key;
}

}  // namespace rsa
}  // namespace nobrix::testing
