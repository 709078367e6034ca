// Provisioning: reads a deployment folder and writes the C++ source that carries it into the agent,
// every secret item enciphered. Runs at build time only; it may use OpenSSL, the agent does not.
//
//   nobrix_provision DEPLOYMENT_DIR OUTPUT.cpp
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "deploy/deployment_data.h"
#include "deploy/key_derivation.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nobrix::deployment::kHomeBankCodeBuffer;
using nobrix::deployment::kHomeBankCodeLength;
using nobrix::deployment::kIvLength;
using nobrix::deployment::kLabelKeyStringLength;
using nobrix::deployment::kProtectionConstantsBuffer;
using nobrix::deployment::kProtectionConstantsLength;
using nobrix::deployment::kWrappingKeyStringCount;
using nobrix::deployment::kWrappingKeyStringLength;

// The agent's fixed buffers: a deciphered item (with its padding, before removal) must fit.
constexpr std::size_t kAgentPrivateKeyBuffer = 1280;
constexpr std::size_t kPublicKeyBuffer = 300;
constexpr std::size_t kOriginListBuffer = 2048;
constexpr std::size_t kServerKeyBuffer = 3600;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) {
    std::string detail;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        detail += std::string("\n  ") + text;
    }
    throw Failure(what + detail);
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* x) const { X509_free(x); } };
struct CipherFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::unique_ptr<BIO, BioFree> MemoryOf(const std::string& text) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) Fail("out of memory");
    return bio;
}

void RequireRsa2048(const EVP_PKEY* key, const std::string& path) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048) {
        Fail(path + ": the agent works with 2048-bit RSA keys only");
    }
}

Key ReadPrivateKey(const std::string& path) {
    const std::string pem = ReadFile(path);
    Key key(PEM_read_bio_PrivateKey(MemoryOf(pem).get(), nullptr, nullptr, nullptr));
    if (!key) Fail(path + ": no PEM private key");
    RequireRsa2048(key.get(), path);
    return key;
}

Key ReadPublicKey(const std::string& path) {
    const std::string pem = ReadFile(path);
    Key key(PEM_read_bio_PUBKEY(MemoryOf(pem).get(), nullptr, nullptr, nullptr));
    if (!key) Fail(path + ": no PEM public key");
    RequireRsa2048(key.get(), path);
    return key;
}

// DER RSAPrivateKey (PKCS#1), the form the agent's RSA code reads.
Bytes PrivateKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    if (n <= 0) Fail("cannot encode a private key");
    Bytes out(der, der + n);
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return out;
}

// DER RSAPublicKey (PKCS#1).
Bytes PublicKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PublicKey(key, &der);
    if (n <= 0) Fail("cannot encode a public key");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// A key blob: 4-byte big-endian ciphertext length, then two-key 3DES-CBC with PKCS#5 padding, zero IV.
// The agent deciphers it whole into a buffer of agentBuffer bytes and puts a zero behind the plaintext.
Bytes KeyBlob(const std::uint8_t key[16], const Bytes& plaintext, std::size_t agentBuffer, const char* name) {
    const std::size_t padded = plaintext.size() / 8 * 8 + 8;
    if (padded + 1 > agentBuffer) {
        Fail(std::string(name) + " does not fit the agent's " + std::to_string(agentBuffer) + "-byte buffer");
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[8] = {};
    Bytes blob(4 + padded + 8);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_cbc(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), blob.data() + 4, &n1, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), blob.data() + 4 + n1, &n2) != 1) {
        Fail(std::string("cannot encipher ") + name);
    }
    const std::uint32_t length = static_cast<std::uint32_t>(n1 + n2);
    if (length != padded) Fail(std::string("unexpected cipher length for ") + name);
    blob.resize(4 + length);
    for (int i = 0; i < 4; ++i) blob[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return blob;
}

void ReadConstant(const std::string& path, std::uint8_t out[8]) {
    const std::vector<std::string> lines = Lines(ReadFile(path));
    if (lines.size() != 1 || lines[0].size() != 16) Fail(path + ": expected 16 hex digits");
    for (int i = 0; i < 8; ++i) {
        const std::string pair = lines[0].substr(static_cast<std::size_t>(2 * i), 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            Fail(path + ": expected 16 hex digits");
        }
        out[i] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
    }
}

// The server's PEM key as the agent deciphers it: PKCS#8, each line break written as "\n".
Bytes ServerKeyText(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        Fail("cannot write the server key");
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    Bytes text;
    for (long i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            text.push_back('\\');
            text.push_back('n');
        } else {
            text.push_back(static_cast<std::uint8_t>(data[i]));
        }
    }
    OPENSSL_cleanse(data, static_cast<std::size_t>(n));
    return text;
}

// Allowed origins, one per line, become zero-terminated entries ended by an empty entry.
Bytes OriginList(const std::string& path) {
    Bytes list;
    for (const std::string& line : Lines(ReadFile(path))) {
        if (line.empty()) continue;
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
                Fail(path + ": an origin holds a character other than printable ASCII");
            }
        }
        list.insert(list.end(), line.begin(), line.end());
        list.push_back(0);
    }
    if (list.empty()) Fail(path + ": no origin listed (an empty list would allow every page)");
    list.push_back(0);
    return list;
}

Bytes ProtectionConstants(const std::string& path) {
    const std::vector<std::string> lines = Lines(ReadFile(path));
    const std::size_t lengths[] = {kWrappingKeyStringLength, kWrappingKeyStringLength, kWrappingKeyStringLength,
                                   kWrappingKeyStringLength, kIvLength, kLabelKeyStringLength, kIvLength};
    static_assert(kWrappingKeyStringCount == 4);
    if (lines.size() != std::size(lengths)) Fail(path + ": expected 7 lines");
    Bytes out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() != lengths[i]) {
            Fail(path + ": line " + std::to_string(i + 1) + " must hold " + std::to_string(lengths[i]) + " characters");
        }
        for (char c : lines[i]) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
                Fail(path + ": only printable ASCII is allowed");
            }
        }
        out.insert(out.end(), lines[i].begin(), lines[i].end());
    }
    if (out.size() != static_cast<std::size_t>(kProtectionConstantsLength)) Fail(path + ": wrong total length");
    return out;
}

Bytes HomeBankCode(const std::string& path) {
    const std::vector<std::string> lines = Lines(ReadFile(path));
    if (lines.size() != 1 || lines[0].size() != static_cast<std::size_t>(kHomeBankCodeLength)) {
        Fail(path + ": expected three digits");
    }
    for (char c : lines[0]) {
        if (c < '0' || c > '9') Fail(path + ": expected three digits");
    }
    return Bytes(lines[0].begin(), lines[0].end());
}

std::string CArray(const std::uint8_t* bytes, std::size_t n) {
    std::string out = "{";
    char hex[16];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%s0x%02x", i % 16 == 0 ? "\n    " : " ", bytes[i]);
        out += hex;
        if (i + 1 < n) out += ",";
    }
    return out + "}";
}

std::string CString(const std::string& text) {
    std::string out = "\n    \"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n\"\n    \"";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            Fail("the certificate holds a byte that is not printable ASCII");
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void EmitItem(std::ostream& out, const char* name, const Bytes& blob) {
    out << "static const std::uint8_t " << name << "Bytes[] = " << CArray(blob.data(), blob.size()) << ";\n";
    out << "const Item " << name << " = {" << name << "Bytes, " << blob.size() << "};\n\n";
}

void Provision(const std::string& dir, const std::string& outputPath) {
    // The certificate must carry the server key's public half.
    const std::string certificate = ReadFile(dir + "/server_certificate.pem");
    std::unique_ptr<X509, CertFree> x509(PEM_read_bio_X509(MemoryOf(certificate).get(), nullptr, nullptr, nullptr));
    if (!x509) Fail(dir + "/server_certificate.pem: no PEM certificate");
    Key serverKey = ReadPrivateKey(dir + "/server_key.pem");
    if (X509_check_private_key(x509.get(), serverKey.get()) != 1) {
        Fail("server_key.pem does not match server_certificate.pem");
    }
    std::string certificatePem;
    {
        std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), x509.get()) != 1) Fail("cannot write the certificate");
        char* data = nullptr;
        const long n = BIO_get_mem_data(out.get(), &data);
        certificatePem.assign(data, static_cast<std::size_t>(n));
    }

    std::uint8_t serverConstant[8], itemConstant[8], serverKey16[16], itemKey16[16];
    ReadConstant(dir + "/key_blob_constant", serverConstant);
    ReadConstant(dir + "/item_constant", itemConstant);
    nobrix::deployment::ServerKeyFromConstant(serverConstant, serverKey16);
    nobrix::deployment::ItemKeyFromConstant(itemConstant, itemKey16);

    Bytes serverKeyText = ServerKeyText(serverKey.get());
    Key agentKey = ReadPrivateKey(dir + "/agent_private.pem");
    Key encryptKey = ReadPublicKey(dir + "/server_encrypt_public.pem");
    Key verifyKey = ReadPublicKey(dir + "/server_verify_public.pem");
    Bytes agentDer = PrivateKeyDer(agentKey.get());

    std::ostringstream out;
    out << "// Generated by nobrix_provision from the deployment. Do not edit.\n"
        << "#include \"deploy/deployment_data.h\"\n\nnamespace nobrix::deployment {\n\n";
    out << "const char kServerCertificatePem[] =" << CString(certificatePem) << ";\n\n";
    out << "const std::uint8_t kServerKeyConstant[8] = " << CArray(serverConstant, 8) << ";\n";
    EmitItem(out, "kServerKeyBlob", KeyBlob(serverKey16, serverKeyText, kServerKeyBuffer, "the server key"));
    out << "const std::uint8_t kItemConstant[8] = " << CArray(itemConstant, 8) << ";\n";
    EmitItem(out, "kAgentPrivateKeyItem", KeyBlob(itemKey16, agentDer, kAgentPrivateKeyBuffer, "the agent key"));
    EmitItem(out, "kServerEncryptionKeyItem",
             KeyBlob(itemKey16, PublicKeyDer(encryptKey.get()), kPublicKeyBuffer, "the server encryption key"));
    EmitItem(out, "kServerVerificationKeyItem",
             KeyBlob(itemKey16, PublicKeyDer(verifyKey.get()), kPublicKeyBuffer, "the server verification key"));
    EmitItem(out, "kOriginListItem",
             KeyBlob(itemKey16, OriginList(dir + "/origins.txt"), kOriginListBuffer, "the origin list"));
    Bytes constants = ProtectionConstants(dir + "/protection_constants");
    EmitItem(out, "kProtectionConstantsItem",
             KeyBlob(itemKey16, constants, kProtectionConstantsBuffer, "the protection constants"));
    EmitItem(out, "kHomeBankCodeItem",
             KeyBlob(itemKey16, HomeBankCode(dir + "/home_bank_code"), kHomeBankCodeBuffer, "the home bank code"));
    out << "}  // namespace nobrix::deployment\n";

    OPENSSL_cleanse(serverKey16, sizeof serverKey16);
    OPENSSL_cleanse(itemKey16, sizeof itemKey16);
    OPENSSL_cleanse(serverKeyText.data(), serverKeyText.size());
    OPENSSL_cleanse(agentDer.data(), agentDer.size());
    OPENSSL_cleanse(constants.data(), constants.size());

    // Written whole, then renamed, so a failed run never leaves half a source file behind.
    const std::string temporary = outputPath + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) Fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), outputPath.c_str()) != 0) Fail("cannot write " + outputPath);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEPLOYMENT_DIR OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    try {
        Provision(argv[1], argv[2]);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "nobrix_provision: %s\n", failure.what());
        return 1;
    }
    return 0;
}
