// The bank's server side of the session-key protocol, built on OpenSSL: it reads the bank's side of a
// deployment (agent_public.pem, server_encrypt_private.pem, server_sign_private.pem), makes RN1 and its
// signature, checks what the agent answers, wraps session keys and enciphers data, keypad layouts and
// masked PINs as the page sends them. For tests and for the command-line tool beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nobrix::testing {

using Bytes = std::vector<std::uint8_t>;

std::string HexUpper(const Bytes& bytes);
// Empty with *ok false when the text is not hex of whole bytes.
Bytes FromHex(const std::string& text, bool* ok = nullptr);
Bytes Sha256(const Bytes& data);
Bytes RandomBytes(std::size_t count);

// CBC under a session key of 8, 16 or 24 bytes (single DES, two-key, three-key triple DES), zero IV.
// Encipher pads with PKCS#5; Decipher removes it (empty with *ok false when the padding is bad).
Bytes SessionEncipher(const Bytes& key, const Bytes& plaintext);
Bytes SessionDecipher(const Bytes& key, const Bytes& ciphertext, bool* ok = nullptr);
// A text as the page enciphers it for the agent (a pick list of a dialog description): its UTF-16LE
// bytes under the session key, as upper-case hex.
std::string SessionEncipherText(const Bytes& key, const std::u16string& text);

// The card's transaction authorisation code: the last block of two-key triple-DES CBC (zero IV) under the
// card's TAC key over the record followed by the 8 SNUM characters, padded with 80 and zeros to whole
// blocks. The card simulator computes it; the bank checks it with VerifyTac (tacHex as the page gets it).
Bytes TransactionTac(const Bytes& cardKey, const Bytes& record, const std::string& snum);
bool VerifyTac(const Bytes& cardKey, const Bytes& record, const std::string& snum, const std::string& tacHex);

struct Rn1Message {
    Bytes rn1;
    std::string encryptedHex;  // a4: RN1 under the agent's public key
    std::string signatureHex;  // a6: the server's SHA-256 signature over RN1
};

struct Rn2Check {
    std::string error;  // empty when EncryptRN2 and its signature are sound
    Bytes rn2;
    std::string sessionKeyHashHex;  // SHA-256(RN1[0..7] || RN2), upper-case hex
};

struct WrappedKey {
    std::string hashHex;     // SHA-256(K), 64 characters
    std::string wrappedHex;  // K under the agent's public key, 512 characters
};

class BankPeer {
public:
    // Reads the bank folder; nullptr with *error set when a key does not load.
    static std::unique_ptr<BankPeer> Load(const std::string& bankDir, std::string* error);
    ~BankPeer();
    BankPeer(const BankPeer&) = delete;
    BankPeer& operator=(const BankPeer&) = delete;

    Rn1Message MakeRn1(const Bytes& rn1) const;
    Rn1Message MakeRn1(std::size_t length = 16) const { return MakeRn1(RandomBytes(length)); }
    // Deciphers EncryptRN2 with the server's encryption key, checks the agent's signature over RN2.
    Rn2Check CheckRn2(const Bytes& rn1, const std::string& encryptRN2Hex, const std::string& encryptHashRN2Hex) const;

    // PKCS#1 v1.5 encryption under the agent's public key, as hex.
    std::string WrapForAgent(const Bytes& data) const;
    WrappedKey WrapSessionKey(const Bytes& key) const;
    // The same, enciphered again until the ciphertext's first byte is 00 and sent without that byte
    // (510 characters), as a server that drops leading zero bytes does in one exchange of 256.
    std::string WrapForAgentWithoutLeadingZero(const Bytes& data) const;
    WrappedKey WrapSessionKeyWithoutLeadingZero(const Bytes& key) const;
    // A signature by the server's signing key over data (SHA-256), as hex.
    std::string SignAsServer(const Bytes& data) const;

private:
    struct Keys;
    explicit BankPeer(std::unique_ptr<Keys> keys);
    std::unique_ptr<Keys> keys_;
};

// The keypad positions the page sends for a PIN: for each digit, the index of that digit in layout.
std::string KeypadPositions(const std::string& layout, const std::string& pin);
// The mask the page sends for a ciphertext hex text: mask[i] = cipherHex[i] XOR wrappedHex[i], as hex.
std::string MaskCipherText(const std::string& cipherHex, const std::string& wrappedHex);

}  // namespace nobrix::testing
