/*
 * Carries the agent's side of the random-number exchange and the session ciphers built on it.
 * VerifyRn1AndGenerateRn2 deciphers and checks the server's RN1, creates RN2, enciphers and signs
 * it, and hashes RN1 with RN2. Each cipher entry point goes through RunSessionCipher. There,
 * UnwrapAndCheck deciphers the RSA-wrapped session key K with the agent's private key and compares
 * its SHA-256 with the given hash; then DES-CBC with a zero IV runs over the hex data.
 */
#include "agent/card/session_keys.h"

#include <algorithm>
#include <cstdint>

#include "agent/card/keystore.h"
#include "agent/crypto/codec.h"
#include "agent/crypto/des.h"
#include "agent/crypto/random.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

// One RSA block; the wrapped key, RN1 and the signatures decode into buffers of this size.
constexpr std::int32_t kRsaBytes = 256;
constexpr std::int32_t kMaxSessionKeyBytes = 24;
// RSA plaintexts are deciphered into a buffer of this size; a longer message is unusable.
constexpr std::int32_t kRsaPlainCapacity = 266;

bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

bool AllHex(const WideText& text) {
    return std::all_of(text.units, text.units + text.length, IsHexDigit);
}

enum class Direction { Encipher, DecipherHex, DecipherText };

struct SessionKey {
    SecretBuffer<kRsaPlainCapacity> bytes;
    std::int32_t length = 0;
};

// Unwraps K from its hex form and checks it against its hash: the first steps of every
// session operation. The keys are loaded and wiped inside.
std::int32_t UnwrapAndCheck(Direction direction, WideText hash, WideText wrapped, SessionKey& key) {
    const bool textOperation = direction == Direction::DecipherText;
    // Only the text operation restricts the hash text, to 40 or 64 digits, and compares 20 bytes
    // of it.
    if (textOperation && hash.length != 40 && hash.length != 64) return kCodeBadLength;

    // Every digit of W must be hex; a wrapped key longer than one RSA block cannot decipher.
    if (!AllHex(wrapped)) return kCodeBadHex;
    // The text operation counts whole digit pairs only, so an odd last digit drops out of the
    // length. At most 512 digits are decoded into the 256-byte buffer.
    const std::int32_t wrappedBytes = textOperation ? wrapped.length / 2 : HexDecodedLength(wrapped.length);
    if (wrappedBytes > kRsaBytes) return kCodeRsaDecipherFailed;
    SecretBuffer<kRsaBytes> ciphertext;
    HexDecodeWide(wrapped.units, std::min(wrapped.length, 2 * kRsaBytes), ciphertext.data());

    {
        LoadedBuiltInKeys keys(textOperation);
        const KeyStoreBuffer agentKey = AgentPrivateKey();
        // On input this is the buffer's capacity; on output it is the plaintext's length.
        key.length = kRsaPlainCapacity;
        const std::int32_t rc = RsaDecryptPrivate(agentKey.data, agentKey.length, wrappedBytes, ciphertext.data(),
                                                  &key.length, key.bytes.data());
        // An empty key would run DES on bytes that are not key material.
        if (rc != 0 || key.length <= 0 || key.length % 8 != 0 || key.length > kMaxSessionKeyBytes) {
            // K is wiped before the error is returned, so no partial key remains.
            key.bytes.wipe();
            key.length = 0;
            return kCodeRsaDecipherFailed;
        }
    }

    // The hash text is decoded in full for its digits; the first 32 bytes are what is compared.
    if (!AllHex(hash)) return kCodeBadHex;
    std::uint8_t given[32] = {};
    HexDecodeWide(hash.units, std::min(hash.length, 64), given);
    // For example, 40 digits give 20 bytes: enough for the text operation's 20, too few for the
    // hex operations' 32.
    const std::int32_t givenBytes = std::min(HexDecodedLength(hash.length), 32);
    const std::int32_t compared = textOperation ? 20 : 32;
    std::uint8_t digest[32];
    Sha256Digest(key.length, key.bytes.data(), digest);
    // A hash text too short to cover the compared bytes does not match.
    const bool matches = givenBytes >= compared && std::equal(digest, digest + compared, given);
    SecureWipe(digest, sizeof digest);
    if (!matches) return kCodeSessionKeyHashDiffers;
    return 0;
}

template <std::size_t kCapacity>
std::int32_t RunSessionCipher(Direction direction, WideText hash, WideText wrapped, WideText data,
                              std::int32_t n, WideOutput& out) {
    if (!hash.present() || !wrapped.present() || !data.present()) return kCodeMissingValue;
    SessionKey key;
    // The key is unwrapped and its hash checked before the data is examined, so a bad key is
    // reported even when the data is also malformed.
    std::int32_t rc = UnwrapAndCheck(direction, hash, wrapped, key);
    if (rc != 0) return rc;

    const std::int32_t limit = direction == Direction::DecipherText ? kSessionTextDataLimit : kSessionHexDataLimit;
    // The data must be exactly 2n hex digits; for example, n 8 needs 16. The product is taken in
    // 64 bits so that a huge n cannot wrap around to a match. The limit keeps the decoded bytes
    // within kCapacity.
    if (static_cast<std::int64_t>(data.length) != 2 * static_cast<std::int64_t>(n) || data.length > limit) {
        return kCodeBadArgument;
    }
    if (!AllHex(data)) return kCodeBadHex;
    SecretBuffer<kCapacity> input;
    // The eight extra bytes hold the PKCS5 padding block that enciphering can add.
    SecretBuffer<kCapacity + 8> result;
    HexDecodeWide(data.units, data.length, input.data());

    const std::uint8_t zeroIv[8] = {};
    // The key kind follows K's length: 8 bytes give 0, 16 give 1 and 24 give 2.
    const auto keyKind = static_cast<std::uint8_t>((key.length - 1) / 8);
    std::int32_t length = n;
    if (direction == Direction::Encipher) {
        rc = CbcEncrypt(&length, input.data(), key.bytes.data(), keyKind, PADDING_PKCS5, zeroIv, result.data());
    } else {
        rc = CbcDecrypt(&length, input.data(), key.bytes.data(), keyKind, zeroIv, result.data());
    }
    // K is wiped as soon as the cipher has run, before its result is checked.
    key.bytes.wipe();
    if (rc != 0) return kCodeCipherFailed;

    if (direction != Direction::DecipherText) {
        // Hex output needs two units per byte; output that does not fit is reported as a cipher
        // failure.
        if (2 * length > out.capacity) return kCodeCipherFailed;
        HexEncodeUpperWide(result.data(), length, out.units);
        out.length = 2 * length;
        return 0;
    }
    // Bytes past the plaintext read as zero, as in a zero-filled buffer.
    const bool eightBit = (length > 1 && result[1] != 0) || (length > 3 && result[3] != 0);
    // In UTF-16 mode an odd length gives one more unit, which holds only the last byte.
    const std::int32_t units = eightBit ? length : (length + 1) / 2;
    if (units > out.capacity) return kCodeCipherFailed;
    if (eightBit) {
        WidenBytes(result.data(), length, out.units);
    } else {
        for (std::int32_t i = 0; i < units; ++i) {
            const std::uint8_t high = 2 * i + 1 < length ? result[2 * i + 1] : 0;  // not the padding behind it
            out.units[i] = static_cast<char16_t>(result[2 * i] | (high << 8));
        }
    }
    out.length = units;
    return 0;
}

}  // namespace

std::int32_t VerifyRn1AndGenerateRn2(std::int32_t rn1DeclaredLength, WideText rn1Hex,
                                     std::int32_t signatureDeclaredLength, WideText signatureHex,
                                     RandomNumberExchange& out) {
    if (!rn1Hex.present() || !signatureHex.present()) return kCodeMissingValue;
    // The declared lengths are compared with the texts' actual lengths before anything is decoded.
    if (rn1Hex.length != rn1DeclaredLength) return kCodeRn1LengthDiffers;
    if (signatureHex.length != signatureDeclaredLength) return kCodeSignatureLengthDiffers;
    if (!RsaHexTextLengthOk(rn1Hex.length) || !RsaHexTextLengthOk(signatureHex.length)) return kCodeBadLength;

    std::uint8_t rn1Cipher[kRsaBytes] = {};
    if (!AllHex(rn1Hex)) return kCodeBadHex;
    HexDecodeWide(rn1Hex.units, rn1Hex.length, rn1Cipher);

    // The built-in keys stay loaded until return, covering the RN1 decipher and the RN2 signature.
    LoadedBuiltInKeys keys;
    SecretBuffer<kRsaPlainCapacity> rn1;
    // On input this is the buffer's capacity; on output it is RN1's length.
    std::int32_t rn1Length = kRsaPlainCapacity;
    const KeyStoreBuffer agentKey = AgentPrivateKey();
    std::int32_t rc = RsaDecryptPrivate(agentKey.data, agentKey.length, rn1Hex.length / 2, rn1Cipher, &rn1Length,
                                        rn1.data());
    // RN1's first 8 bytes enter the session-key hash, so an empty RN1 is as unusable as a ragged one.
    if (rc != 0 || rn1Length <= 0 || rn1Length % 8 != 0) return kCodeRsaDecipherFailed;

    std::uint8_t signature[kRsaBytes] = {};
    if (!AllHex(signatureHex)) return kCodeBadHex;
    HexDecodeWide(signatureHex.units, signatureHex.length, signature);
    const KeyStoreBuffer verificationKey = ServerVerificationKey();
    // The signature is checked over all rn1Length deciphered bytes of RN1.
    rc = RsaVerifySignature(verificationKey.data, verificationKey.length, false, 2, rn1Length, rn1.data(),
                            signatureHex.length / 2, signature);
    if (rc != 0) return kCodeRn1SignatureInvalid;

    SecretBuffer<8> rn2;
    RandomBytes(0, PARITY_ODD, rn2.data());
    const KeyStoreBuffer encryptionKey = ServerEncryptionKey();
    std::int32_t length = 0;
    rc = RsaEncryptPublic(encryptionKey.data, encryptionKey.length, rn2.data(), 8, out.encryptRN2, &length);
    // The enciphered RN2 must fill exactly one 256-byte block; any other length is refused.
    if (rc != 0 || length != kRsaBytes) return kCodeRn2EncipherFailed;
    // Output fields are set as each step succeeds, so a later failure can leave encryptRN2Length
    // set without a signature. sessionKeyHashSet is set last.
    out.encryptRN2Length = length;

    length = 0;
    rc = RsaSignPrivate(agentKey.data, agentKey.length, false, 2, 8, rn2.data(), &length, out.signatureRN2);
    if (rc != 0 || length != kRsaBytes) return kCodeRn2SignFailed;
    out.signatureRN2Length = length;

    // The session-key hash is SHA-256 over RN1's first 8 bytes followed by RN2's 8 bytes. The
    // earlier check that RN1's length is a positive multiple of 8 ensures those 8 bytes exist.
    SecretBuffer<16> hashInput;
    std::copy(rn1.data(), rn1.data() + 8, hashInput.data());
    std::copy(rn2.data(), rn2.data() + 8, hashInput.data() + 8);
    Sha256Digest(16, hashInput.data(), out.sessionKeyHash);
    out.sessionKeyHashSet = true;
    return 0;
}

std::int32_t SessionEncipherHex(WideText hash, WideText wrapped, WideText data, std::int32_t n, WideOutput& out) {
    // The buffers are sized for the largest data the limit admits: half its digit count, in bytes.
    return RunSessionCipher<kSessionHexDataLimit / 2>(Direction::Encipher, hash, wrapped, data, n, out);
}

std::int32_t SessionDecipherHex(WideText hash, WideText wrapped, WideText data, std::int32_t n, WideOutput& out) {
    return RunSessionCipher<kSessionHexDataLimit / 2>(Direction::DecipherHex, hash, wrapped, data, n, out);
}

std::int32_t SessionDecipherText(WideText hash, WideText wrapped, WideText data, std::int32_t n,
                                 WideOutput& out) {
    return RunSessionCipher<kSessionTextDataLimit / 2>(Direction::DecipherText, hash, wrapped, data, n, out);
}

}  // namespace nobrix
