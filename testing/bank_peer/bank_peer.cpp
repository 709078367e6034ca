/*
 * Implements the bank's side with OpenSSL EVP calls. File-local helpers load PEM keys, run
 * triple-DES CBC with a zero IV, make and check SHA-256 signatures, and do RSA PKCS#1 v1.5
 * encryption; the public functions and the BankPeer methods combine them with hex encoding.
 * BankPeer::Load reads three keys into a Keys holder, and every later method only reads those
 * keys, so a loaded peer keeps no other state. CheckRn2 undoes what the agent answers to MakeRn1's
 * RN1 and derives the session-key hash from the first 8 bytes of RN1 followed by RN2.
 */
#include "testing/bank_peer/bank_peer.h"

#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace nobrix::testing {
namespace {

// Deleters so that unique_ptr releases keys and key contexts with OpenSSL's own free functions.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// Reads the whole file into memory and parses one PEM key from it. A missing or unreadable file
// gives empty text, so parsing fails and the result is null, which Load reports as an error.
Key ReadPem(const std::string& path, bool isPrivate) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    Key key(isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                      : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// 3DES-EDE3 under K1 K2 K3; an 8-byte key is K K K (single DES), a 16-byte one K1 K2 K1.
Bytes ExpandKey(const Bytes& key) {
    Bytes k(24);
    for (std::size_t i = 0; i < 24; ++i) {
        const std::size_t part = i / 8;
        // Worked case for i = 17 (part 2): a 16-byte key gives from 0 and takes key[1], a 24-byte
        // key gives from 2 and takes key[17], and an 8-byte key takes key[1]. RunCipher turns away
        // other sizes before this runs, so at() stays in range.
        const std::size_t from = key.size() == 8 ? 0 : key.size() == 16 ? (part == 2 ? 0 : part) : part;
        k[i] = key.at(from * 8 + i % 8);
    }
    return k;
}

// On any failure this returns empty with *ok false, so a caller can tell a failed run from an
// empty result only through ok. With padding false no PKCS#5 block is added or removed, which
// TransactionTac needs because it pads to whole blocks itself.
Bytes RunCipher(const Bytes& key, const Bytes& input, bool encrypt, bool* ok, bool padding = true) {
    if (ok != nullptr) *ok = false;
    if (key.size() != 8 && key.size() != 16 && key.size() != 24) return {};
    const Bytes k = ExpandKey(key);
    const unsigned char iv[8] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Room for the input plus the up to 8 bytes that PKCS#5 padding adds on encipher.
    Bytes out(input.size() + 16);
    int n = 0;
    int total = 0;
    bool good = EVP_CipherInit_ex(context, EVP_des_ede3_cbc(), nullptr, k.data(), iv, encrypt ? 1 : 0) == 1 &&
                EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1 &&
                EVP_CipherUpdate(context, out.data(), &n, input.data(), static_cast<int>(input.size())) == 1;
    // Update wrote n bytes from the start, and Final writes after them. For example, enciphering
    // 10 bytes gives 8 from update and 8 from final, so out is cut to 16.
    total = n;
    good = good && EVP_CipherFinal_ex(context, out.data() + total, &n) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!good) return {};
    out.resize(static_cast<std::size_t>(total + n));
    if (ok != nullptr) *ok = true;
    return out;
}

// Calls EVP_DigestSign twice: first with a null buffer to learn the signature length, then to
// sign, which sets length to the real size. Empty on any failure, which HexUpper turns into empty
// text.
Bytes Sign(EVP_PKEY* key, const Bytes& data) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    Bytes out;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1) {
        out.resize(length);
        if (EVP_DigestSign(context, out.data(), &length, data.data(), data.size()) != 1) out.clear();
    }
    EVP_MD_CTX_free(context);
    return out;
}

// False for any failure: an init error, a malformed signature or one that does not match.
bool Verify(EVP_PKEY* key, const Bytes& data, const Bytes& signature) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    return good;
}

// The same two-pass pattern as Sign. run(nullptr) sets length to an upper bound, and run(out)
// writes the output and sets the real length, hence the resize. A deciphered plaintext is shorter
// than the bound. Empty on any failure.
Bytes RsaPkcs1(EVP_PKEY* key, const Bytes& input, bool encrypt) {
    KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context) return {};
    const bool init = encrypt ? EVP_PKEY_encrypt_init(context.get()) == 1 : EVP_PKEY_decrypt_init(context.get()) == 1;
    if (!init || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) return {};
    std::size_t length = 0;
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(context.get(), out, &length, input.data(), input.size())
                       : EVP_PKEY_decrypt(context.get(), out, &length, input.data(), input.size());
    };
    if (run(nullptr) != 1) return {};
    Bytes out(length);
    if (run(out.data()) != 1) return {};
    out.resize(length);
    return out;
}

}  // namespace

// Holds the three keys Load reads, kept out of the header so that it needs no OpenSSL types.
struct BankPeer::Keys {
    Key agentPublic;
    Key serverEncrypt;
    Key serverSign;
};

// Two characters per byte, high nibble first: {0x0A, 0xF3} gives "0AF3", and empty input gives "".
std::string HexUpper(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// Accepts either letter case: "0aF3" gives {0x0A, 0xF3}. Odd length or any non-hex character gives
// empty with *ok false. Empty text gives empty bytes with *ok true.
Bytes FromHex(const std::string& text, bool* ok) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (ok != nullptr) *ok = false;
    if (text.size() % 2 != 0) return {};
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) return {};
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    if (ok != nullptr) *ok = true;
    return out;
}

Bytes Sha256(const Bytes& data) {
    // 32 bytes, the SHA-256 digest size.
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

Bytes RandomBytes(std::size_t count) {
    Bytes out(count);
    // A zero count returns empty without calling RAND_bytes.
    if (count > 0) RAND_bytes(out.data(), static_cast<int>(count));
    return out;
}

Bytes SessionEncipher(const Bytes& key, const Bytes& plaintext) { return RunCipher(key, plaintext, true, nullptr); }

// Each UTF-16 unit becomes two bytes, low byte first (u"A" gives 41 00), before enciphering and
// hex encoding.
std::string SessionEncipherText(const Bytes& key, const std::u16string& text) {
    Bytes bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return HexUpper(SessionEncipher(key, bytes));
}

Bytes SessionDecipher(const Bytes& key, const Bytes& ciphertext, bool* ok) {
    return RunCipher(key, ciphertext, false, ok);
}

// 0x80 is always appended, even when the data already fills whole blocks. A 5-byte record plus 8
// SNUM characters makes 13 bytes, 0x80 makes 14, and two zeros make 16, which is two blocks. A
// 16-byte total instead grows to 24. The TAC is the last 8 bytes of the chain.
Bytes TransactionTac(const Bytes& cardKey, const Bytes& record, const std::string& snum) {
    Bytes data = record;
    data.insert(data.end(), snum.begin(), snum.end());
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0x00);
    bool ok = false;
    const Bytes chain = RunCipher(cardKey, data, true, &ok, false);
    if (!ok || chain.size() < 8) return {};
    return Bytes(chain.end() - 8, chain.end());
}

bool VerifyTac(const Bytes& cardKey, const Bytes& record, const std::string& snum, const std::string& tacHex) {
    bool ok = false;
    const Bytes tac = FromHex(tacHex, &ok);
    const Bytes expected = TransactionTac(cardKey, record, snum);
    // A TAC whose hex does not parse, or a key size RunCipher turns away (empty expected), never
    // counts as a match, not even against empty TAC text.
    return ok && !expected.empty() && tac == expected;
}

std::unique_ptr<BankPeer> BankPeer::Load(const std::string& bankDir, std::string* error) {
    auto keys = std::make_unique<Keys>();
    keys->agentPublic = ReadPem(bankDir + "/agent_public.pem", false);
    keys->serverEncrypt = ReadPem(bankDir + "/server_encrypt_private.pem", true);
    keys->serverSign = ReadPem(bankDir + "/server_sign_private.pem", true);
    // All three keys must load; if any fails, no peer is built and the error names the folder.
    if (!keys->agentPublic || !keys->serverEncrypt || !keys->serverSign) {
        if (error != nullptr) *error = "cannot read the bank's keys in " + bankDir;
        return nullptr;
    }
    // Built with new because the constructor is private and make_unique cannot reach it.
    return std::unique_ptr<BankPeer>(new BankPeer(std::move(keys)));
}

BankPeer::BankPeer(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
BankPeer::~BankPeer() = default;

Rn1Message BankPeer::MakeRn1(const Bytes& rn1) const {
    Rn1Message message;
    message.rn1 = rn1;
    message.encryptedHex = WrapForAgent(rn1);
    // A4 carries RN1 under the agent's public key, and A6 is the server's signature over the same
    // plain RN1.
    message.signatureHex = SignAsServer(rn1);
    return message;
}

std::string BankPeer::WrapForAgent(const Bytes& data) const {
    return HexUpper(RsaPkcs1(keys_->agentPublic.get(), data, true));
}

std::string BankPeer::SignAsServer(const Bytes& data) const { return HexUpper(Sign(keys_->serverSign.get(), data)); }

WrappedKey BankPeer::WrapSessionKey(const Bytes& key) const { return {HexUpper(Sha256(key)), WrapForAgent(key)}; }

std::string BankPeer::WrapForAgentWithoutLeadingZero(const Bytes& data) const {
    // Random padding makes each ciphertext a fresh draw; about 1 in 200 starts with 00 for these keys.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const std::string hex = WrapForAgent(data);
        if (hex.compare(0, 2, "00") == 0) return hex.substr(2);
    }
    return {};
}

WrappedKey BankPeer::WrapSessionKeyWithoutLeadingZero(const Bytes& key) const {
    return {HexUpper(Sha256(key)), WrapForAgentWithoutLeadingZero(key)};
}

Rn2Check BankPeer::CheckRn2(const Bytes& rn1, const std::string& encryptRN2Hex,
                            const std::string& encryptHashRN2Hex) const {
    // The checks run in order and stop at the first failure with error set. rn2 is filled before
    // the signature check, so on that error it still holds the deciphered bytes. sessionKeyHashHex
    // is set only when every check passes.
    Rn2Check check;
    bool ok = false;
    const Bytes encrypted = FromHex(encryptRN2Hex, &ok);
    // 256 bytes is the ciphertext size for a 2048-bit RSA modulus; other lengths are turned away
    // before deciphering.
    if (!ok || encrypted.size() != 256) {
        check.error = "EncryptRN2 is not 256 bytes of hex";
        return check;
    }
    check.rn2 = RsaPkcs1(keys_->serverEncrypt.get(), encrypted, false);
    if (check.rn2.size() != 8) {
        check.error = "EncryptRN2 does not decipher to 8 bytes";
        return check;
    }
    const Bytes signature = FromHex(encryptHashRN2Hex, &ok);
    if (!ok || !Verify(keys_->agentPublic.get(), check.rn2, signature)) {
        check.error = "EncryptHashRN2 is not the agent's signature over RN2";
        return check;
    }
    if (rn1.size() < 8) {
        check.error = "RN1 shorter than 8 bytes";
        return check;
    }
    // Only the first 8 bytes of RN1 are used, so a 16-byte RN1 and an 8-byte RN2 hash 16 bytes.
    Bytes input(rn1.begin(), rn1.begin() + 8);
    input.insert(input.end(), check.rn2.begin(), check.rn2.end());
    check.sessionKeyHashHex = HexUpper(Sha256(input));
    return check;
}

// Worked case: with layout "3941506782" and pin "15", '1' is at index 3 and '5' at index 4, giving
// "34". A digit missing from the layout gives '?'.
std::string KeypadPositions(const std::string& layout, const std::string& pin) {
    std::string positions;
    for (char digit : pin) {
        const std::size_t at = layout.find(digit);
        positions.push_back(at == std::string::npos ? '?' : static_cast<char>('0' + at));
    }
    return positions;
}

// XORs the hex characters themselves, not the bytes they encode, over the shorter of the two
// lengths. For example 'A' (0x41) ^ '3' (0x33) = 0x72 gives "72", so the output is twice that
// length.
std::string MaskCipherText(const std::string& cipherHex, const std::string& wrappedHex) {
    Bytes mask;
    for (std::size_t i = 0; i < cipherHex.size() && i < wrappedHex.size(); ++i) {
        mask.push_back(static_cast<std::uint8_t>(cipherHex[i] ^ wrappedHex[i]));
    }
    return HexUpper(mask);
}

}  // namespace nobrix::testing
