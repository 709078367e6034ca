/*
 * Finds where the agent was installed, reads this machine's own TLS certificate and key from the
 * identity folder, and hands them to the TLS server. ReadLocalIdentity must run first, while the
 * process can still read the key, and it fills a LocalIdentityText. InstallLocalIdentity then
 * checks that the key belongs to the certificate, escapes the key's line breaks, and enciphers it
 * under a freshly drawn constant. It passes the certificate, the constant and the enciphered blob
 * to UseServerCredentials. The installed values live in file-scope variables, and the server
 * receives pointers into them.
 */
#include "agent/server/local_identity.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/crypto/des.h"
#include "agent/crypto/random.h"
#include "agent/crypto/wipe.h"
#include "agent/server/ssl_server.h"
#include "deploy/key_derivation.h"
#include "platform/launch.h"

namespace nobrix {
namespace {

using SecretText = LocalIdentityText::Secret;

// Upper bound for either identity file; a larger file is treated as unreadable, and so is an empty
// one.
constexpr std::size_t kLargestFile = 64 * 1024;

// The identity the server uses once installed; it lives to the end of the process.
std::string certificatePem;
// This holds the length-prefixed enciphered key. UseServerCredentials receives raw pointers into
// these three variables, so they are assigned only after a key has passed every check.
std::vector<std::uint8_t> keyBlob;
std::uint8_t keyConstant[8];

// Fills out only from a regular, non-empty file of at most kLargestFile bytes. The stat check
// comes before opening, so a directory or device is never read. The result is also false when the
// read fails midway or yields nothing.
bool ReadSmallFile(const std::string& path, SecretText& out) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<std::size_t>(info.st_size) > kLargestFile) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && !out.empty();
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* c) const { X509_free(c); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

// Parses both PEM texts from memory and asks OpenSSL whether the private key pairs with the
// certificate's public key. Text that does not parse counts as a mismatch.
bool KeyMatchesCertificate(const SecretText& certificate, const SecretText& key) {
    std::unique_ptr<BIO, BioFree> certificateStream(
        BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
    std::unique_ptr<BIO, BioFree> keyStream(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!certificateStream || !keyStream) return false;
    std::unique_ptr<X509, X509Free> parsed(PEM_read_bio_X509(certificateStream.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, KeyFree> parsedKey(PEM_read_bio_PrivateKey(keyStream.get(), nullptr, nullptr, nullptr));
    const bool matches = parsed && parsedKey && X509_check_private_key(parsed.get(), parsedKey.get()) == 1;
    // Failed parses or checks leave entries on OpenSSL's per-thread error queue; clearing it stops
    // them surfacing in later calls that read that queue.
    ERR_clear_error();
    return matches;
}

}  // namespace

bool InstallationRoot(std::string* root) {
    const std::string program = platform::OwnExecutablePath();
    // This is the folder holding the executable. A path with no slash gives an empty folder, and
    // the suffix test below then fails.
    const std::string folder = program.substr(0, program.rfind('/') == std::string::npos ? 0 : program.rfind('/'));
    const std::string installed = "/KELV/Nobrix";
    if (folder.size() < installed.size() || folder.compare(folder.size() - installed.size(), installed.size(), installed) != 0) {
        return false;
    }
    // Under /opt the root is what precedes it; another program files folder belongs to the machine.
    const std::string programFiles = folder.substr(0, folder.size() - installed.size());
    const std::string opt = "/opt";
    // With the program at /opt/KELV/Nobrix/prog, programFiles is /opt and root is "". With
    // /tmp/pkg/opt/KELV/Nobrix/prog, root is /tmp/pkg. With /usr/KELV/Nobrix/prog, root is ""
    // because /usr is not /opt.
    const bool underOpt = programFiles.size() >= opt.size() &&
                          programFiles.compare(programFiles.size() - opt.size(), opt.size(), opt) == 0;
    *root = underOpt ? programFiles.substr(0, programFiles.size() - opt.size()) : "";
    return true;
}

std::string LocalIdentityFolder() {
    // secure_getenv: a set-group-ID start must not let the caller choose which files it reads.
    const char* folder = secure_getenv("NOBRIX_IDENTITY_DIR");
    if (folder != nullptr && *folder != 0) return folder;
    std::string root;
    // Without an installation root the folder is "", which ReadLocalIdentity reports as no
    // identity with no reason.
    return InstallationRoot(&root) ? root + "/var/lib/kelv-nobrix" : "";
}

std::string PackageOriginsPath() {
    std::string root;
    // The result is not checked. When there is no installation, root stays empty, which gives the
    // machine-wide path.
    InstallationRoot(&root);
    return root + "/usr/share/kelv-nobrix/origins.txt";
}

std::string LocalCaPath(const std::string& folder) { return folder + "/ca.pem"; }
std::string LocalCertificatePath(const std::string& folder) { return folder + "/agent_certificate.pem"; }
std::string LocalKeyPath(const std::string& folder) { return folder + "/agent_key.pem"; }

bool ReadLocalIdentity(const std::string& folder, LocalIdentityText* text, std::string* reason) {
    // Both texts are wiped first, so a false result never leaves an earlier identity's key in
    // text.
    reason->clear();
    WipeString(text->certificate);
    WipeString(text->key);
    text->certificate.clear();
    text->key.clear();
    if (folder.empty()) return false;
    struct stat info{};
    // The result is "no identity" with an empty reason only when both files are absent. If either
    // file exists, both must be readable, or reason says why.
    if (stat(LocalCertificatePath(folder).c_str(), &info) != 0 && stat(LocalKeyPath(folder).c_str(), &info) != 0) {
        return false;  // no identity installed
    }
    if (!ReadSmallFile(LocalCertificatePath(folder), text->certificate) || !ReadSmallFile(LocalKeyPath(folder), text->key)) {
        WipeString(text->key);
        text->key.clear();
        *reason = "the certificate or its key in " + folder + " cannot be read";
        return false;
    }
    return true;
}

bool UseLocalIdentity(const std::string& folder, std::string* reason) {
    LocalIdentityText text;
    // Install runs only after a successful read. Whatever key text remains is wiped when text goes
    // out of scope here.
    return ReadLocalIdentity(folder, &text, reason) && InstallLocalIdentity(&text, folder, reason);
}

bool InstallLocalIdentity(LocalIdentityText* text, const std::string& folder, std::string* reason) {
    reason->clear();
    const SecretText& certificate = text->certificate;
    SecretText& key = text->key;
    // On a mismatch the key text is wiped at once and no process-wide value changes.
    if (!KeyMatchesCertificate(certificate, key)) {
        WipeString(key);
        *reason = "the key in " + folder + " is not the certificate's";
        return false;
    }
    // The blob holds the key text with its line breaks written as backslash and "n", as the built-in
    // key is carried; it must fit the buffer the server deciphers into.
    SecretText escaped;
    escaped.reserve(key.size() + 64);
    // Each line feed becomes two characters, so a 1700-byte key with 28 line feeds becomes 1728
    // bytes.
    for (char c : key) {
        if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    WipeString(key);
    std::int32_t length = static_cast<std::int32_t>(escaped.size());
    if (escaped.size() + 16 > static_cast<std::size_t>(kServerKeyBufferSize)) {
        WipeString(escaped);
        *reason = "the key in " + folder + " is too large";
        return false;
    }
    // PKCS#5 padding always adds 1 to 8 bytes, so the ciphertext size is the length rounded down
    // to a multiple of 8, plus 8. For example, 1700 gives 1704 and 1704 gives 1712. Four more
    // bytes hold the length prefix.
    std::vector<std::uint8_t> blob(4 + static_cast<std::size_t>(length) / 8 * 8 + 8);
    std::uint8_t constant[8];
    // A new constant is drawn on every install, and the 16-byte cipher key is derived from it.
    RandomBytes(0, PARITY_NONE, constant);
    SecretBuffer<16> cipherKey;
    deployment::ServerKeyFromConstant(constant, cipherKey.data());
    const std::uint8_t iv[8] = {};
    const std::int32_t encrypted = CbcEncrypt(&length, reinterpret_cast<const std::uint8_t*>(escaped.data()),
                                              cipherKey.data(), KEY_KIND_DOUBLE, PADDING_PKCS5, iv, blob.data() + 4);
    WipeString(escaped);
    // A return of 0 means success, and length must come back as the enciphered size, exactly
    // filling the blob after its prefix; anything else is refused.
    if (encrypted != 0 || static_cast<std::size_t>(length) + 4 != blob.size()) {
        *reason = "the key in " + folder + " could not be stored";
        return false;
    }
    // Stores length big-endian in the first four bytes; for example, 1704 = 0x000006A8 is stored
    // as 00 00 06 A8.
    for (int i = 0; i < 4; ++i) blob[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (24 - 8 * i));

    // Only now, with every check passed, are the process-wide values replaced and handed to the
    // server.
    certificatePem.assign(certificate.data(), certificate.size());
    keyBlob = std::move(blob);
    std::copy(constant, constant + 8, keyConstant);
    SecureWipe(constant, sizeof constant);
    UseServerCredentials(ServerCredentials{certificatePem.c_str(), keyConstant,
                                           deployment::Item{keyBlob.data(), static_cast<std::int32_t>(keyBlob.size())}});
    return true;
}

}  // namespace nobrix
