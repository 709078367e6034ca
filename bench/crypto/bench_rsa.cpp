// RSA-2048 with PKCS#1 v1.5: our four operations, which read the DER key on every call as the agent
// does, against libcrypto's EVP on the same key and inputs. The "-portable" lines force the
// portable arithmetic.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/crypto/bignum.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/sha.h"
#include "bench/crypto/harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// DER writer for the key our functions take.
Bytes DerElement(std::uint8_t tag, const Bytes& content) {
    // Below 128 bytes the length fits in one byte. Otherwise it uses the 0x82 form with two length
    // bytes, which limits content to 65535 bytes. For example, a 257-byte modulus integer becomes
    // 02 82 01 01 followed by its content.
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Fetches one RSA parameter by its provider name. A zero byte is always put in front, so a
// 256-byte modulus with its top bit set becomes 257 bytes and still reads as positive.
// BN_clear_free wipes the value before freeing it.
Bytes DerInteger(EVP_PKEY* pkey, const char* name) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) std::abort();
    Bytes magnitude(static_cast<std::size_t>(BN_num_bytes(b)) + 1, 0);  // leading 00 keeps it positive
    BN_bn2bin(b, magnitude.data() + 1);
    BN_clear_free(b);
    return DerElement(0x02, magnitude);
}

// Concatenates the already encoded elements under the SEQUENCE tag 0x30.
Bytes DerSequence(const std::vector<Bytes>& elements) {
    Bytes content;
    for (const auto& e : elements) content.insert(content.end(), e.begin(), e.end());
    return DerElement(0x30, content);
}

struct Fixture {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    Bytes privateDer, publicDer;
    Bytes message = Bytes(32, 0x5A);  // a session random number's size
    Bytes ciphertext, signature;
    EVP_PKEY_CTX* decryptCtx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX* encryptCtx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_MD_CTX* signCtx = EVP_MD_CTX_new();
    EVP_MD_CTX* verifyCtx = EVP_MD_CTX_new();
    // A single output buffer shared by every operation; 512 bytes exceeds the 256-byte RSA-2048
    // result.
    std::uint8_t out[512];

    Fixture() {
        if (pkey == nullptr) std::abort();
        // Follows the PKCS#1 field order: version 0, n, e, d, p, q, dP, dQ, qInv. publicDer holds
        // only n and e.
        privateDer = DerSequence({DerElement(0x02, {0}), DerInteger(pkey, OSSL_PKEY_PARAM_RSA_N),
                                  DerInteger(pkey, OSSL_PKEY_PARAM_RSA_E), DerInteger(pkey, OSSL_PKEY_PARAM_RSA_D),
                                  DerInteger(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),
                                  DerInteger(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2),
                                  DerInteger(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                                  DerInteger(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                                  DerInteger(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)});
        publicDer = DerSequence({DerInteger(pkey, OSSL_PKEY_PARAM_RSA_N), DerInteger(pkey, OSSL_PKEY_PARAM_RSA_E)});
        // PKCS#1 v1.5 padding is set once here. TheirDecrypt and TheirEncrypt reuse these contexts
        // without setting them up again.
        EVP_PKEY_decrypt_init(decryptCtx);
        EVP_PKEY_CTX_set_rsa_padding(decryptCtx, RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt_init(encryptCtx);
        EVP_PKEY_CTX_set_rsa_padding(encryptCtx, RSA_PKCS1_PADDING);
        std::size_t length = sizeof out;
        // libcrypto produces the ciphertext and the signature, so the check below tests our
        // decrypt and verify against an independent implementation.
        EVP_PKEY_encrypt(encryptCtx, out, &length, message.data(), message.size());
        ciphertext.assign(out, out + length);
        length = sizeof out;
        EVP_DigestSignInit(signCtx, nullptr, EVP_sha256(), nullptr, pkey);
        EVP_DigestSign(signCtx, out, &length, message.data(), message.size());
        signature.assign(out, out + length);
        // Both sides must agree before anything is timed.
        std::int32_t ourLength = sizeof out;
        // 256 is the modulus length in bytes. Decrypt must give back exactly the 32-byte message,
        // and verify must return 0.
        if (nobrix::RsaDecryptPrivate(privateDer.data(), static_cast<std::int32_t>(privateDer.size()), 256,
                                      ciphertext.data(), &ourLength, out) != 0 ||
            ourLength != 32 ||
            nobrix::RsaVerifySignature(publicDer.data(), static_cast<std::int32_t>(publicDer.size()), false,
                                       nobrix::HASH_SHA256, 32, message.data(), 256, signature.data()) != 0) {
            std::fprintf(stderr, "rsa benchmark: our result differs from libcrypto's\n");
            std::abort();
        }
    }
};

// The function-local static generates and checks the key once, on the first call to any operation,
// and every case then shares it.
Fixture& F() {
    static Fixture fixture;
    return fixture;
}

// Results are ignored in the timed functions; correctness was checked once in Fixture. For
// decrypt, length starts as the buffer's capacity.
void OurDecrypt() {
    auto& f = F();
    std::int32_t length = sizeof f.out;
    nobrix::RsaDecryptPrivate(f.privateDer.data(), static_cast<std::int32_t>(f.privateDer.size()), 256,
                              f.ciphertext.data(), &length, f.out);
}
void OurSign() {
    auto& f = F();
    std::int32_t length = 0;
    nobrix::RsaSignPrivate(f.privateDer.data(), static_cast<std::int32_t>(f.privateDer.size()), false,
                           nobrix::HASH_SHA256, 32, f.message.data(), &length, f.out);
}
void OurEncrypt() {
    auto& f = F();
    std::int32_t length = 0;
    nobrix::RsaEncryptPublic(f.publicDer.data(), static_cast<std::int32_t>(f.publicDer.size()), f.message.data(), 32,
                             f.out, &length);
}
void OurVerify() {
    auto& f = F();
    nobrix::RsaVerifySignature(f.publicDer.data(), static_cast<std::int32_t>(f.publicDer.size()), false,
                               nobrix::HASH_SHA256, 32, f.message.data(), 256, f.signature.data());
}
// Switches our bignum code to the portable path for this one call and then restores it. The
// libcrypto side of each pair is unchanged, so the "-portable" rows compare against the same
// reference.
template <void (*Op)()>
void Portable() {
    nobrix::bn::ForcePortablePath(true);
    Op();
    nobrix::bn::ForcePortablePath(false);
}

void TheirDecrypt() {
    auto& f = F();
    std::size_t length = sizeof f.out;
    EVP_PKEY_decrypt(f.decryptCtx, f.out, &length, f.ciphertext.data(), f.ciphertext.size());
}
void TheirSign() {
    auto& f = F();
    std::size_t length = sizeof f.out;
    // EVP_DigestSign is one-shot, so the context is set up again before every call, and that setup
    // is part of the timed work, as it is in TheirVerify.
    EVP_DigestSignInit(f.signCtx, nullptr, EVP_sha256(), nullptr, f.pkey);
    EVP_DigestSign(f.signCtx, f.out, &length, f.message.data(), f.message.size());
}
void TheirEncrypt() {
    auto& f = F();
    std::size_t length = sizeof f.out;
    EVP_PKEY_encrypt(f.encryptCtx, f.out, &length, f.message.data(), f.message.size());
}
void TheirVerify() {
    auto& f = F();
    EVP_DigestVerifyInit(f.verifyCtx, nullptr, EVP_sha256(), nullptr, f.pkey);
    EVP_DigestVerify(f.verifyCtx, f.signature.data(), f.signature.size(), f.message.data(), f.message.size());
}

}  // namespace

// Each case pairs our function with libcrypto's on the same fixture. The "-portable" rows differ
// only in the path forced on our side.
BENCH_CASE(40, "rsa2048-private-decrypt", OurDecrypt, TheirDecrypt);
BENCH_CASE(41, "rsa2048-private-decrypt-portable", Portable<OurDecrypt>, TheirDecrypt);
BENCH_CASE(50, "rsa2048-sign-sha256", OurSign, TheirSign);
BENCH_CASE(51, "rsa2048-sign-sha256-portable", Portable<OurSign>, TheirSign);
BENCH_CASE(60, "rsa2048-public-encrypt", OurEncrypt, TheirEncrypt);
BENCH_CASE(61, "rsa2048-public-encrypt-portable", Portable<OurEncrypt>, TheirEncrypt);
BENCH_CASE(70, "rsa2048-verify-sha256", OurVerify, TheirVerify);
BENCH_CASE(71, "rsa2048-verify-sha256-portable", Portable<OurVerify>, TheirVerify);
