// Installing the built-in certificate and deciphering the server key, with the deployment's items and
// with items made here.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "agent/server/diag_log.h"
#include "agent/server/ssl_server.h"
#include "agent/server/tests/agent_support.h"
#include "deploy/key_derivation.h"
#include "deploy/tests/reference_key_blob.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace nobrix;
using namespace nobrix::testing;

const std::uint8_t kTestConstant[8] = {0xa5, 0x5a, 0x0f, 0xf0, 0x12, 0x34, 0x56, 0x79};

// A key blob made with OpenSSL's 3DES under the key rotated out of constant.
Bytes KeyBlob(const std::string& text, const std::uint8_t constant[8] = kTestConstant) {
    std::uint8_t key[16];
    deployment::ServerKeyFromConstant(constant, key);
    return ReferenceKeyBlob(key, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A fresh RSA key as PEM text with its line breaks written as backslash and "n".
std::string EscapedPem(EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string text;
    for (long i = 0; i < n; ++i) text += data[i] == '\n' ? std::string("\\n") : std::string(1, data[i]);
    BIO_free(out);
    return text;
}

// The server key of the deployment, in the form the blob carries.
std::string DeploymentKeyText() {
    const std::string pem = ReadFile(std::string(NOBRIX_DEPLOYMENT_DIR) + "/server_key.pem");
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    std::string text = key ? EscapedPem(key) : std::string();
    EVP_PKEY_free(key);
    return text;
}

class LoadCertificatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The log goes to a private Documents folder for the whole suite.
        documents_ = new TempDir;
        EnableLog(documents_->path());
        setenv("XDG_DOCUMENTS_DIR", documents_->path().c_str(), 1);
        ASSERT_EQ(InitLog(), 1);
    }
    static void TearDownTestSuite() {
        delete documents_;
        documents_ = nullptr;
    }
    void TearDown() override { UseServerCredentials(BuiltInServerCredentials()); }

    // Runs LoadCertificates on a fresh context; returns its result and the log lines it added.
    std::int32_t Load(std::string* logged) {
        const std::string before = ReadLogs(documents_->path());
        SSL_CTX* context = CreateServerContext();
        EXPECT_NE(context, nullptr);
        const std::int32_t result = LoadCertificates(context);
        SSL_CTX_free(context);
        *logged = ReadLogs(documents_->path()).substr(before.size());
        return result;
    }
    static TempDir* documents_;
};
TempDir* LoadCertificatesTest::documents_ = nullptr;

TEST_F(LoadCertificatesTest, TheDeploymentsPairLoads) {
    std::string logged;
    EXPECT_EQ(Load(&logged), SERVER_OK);
    EXPECT_EQ(logged, "");
}

TEST_F(LoadCertificatesTest, EachFailureIsNamedInTheLog) {
    const ServerCredentials builtIn = BuiltInServerCredentials();
    const std::string keyText = DeploymentKeyText();
    ASSERT_FALSE(keyText.empty());
    EVP_PKEY* otherKey = EVP_RSA_gen(2048);
    const Bytes good = KeyBlob(keyText);
    const Bytes otherPair = KeyBlob(EscapedPem(otherKey));
    EVP_PKEY_free(otherKey);
    const Bytes notPem = KeyBlob("-----BEGIN PRIVATE KEY-----\\nAAAA\\n-----END PRIVATE KEY-----\\n");
    const std::uint8_t otherConstant[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes underOtherKey = KeyBlob(keyText, otherConstant);
    Bytes truncated = good;
    truncated.resize(truncated.size() / 2);  // its length field now runs past its end
    const std::uint8_t empty[1] = {0};

    struct Case {
        const char* name;
        const char* certificate;
        const Bytes* blob;
        const char* logName;
    };
    const Case cases[] = {
        {"certificate that is no PEM", "not a certificate", &good, "HTTP_ERROR_LOADCERT"},
        {"key text that is no PEM key", builtIn.certificatePem, &notPem, "HTTP_ERROR_LOADCERT4"},
        {"blob under another constant", builtIn.certificatePem, &underOtherKey, "HTTP_ERROR_LOADCERT4"},
        {"blob cut short", builtIn.certificatePem, &truncated, "HTTP_ERROR_LOADCERT4"},
        {"key of another pair", builtIn.certificatePem, &otherPair, "HTTP_ERROR_LOADCERT5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseServerCredentials({c.certificate, kTestConstant, {c.blob->data(), static_cast<std::int32_t>(c.blob->size())}});
        std::string logged;
        EXPECT_EQ(Load(&logged), SERVER_ERR_CERTIFICATE);
        EXPECT_NE(logged.find(std::string(",Data=") + c.logName + "\r\n"), std::string::npos) << logged;
    }
    UseServerCredentials({builtIn.certificatePem, kTestConstant, {empty, 1}});
    std::string logged;
    EXPECT_EQ(Load(&logged), SERVER_ERR_CERTIFICATE);
    UseServerCredentials({builtIn.certificatePem, kTestConstant, {good.data(), static_cast<std::int32_t>(good.size())}});
    EXPECT_EQ(Load(&logged), SERVER_OK);
}

// DecryptServerKey turns each backslash-"n" into a line feed, copies every other byte, and never
// writes past the caller's buffer.
TEST(DecryptServerKeyTest, RestoresLineBreaksWithinTheBuffer) {
    struct Case {
        std::string blobText;
        std::int32_t capacity;
        std::string expected;
    };
    const Case cases[] = {
        {"a\\nb\\n", 64, "a\nb\n"},
        {"\\\\n", 64, "\\\n"},
        {"n\\", 64, "n\\"},
        {"\\N\\t", 64, "\\N\\t"},
        {"abcdefgh", 5, "abcd"},
        {"ab\\ncd", 4, "ab\n"},
        {"", 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blobText);
        const Bytes blob = KeyBlob(c.blobText);
        UseServerCredentials({"", kTestConstant, {blob.data(), static_cast<std::int32_t>(blob.size())}});
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.capacity) + 8, 0xee);
        std::int32_t length = c.capacity;
        EXPECT_EQ(DecryptServerKey(buffer.data(), &length), 0);
        EXPECT_EQ(length, static_cast<std::int32_t>(c.expected.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), c.expected.size()), c.expected);
        EXPECT_EQ(buffer[c.expected.size()], 0);
        for (std::size_t i = static_cast<std::size_t>(c.capacity); i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xee) << "written past the buffer at " << i;
        }
    }
    UseServerCredentials(BuiltInServerCredentials());
}

}  // namespace
