// The installation's own TLS identity: used when its certificate and key are there and belong together,
// otherwise the built-in certificate stays, with the reason when something is wrong.
#include "agent/server/local_identity.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/server/ssl_server.h"
#include "platform/tests/scoped_environment.h"

namespace {

using namespace nobrix;

struct Pair {
    std::string certificate;
    std::string key;
};

std::string Pem(int (*write)(BIO*, void*), void* object) {
    std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), BIO_free);
    write(out.get(), object);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A fresh key and a certificate for it, signed by itself.
Pair MakePair() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    Pair pair{Pem([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, certificate),
              Pem([](BIO* b, void* k) {
                  return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
              }, key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pair;
}

// The certificate a context serves after LoadCertificates, as PEM; empty when loading failed.
std::string Served() {
    SSL_CTX* context = CreateServerContext();
    std::string pem;
    if (LoadCertificates(context) == SERVER_OK) {
        pem = Pem([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); },
                  SSL_CTX_get0_certificate(context));
    }
    SSL_CTX_free(context);
    return pem;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(LocalIdentityTest, UsedOnlyWhenCertificateAndKeyBelongTogether) {
    const Pair pair = MakePair();
    const Pair other = MakePair();
    const std::string builtIn = Served();
    ASSERT_FALSE(builtIn.empty());
    struct Case {
        const char* name;
        const char* certificate;  // nullptr: no file
        const char* key;
        bool used;
        const char* reason;  // part of the reason; "" for none
    };
    const std::string large(70 * 1024, 'A');
    const Case cases[] = {
        {"no identity installed", nullptr, nullptr, false, ""},
        {"certificate without its key", pair.certificate.c_str(), nullptr, false, "cannot be read"},
        {"key of another pair", pair.certificate.c_str(), other.key.c_str(), false, "is not the certificate's"},
        {"key that is no PEM", pair.certificate.c_str(), "not a key", false, "is not the certificate's"},
        {"certificate file too large", large.c_str(), pair.key.c_str(), false, "cannot be read"},
        {"empty key file", pair.certificate.c_str(), "", false, "cannot be read"},
        {"the pair", pair.certificate.c_str(), pair.key.c_str(), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseServerCredentials(BuiltInServerCredentials());
        nobrix::testing::TemporaryFolder folder;
        if (c.certificate) Write(LocalCertificatePath(folder.str()), c.certificate);
        if (c.key) Write(LocalKeyPath(folder.str()), c.key);
        std::string reason = "stale";
        EXPECT_EQ(UseLocalIdentity(folder.str(), &reason), c.used);
        if (*c.reason == 0) {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
        // The server serves the identity when it was taken, else still the built-in certificate.
        EXPECT_EQ(Served(), c.used ? pair.certificate : builtIn);
    }
    // An agent run from a build tree has no identity folder.
    std::string reason;
    EXPECT_FALSE(UseLocalIdentity("", &reason));
    UseServerCredentials(BuiltInServerCredentials());
}

}  // namespace
