/*
 * Implements the two protection schemes declared in the header. In the session-key cipher,
 * CryptWithSessionKey checks its arguments, then the checked worker runs these steps in order: it
 * hex-decodes and RSA-deciphers the session key, compares its SHA-256 with the supplied digest,
 * turns the input into bytes, and runs two-key 3DES-CBC under a zero IV. In the key tables, the
 * global g_keys holds the copies made by SetProtectionKeys, and every table operation takes 16
 * characters of one key string as a two-key 3DES key with the installed IV. SetProtectionKeys must
 * run before any table operation, and ClearProtectionKeys returns them all to PROTECT_ERR_NO_KEYS.
 */
#include "agent/crypto/protect.h"

#include "agent/crypto/codec.h"
#include "agent/crypto/des.h"
#include "agent/crypto/random.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/wipe.h"

#include <cstring>
#include <memory>
#include <new>

namespace nobrix {
namespace {

// A work buffer on the heap that starts zero-filled and is wiped before it is freed.
class WorkBuffer {
public:
    // The nothrow form yields a null pointer on failure, which ok() reports. The trailing ()
    // zero-fills the buffer. A size of 0 still allocates one byte so success is non-null, while
    // size_ stays 0 and nothing is wiped.
    explicit WorkBuffer(std::size_t size) : bytes_(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]()), size_(size) {}
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    // Wipes size_ bytes before unique_ptr frees them.
    ~WorkBuffer() {
        if (bytes_) SecureWipe(bytes_.get(), size_);
    }
    bool ok() const { return bytes_ != nullptr; }
    std::uint8_t* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
};

// Counts code units before the zero terminator, capped at INT32_MAX; text must not be null. For
// example, "AB" followed by a zero gives 2.
std::int32_t TextLength(const char16_t* text) {
    std::int32_t n = 0;
    while (text[n] != 0 && n < INT32_MAX) ++n;
    return n;
}

// Equal without an early exit, so the time taken tells nothing about where bytes differ.
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    // Any differing bit survives the OR, so a single mismatch anywhere makes the result non-zero.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < n; ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// Reads bytes as UTF-16LE code units; an odd last byte becomes one more unit with a zero high half.
void BytesToUnits(const std::uint8_t* bytes, std::int32_t count, char16_t* out) {
    // out must hold (count + 1) / 2 units. For example, bytes 41 00 42 (count 3) give 0x0041 and
    // then 0x0042.
    for (std::int32_t i = 0; i < count / 2; ++i) {
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    if (count % 2 != 0) out[count / 2] = bytes[count - 1];
}

// --- Session-key cipher -----------------------------------------------------------------------------

constexpr std::size_t kSessionKeyBufferSize = 266;
// Deciphered session keys must be a multiple of 8 bytes and no longer than this.
constexpr std::int32_t kMaxSessionKeyLength = 24;

// Every argument except the private key has already been checked by CryptWithSessionKey.
std::int32_t CryptWithSessionKeyChecked(const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                                        const char16_t* encryptedKeyText, const char16_t* digestText,
                                        std::int32_t direction, std::int32_t inputEncoding, std::int32_t* length,
                                        const char16_t* input, char16_t* output, std::int32_t outputCapacity) {
    const std::int64_t characters = *length;
    // Oversized input is reported as lack of memory before anything is allocated.
    if (characters > SESSION_MAX_INPUT_CHARACTERS) return kCodeNoMemory;
    // Hex needs two characters per byte, rounded up, so 5 characters give 3 bytes. UTF-16 gives
    // two bytes per character, so 5 characters give 10 bytes.
    const std::int64_t inputBytes = inputEncoding == INPUT_HEX ? (characters + 1) / 2 : 2 * characters;
    WorkBuffer work(static_cast<std::size_t>(inputBytes + 8));
    if (!work.ok()) return kCodeNoMemory;

    // The session key, RSA-enciphered under the agent's key.
    const std::int32_t keyTextLength = TextLength(encryptedKeyText);
    WorkBuffer wrappedKey(static_cast<std::size_t>(HexDecodedLength(keyTextLength)));
    if (!wrappedKey.ok()) return kCodeNoMemory;
    if (HexDecodeWide(encryptedKeyText, keyTextLength, wrappedKey.data()) != 0) return kCodeBadHex;
    SecretBuffer<kSessionKeyBufferSize> sessionKey;
    // Starts as the buffer's size; after the RSA call it is checked as the deciphered key's
    // length.
    std::int32_t sessionKeyLength = static_cast<std::int32_t>(sessionKey.size());
    // A missing or empty private key is reported the same way as a failed RSA decipher.
    if (privateKey == nullptr || privateKeyLength <= 0 ||
        RsaDecryptPrivate(privateKey, privateKeyLength, static_cast<std::int32_t>(wrappedKey.size()), wrappedKey.data(),
                          &sessionKeyLength, sessionKey.data()) != 0) {
        return kCodeRsaDecipherFailed;
    }
    if (sessionKeyLength < 0 || sessionKeyLength % 8 != 0 || sessionKeyLength > kMaxSessionKeyLength) {
        return kCodeRsaDecipherFailed;
    }

    // The digest binds the session key; its text gets a buffer of its own, whatever its length.
    const std::int32_t digestTextLength = TextLength(digestText);
    const std::int32_t digestBytes = HexDecodedLength(digestTextLength);
    // At least 32 bytes, so the 32-byte comparison below stays in bounds when the digest text is
    // short. For a longer digest, only its first 32 bytes are compared.
    WorkBuffer suppliedDigest(static_cast<std::size_t>(digestBytes < SHA256_DIGEST_LENGTH ? SHA256_DIGEST_LENGTH : digestBytes));
    if (!suppliedDigest.ok()) return kCodeNoMemory;
    if (HexDecodeWide(digestText, digestTextLength, suppliedDigest.data()) != 0) return kCodeBadHex;
    SecretBuffer<SHA256_DIGEST_LENGTH> keyDigest;
    // The digest covers exactly sessionKeyLength bytes of the deciphered key.
    Sha256Digest(sessionKeyLength, sessionKey.data(), keyDigest.data());
    if (!SameBytes(keyDigest.data(), suppliedDigest.data(), SHA256_DIGEST_LENGTH)) return kCodeSessionKeyHashDiffers;

    auto dataLength = static_cast<std::int32_t>(inputBytes);
    if (inputEncoding == INPUT_HEX) {
        if (HexDecodeWide(input, static_cast<std::int32_t>(characters), work.data()) != 0) return kCodeBadHex;
    } else {
        for (std::int64_t i = 0; i < characters; ++i) {
            // Low byte first: 'A' (0x0041) becomes 41 00.
            work.data()[2 * i] = static_cast<std::uint8_t>(input[i] & 0xFF);
            work.data()[2 * i + 1] = static_cast<std::uint8_t>(input[i] >> 8);
        }
    }

    const std::uint8_t iv[8] = {};
    // Eight bytes beyond the input leaves room for PKCS#5 output, which is the length rounded down
    // to a block plus 8; for example, 10 bytes become 16.
    WorkBuffer result(static_cast<std::size_t>(dataLength + 8));
    if (!result.ok()) return kCodeNoMemory;
    if (direction == SESSION_DECIPHER) {
        // Only whole blocks are ciphertext.
        if (dataLength <= 0 || dataLength % 8 != 0) return kCodeCipherFailed;
        const std::int32_t status = CbcDecryptDoubleKey(&dataLength, work.data(), sessionKey.data(), PADDING_PKCS5, iv,
                                                        result.data());
        // The session key is wiped right after its one use, before any later return.
        sessionKey.wipe();
        // A negative length from the decipher is refused along with a failing status.
        if (status != 0 || dataLength < 0) return kCodeCipherFailed;
        // Text-like plaintext is packed two bytes per unit, so 6 bytes give 3 units; anything else
        // is widened one unit per byte, so 6 bytes give 6 units.
        if (LooksLikeUtf16Text(result.data(), dataLength) != 0) {
            if ((dataLength + 1) / 2 > outputCapacity) return kCodeNoMemory;
            BytesToUnits(result.data(), dataLength, output);
        } else {
            if (dataLength > outputCapacity) return kCodeNoMemory;
            WidenBytes(result.data(), dataLength, output);
        }
    } else {
        const std::int32_t status = CbcEncrypt(&dataLength, work.data(), sessionKey.data(), KEY_KIND_DOUBLE,
                                               PADDING_PKCS5, iv, result.data());
        sessionKey.wipe();
        if (status != 0) return kCodeCipherFailed;
        // Each ciphertext byte becomes one output unit, so the capacity is compared with the byte
        // count.
        if (dataLength > outputCapacity) return kCodeNoMemory;
        WidenBytes(result.data(), dataLength, output);
    }
    *length = dataLength;
    return 0;
}

// --- Key tables -------------------------------------------------------------------------------------

struct InstalledKeys {
    char wrappingKeys[WRAPPING_KEY_COUNT][WRAPPING_KEY_LENGTH];
    char wrappingIv[PROTECTION_IV_LENGTH];
    char labelKey[LABEL_KEY_LENGTH];
    char labelIv[PROTECTION_IV_LENGTH];
    bool installed;
};

// Zero-initialised, so installed stays false until SetProtectionKeys succeeds.
InstalledKeys g_keys{};

// The length must match exactly. Where char is signed, bytes of 0x80 and above are negative and
// fail the lower bound.
bool IsPrintableAscii(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

constexpr std::int32_t kTableKeyLength = 16;

// The 16 key characters at the offset of a key string, or false when they would pass its end.
bool TableKey(const char* keyString, std::size_t keyStringLength, std::int32_t keyOffset, std::uint8_t key[16]) {
    // Requires offset + 16 to be no more than the length. For 73-character strings, offset 57 ends
    // exactly at 73 and is accepted, while 58 is refused.
    if (keyOffset < 0 || static_cast<std::size_t>(keyOffset) + kTableKeyLength > keyStringLength) return false;
    std::memcpy(key, keyString + keyOffset, kTableKeyLength);
    return true;
}

const char* WrappingKeyString(std::int32_t tableIndex) {
    // Indices 0 to 2 select that string; negatives and anything above 2 select string 3.
    return g_keys.wrappingKeys[tableIndex >= 0 && tableIndex <= 2 ? tableIndex : 3];
}

std::int32_t WrappingTableKey(std::int32_t tableIndex, std::int32_t keyOffset, std::uint8_t key[16]) {
    // The missing-keys check comes first, so it takes precedence over a bad offset.
    if (!g_keys.installed) return PROTECT_ERR_NO_KEYS;
    if (!TableKey(WrappingKeyString(tableIndex), WRAPPING_KEY_LENGTH, keyOffset, key)) return CRYPT_ERR_ARGUMENT;
    return 0;
}

std::int32_t LabelTableKey(std::int32_t keyOffset, std::uint8_t key[16]) {
    if (!g_keys.installed) return PROTECT_ERR_NO_KEYS;
    if (!TableKey(g_keys.labelKey, LABEL_KEY_LENGTH, keyOffset, key)) return CRYPT_ERR_ARGUMENT;
    return 0;
}

// The eight installed characters are used directly as the IV bytes.
const std::uint8_t* WrappingIv() { return reinterpret_cast<const std::uint8_t*>(g_keys.wrappingIv); }
const std::uint8_t* LabelIv() { return reinterpret_cast<const std::uint8_t*>(g_keys.labelIv); }

}  // namespace

std::int32_t CryptWithSessionKey(const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                                 const char16_t* encryptedKeyText, const char16_t* digestText,
                                 std::int32_t direction, std::int32_t inputEncoding, std::int32_t* length,
                                 const char16_t* input, char16_t* output, std::int32_t outputCapacity) {
    // Missing values and a negative length are reported before direction, encoding or output are
    // checked. The private key is checked only inside the worker.
    if (encryptedKeyText == nullptr || digestText == nullptr || input == nullptr || length == nullptr || *length < 0) {
        return kCodeMissingValue;
    }
    if ((direction != SESSION_DECIPHER && direction != SESSION_ENCIPHER) ||
        (inputEncoding != INPUT_HEX && inputEncoding != INPUT_UTF16) || output == nullptr || outputCapacity < 0) {
        return kCodeCipherFailed;
    }
    return CryptWithSessionKeyChecked(privateKey, privateKeyLength, encryptedKeyText, digestText, direction,
                                      inputEncoding, length, input, output, outputCapacity);
}

std::int32_t SetProtectionKeys(const ProtectionKeys& keys) {
    // Every value is validated before anything is wiped, so a rejected set leaves the installed
    // keys untouched.
    for (const auto& wrapping : keys.wrappingKeys) {
        if (!IsPrintableAscii(wrapping, WRAPPING_KEY_LENGTH)) return PROTECT_ERR_KEY_VALUES;
    }
    if (!IsPrintableAscii(keys.wrappingIv, PROTECTION_IV_LENGTH) || !IsPrintableAscii(keys.labelKey, LABEL_KEY_LENGTH) ||
        !IsPrintableAscii(keys.labelIv, PROTECTION_IV_LENGTH)) {
        return PROTECT_ERR_KEY_VALUES;
    }
    // Wipes the old values, including the installed flag, before copying the new ones.
    ClearProtectionKeys();
    for (std::size_t i = 0; i < WRAPPING_KEY_COUNT; ++i) {
        std::memcpy(g_keys.wrappingKeys[i], keys.wrappingKeys[i].data(), WRAPPING_KEY_LENGTH);
    }
    std::memcpy(g_keys.wrappingIv, keys.wrappingIv.data(), PROTECTION_IV_LENGTH);
    std::memcpy(g_keys.labelKey, keys.labelKey.data(), LABEL_KEY_LENGTH);
    std::memcpy(g_keys.labelIv, keys.labelIv.data(), PROTECTION_IV_LENGTH);
    g_keys.installed = true;
    return 0;
}

// Wiping the whole struct also clears installed, so table operations report PROTECT_ERR_NO_KEYS
// afterwards.
void ClearProtectionKeys() { SecureWipe(&g_keys, sizeof g_keys); }

// Fresh random bytes are enciphered as one 16-byte unpadded CBC message under the table key and
// the wrapping IV. The caller's buffer is written only after the cipher succeeds.
std::int32_t WrapRandomKey(std::int32_t tableIndex, std::int32_t keyOffset, std::uint8_t wrapped[16]) {
    if (wrapped == nullptr) return CRYPT_ERR_ARGUMENT;
    SecretBuffer<kTableKeyLength> tableKey;
    if (const std::int32_t status = WrappingTableKey(tableIndex, keyOffset, tableKey.data()); status != 0) return status;
    SecretBuffer<WORKING_KEY_LENGTH> workingKey;
    if (const std::int32_t status = RandomBytes(1, PARITY_NONE, workingKey.data()); status != 0) return status;
    SecretBuffer<WORKING_KEY_LENGTH> enciphered;
    std::int32_t length = WORKING_KEY_LENGTH;
    const std::int32_t status =
        CbcEncrypt(&length, workingKey.data(), tableKey.data(), KEY_KIND_DOUBLE, PADDING_NONE, WrappingIv(), enciphered.data());
    if (status != 0) return status;
    std::memcpy(wrapped, enciphered.data(), WORKING_KEY_LENGTH);
    return 0;
}

// The inverse of WrapRandomKey, using the same table key and IV. With no padding to check, a wrong
// index or offset yields a wrong key rather than an error.
std::int32_t UnwrapKey(std::int32_t tableIndex, std::int32_t keyOffset, const std::uint8_t wrapped[16],
                       std::uint8_t key[16]) {
    if (wrapped == nullptr || key == nullptr) return CRYPT_ERR_ARGUMENT;
    SecretBuffer<kTableKeyLength> tableKey;
    if (const std::int32_t status = WrappingTableKey(tableIndex, keyOffset, tableKey.data()); status != 0) return status;
    SecretBuffer<WORKING_KEY_LENGTH> clear;
    std::int32_t length = WORKING_KEY_LENGTH;
    const std::int32_t status = CbcDecryptDoubleKey(&length, wrapped, tableKey.data(), PADDING_NONE, WrappingIv(), clear.data());
    if (status != 0) return status;
    std::memcpy(key, clear.data(), WORKING_KEY_LENGTH);
    return 0;
}

std::int32_t DecryptUnderWrappedKey(std::int32_t length, const std::uint8_t* ciphertext,
                                    const std::uint8_t wrapped[16], std::int32_t keyOffset,
                                    std::int32_t tableIndex, std::uint8_t* output) {
    if (ciphertext == nullptr || output == nullptr) return CRYPT_ERR_ARGUMENT;
    // The length is checked before unwrapping, so a bad length is reported even when no keys are
    // installed.
    if (length < 0 || length % 8 != 0) return CRYPT_ERR_LENGTH;
    SecretBuffer<WORKING_KEY_LENGTH> workingKey;
    if (const std::int32_t status = UnwrapKey(tableIndex, keyOffset, wrapped, workingKey.data()); status != 0) return status;
    // Reached only after the unwrap succeeds, so an empty input still reports key-table errors.
    if (length == 0) return 0;
    // Wrong clear bytes, not a failure, are what a wrong key gives here.
    CbcDecryptDoubleKey(&length, ciphertext, workingKey.data(), PADDING_NONE, WrappingIv(), output);
    return 0;
}

// Takes the same steps as DecryptUnderWrappedKey but returns the cipher's status.
std::int32_t EncryptUnderWrappedKey(std::int32_t length, const std::uint8_t* plaintext,
                                    const std::uint8_t wrapped[16], std::int32_t keyOffset,
                                    std::int32_t tableIndex, std::uint8_t* output) {
    if (plaintext == nullptr || output == nullptr) return CRYPT_ERR_ARGUMENT;
    if (length < 0 || length % 8 != 0) return CRYPT_ERR_LENGTH;
    SecretBuffer<WORKING_KEY_LENGTH> workingKey;
    if (const std::int32_t status = UnwrapKey(tableIndex, keyOffset, wrapped, workingKey.data()); status != 0) return status;
    return CbcEncrypt(&length, plaintext, workingKey.data(), KEY_KIND_DOUBLE, PADDING_NONE, WrappingIv(), output);
}

std::int32_t ProtectCaption(std::int32_t keyOffset, const std::uint8_t* caption, std::int32_t byteLength,
                            char16_t* output, std::int32_t outputCapacity) {
    // A non-positive length returns before the null checks, leaving the output untouched.
    if (byteLength <= 0) return 0;
    if (caption == nullptr || output == nullptr) return CRYPT_ERR_ARGUMENT;
    // Whole blocks plus one of padding, and their Base64 text; far longer captions are refused.
    if (byteLength > (1 << 24)) return PROTECT_ERR_OUTPUT_SPACE;
    // PKCS#5 always adds a block: 20 bytes give 24, and 8 bytes give 16.
    const std::int32_t cipherLength = byteLength / 8 * 8 + 8;
    const std::int32_t textLength = Base64EncodedLength(cipherLength);
    // The capacity must exceed the text length to leave room for the terminator.
    if (outputCapacity <= textLength) return PROTECT_ERR_OUTPUT_SPACE;

    SecretBuffer<kTableKeyLength> labelKey;
    if (const std::int32_t status = LabelTableKey(keyOffset, labelKey.data()); status != 0) return status;
    WorkBuffer cipher(static_cast<std::size_t>(cipherLength));
    WorkBuffer text(static_cast<std::size_t>(textLength));
    if (!cipher.ok() || !text.ok()) return PROTECT_ERR_OUTPUT_SPACE;
    std::int32_t length = byteLength;
    const std::int32_t status =
        CbcEncrypt(&length, caption, labelKey.data(), KEY_KIND_DOUBLE, PADDING_PKCS5, LabelIv(), cipher.data());
    // The label key is wiped as soon as the cipher has used it.
    labelKey.wipe();
    if (status != 0) return status;
    const std::int32_t written = Base64Encode(cipher.data(), length, reinterpret_cast<char*>(text.data()));
    WidenBytes(text.data(), written, output);
    // The terminator goes right after the characters Base64Encode reports writing.
    output[written] = 0;
    return 0;
}

std::int32_t RevealCaption(std::int32_t keyOffset, const char16_t* protectedCaption, char16_t* output,
                           std::int32_t outputCapacity) {
    if (protectedCaption == nullptr || output == nullptr || outputCapacity <= 0) return CRYPT_ERR_ARGUMENT;
    SecretBuffer<kTableKeyLength> labelKey;
    if (const std::int32_t status = LabelTableKey(keyOffset, labelKey.data()); status != 0) return status;

    const std::int32_t textLength = TextLength(protectedCaption);
    WorkBuffer cipher(static_cast<std::size_t>(Base64DecodedMaxLength(textLength)));
    if (!cipher.ok()) return PROTECT_ERR_OUTPUT_SPACE;
    // The decoded byte count must be a positive multiple of 8 before deciphering is attempted.
    std::int32_t length = Base64DecodeWide(protectedCaption, textLength, cipher.data());
    if (length <= 0 || length % 8 != 0) return CRYPT_ERR_LENGTH;

    WorkBuffer clear(static_cast<std::size_t>(length));
    if (!clear.ok()) return PROTECT_ERR_OUTPUT_SPACE;
    // Always removes padding by its last byte; a negative length afterwards means the padding was
    // refused.
    const std::int32_t status = CbcDecrypt(&length, cipher.data(), labelKey.data(), KEY_KIND_DOUBLE, LabelIv(), clear.data());
    labelKey.wipe();
    if (status != 0) return status;
    if (length < 0) return CRYPT_ERR_PADDING;
    const std::int32_t units = (length + 1) / 2;
    // Units plus the terminator must fit, so 11 clear bytes give 6 units and need a capacity of at
    // least 7.
    if (units >= outputCapacity) return PROTECT_ERR_OUTPUT_SPACE;
    BytesToUnits(clear.data(), length, output);
    output[units] = 0;
    return 0;
}

// Each of two rounds wraps a fresh random key under a table chosen by the low two bits of draw
// byte 6. The key offset comes from the low four bits of draw byte 3, which range from 0 to 15 and
// so always fit a wrapping string. Each wrapped byte becomes one digit by its value modulo 10.
// This needs installed keys, and the output is written only after both rounds succeed.
std::int32_t RandomDigitString(char output[32]) {
    if (output == nullptr) return CRYPT_ERR_ARGUMENT;
    char digits[32];
    for (int round = 0; round < 2; ++round) {
        SecretBuffer<16> draw;
        if (const std::int32_t status = RandomBytes(1, PARITY_NONE, draw.data()); status != 0) return status;
        SecretBuffer<WORKING_KEY_LENGTH> wrapped;
        if (const std::int32_t status = WrapRandomKey(draw[6] & 3, draw[3] & 15, wrapped.data()); status != 0) {
            return status;
        }
        for (int i = 0; i < 16; ++i) digits[16 * round + i] = static_cast<char>('0' + wrapped[i] % 10);
    }
    std::memcpy(output, digits, sizeof digits);
    SecureWipe(digits, sizeof digits);
    return 0;
}

}  // namespace nobrix
