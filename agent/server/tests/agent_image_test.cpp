// The agent's image carries its deployment enciphered: no key, no origin and no protection constant
// may be found in it in the clear, in any of the encodings a key usually takes.
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/server/tests/agent_support.h"

namespace {

using namespace nobrix::testing;

// The deployment folder given by the build: the key files, origins.txt and protection_constants
// are read from it.
const std::string kDeployment = NOBRIX_DEPLOYMENT_DIR;

// One byte string to look for in the agent's image, with what labels it in a failure message.
struct Needle {
    std::string what;
    std::string bytes;
};

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

// Calls an i2d-style encoder with a null output pointer, so the encoder allocates the buffer
// itself; its n bytes are copied out and the buffer is freed, and a failed encoding (n <= 0)
// yields an empty string.
std::string Der(int (*encode)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = encode(key, &der);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)) : std::string();
    OPENSSL_free(der);
    return out;
}

// These wrappers give each OpenSSL encoder the one signature that Der takes.
int PublicRsa(const EVP_PKEY* key, unsigned char** out) { return i2d_PublicKey(key, out); }
int PrivateRsa(const EVP_PKEY* key, unsigned char** out) { return i2d_PrivateKey(key, out); }
int SubjectPublicKeyInfo(const EVP_PKEY* key, unsigned char** out) { return i2d_PUBKEY(key, out); }
// The key is first turned into a PKCS#8 structure; if that fails, 0 is returned and Der yields an
// empty string.
int Pkcs8(const EVP_PKEY* key, unsigned char** out) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, out) : 0;
    PKCS8_PRIV_KEY_INFO_free(info);
    return n;
}

// The named parameter is returned as its minimal big-endian bytes, or empty when the key has no
// such parameter; BN_clear_free wipes the number before freeing it.
std::string Number(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_clear_free(bn);
    return out;
}

// Every encoding of a key file's key worth looking for, and the numbers themselves.
void AddKey(const std::string& file, std::vector<Needle>& needles) {
    const std::string pem = ReadFile(kDeployment + "/" + file);
    ASSERT_FALSE(pem.empty()) << file;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Whether the key is private is judged by the PEM header text, and that choice decides which
    // reader parses the file.
    const bool isPrivate = pem.find("PRIVATE KEY") != std::string::npos;
    std::unique_ptr<EVP_PKEY, KeyFree> key(isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                                     : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(key) << file;
    needles.push_back({file + " as DER RSAPublicKey", Der(PublicRsa, key.get())});
    needles.push_back({file + " as DER SubjectPublicKeyInfo", Der(SubjectPublicKeyInfo, key.get())});
    needles.push_back({file + " modulus", Number(key.get(), OSSL_PKEY_PARAM_RSA_N)});
    if (isPrivate) {
        needles.push_back({file + " as DER RSAPrivateKey", Der(PrivateRsa, key.get())});
        needles.push_back({file + " as DER PKCS#8", Der(Pkcs8, key.get())});
        needles.push_back({file + " private exponent", Number(key.get(), OSSL_PKEY_PARAM_RSA_D)});
        needles.push_back({file + " first prime", Number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)});
        // The PEM text itself, by its first line of Base64.
        const std::size_t body = pem.find('\n') + 1;
        needles.push_back({file + " PEM text", pem.substr(body, 64)});
    }
}

// Blank lines are dropped, so a trailing newline or an empty line adds no empty needle.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Boyer-Moore keeps the search fast, since many needles are each searched through an image of more
// than 100000 bytes.
bool Contains(const std::string& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(),
                       std::boyer_moore_searcher(needle.begin(), needle.end())) != haystack.end();
}

TEST(AgentImageTest, HoldsNoDeploymentSecretInTheClear) {
    const std::string image = ReadFile(NOBRIX_AGENT_PATH);
    ASSERT_GT(image.size(), 100000u);

    // The certificate is public and carried in the clear: finding it shows the search sees the data.
    const std::string certificate = ReadFile(kDeployment + "/server_certificate.pem");
    // Positive control: if this public text were not found, every later "not found" would prove
    // nothing.
    ASSERT_TRUE(Contains(image, certificate.substr(certificate.find('\n') + 1, 64)));

    std::vector<Needle> needles;
    for (const char* file : {"server_key.pem", "agent_private.pem", "server_encrypt_public.pem",
                             "server_verify_public.pem", "bank/server_encrypt_private.pem",
                             "bank/server_sign_private.pem"}) {
        AddKey(file, needles);
    }
    needles.push_back({"a PEM private key", "PRIVATE KEY-----"});
    for (const std::string& origin : Lines(ReadFile(kDeployment + "/origins.txt"))) {
        needles.push_back({"origin " + origin, origin});
        needles.push_back({"origin host of " + origin, origin.substr(origin.find("://") + 3)});
    }
    for (const std::string& constant : Lines(ReadFile(kDeployment + "/protection_constants"))) {
        // Only constants longer than 8 characters become needles, matching the 8-byte floor
        // checked below.
        if (constant.size() > 8) needles.push_back({"protection constant", constant});
    }
    for (const Needle& needle : needles) {
        // Stops on a needle that came out shorter than 8 bytes, such as the empty string that Der
        // or Number return on failure.
        ASSERT_GE(needle.bytes.size(), 8u) << needle.what;
        // EXPECT rather than ASSERT, so that every secret found in the image is reported, not just
        // the first.
        EXPECT_FALSE(Contains(image, needle.bytes)) << needle.what << " is in the agent's image";
    }
}

}  // namespace
