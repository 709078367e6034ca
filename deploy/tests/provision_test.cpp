// The provisioning tool refuses a deployment the agent could not use, rather than building an agent
// that fails (or, with an empty origin list, allows every page) at run time.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string RsaKeyPem(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

class ProvisionTest : public ::testing::Test {
protected:
    // Copies every regular file of the deployment into a fresh temporary folder, so each test can
    // overwrite files there without touching the originals.
    void SetUp() override {
        char pattern[] = "/tmp/nobrix-provision-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const auto& entry : fs::directory_iterator(NOBRIX_DEPLOYMENT_DIR)) {
            if (entry.is_regular_file()) fs::copy_file(entry.path(), dir_ / entry.path().filename());
        }
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Runs the tool on the copy with stderr discarded; the single quotes keep the paths whole for
    // the shell.
    int Provision() {
        const std::string command = std::string("'") + NOBRIX_PROVISION_PATH + "' '" + dir_.string() + "' '" +
                                    (dir_ / "out.cpp").string() + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        // A run killed by a signal gives -1, so it can never pass for exit code 0 (success) or 1
        // (a refused deployment).
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path dir_;
};

TEST_F(ProvisionTest, AcceptsTheDeploymentAndWritesNoClearOrigin) {
    ASSERT_EQ(Provision(), 0);
    const std::string generated = Read(dir_ / "out.cpp");
    EXPECT_NE(generated.find("kOriginListItem"), std::string::npos);
    // The origin list and both private keys are enciphered, so neither an origin nor a PEM
    // private-key header may appear in the output.
    EXPECT_EQ(generated.find("127.0.0.1:8080"), std::string::npos);
    EXPECT_EQ(generated.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ProvisionTest, RefusesWhatTheAgentCouldNotUse) {
    // The valid constants file yields two broken variants: dropping its first character leaves a
    // 72-character first line, and cutting after the second-to-last line break leaves six lines
    // instead of seven.
    const std::string constants = Read(dir_ / "protection_constants");
    // A fresh 2048-bit key passes the size check but matches no certificate, and as a public-key
    // file it holds no PEM public key.
    const std::string otherKey = RsaKeyPem(2048);
    const struct {
        const char* name;
        const char* file;
        std::string content;
    } cases[] = {
        {"empty origin list", "origins.txt", ""},
        {"origin list of blank lines", "origins.txt", "\n\n"},
        {"origin with a blank inside", "origins.txt", "http://a b\n"},
        {"constant too short", "item_constant", "0123456789abcd\n"},
        {"constant not hex", "key_blob_constant", "0123456789abcdeg\n"},
        {"home bank code of letters", "home_bank_code", "12a\n"},
        {"home bank code too long", "home_bank_code", "1234\n"},
        {"protection constant too short", "protection_constants", constants.substr(1)},
        {"protection constants missing a line", "protection_constants",
         constants.substr(0, constants.rfind('\n', constants.size() - 2) + 1)},
        {"server key of another pair", "server_key.pem", otherKey},
        {"agent key of 1024 bits", "agent_private.pem", RsaKeyPem(1024)},
        {"public key that is a private key", "server_verify_public.pem", otherKey},
        {"certificate missing", "server_certificate.pem", ""},
    };
    // Each case expects exit code 1, which only a refusal gives; a usage error gives 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = Read(dir_ / c.file);
        Write(dir_ / c.file, c.content);
        EXPECT_EQ(Provision(), 1);
        // Restores the file so the next case breaks only one thing; the final run then proves the
        // restored deployment is still accepted.
        Write(dir_ / c.file, original);
    }
    EXPECT_EQ(Provision(), 0);
}

}  // namespace
