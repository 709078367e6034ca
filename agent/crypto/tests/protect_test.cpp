/*
 * Tests the session-key cipher and the key-table protection functions from protect.h against
 * references built directly on libcrypto: two-key 3DES-CBC, SHA-256, RSA and Base64. The
 * SessionCipher fixture makes one RSA key pair per suite, wraps random session keys to it with
 * PKCS#1 v1.5, and drives CryptWithSessionKey through Run. Run pre-fills the output with
 * sentinels, so any unit a call writes can be seen. The KeyTables fixture installs printable key
 * strings before each test and clears them after. Its tests recompute wrapped keys and protected
 * captions independently, and check that refused calls return their codes and leave every buffer
 * untouched.
 */
#include "agent/crypto/protect.h"

#include "agent/crypto/des.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nobrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fill value for output buffers: any unit still equal to it after a call was not written, which is
// how the tests check lengths, terminators and refusals.
constexpr char16_t kSentinel = 0xEEEE;

// --- References built on libcrypto --------------------------------------------------------------------

Bytes RandomBytesFromOpenSsl(std::size_t n) {
    Bytes bytes(n);
    // A zero-length request returns an empty vector without calling RAND_bytes; the sizes used
    // here are small enough for the cast to int.
    if (n > 0) RAND_bytes(bytes.data(), static_cast<int>(n));
    return bytes;
}

// Two-key 3DES-CBC (EVP_des_ede_cbc) with or without PKCS#5 padding.
Bytes OpenSslDes2(const Bytes& key16, const std::uint8_t* iv, const Bytes& data, bool encrypt, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key16.data(), iv, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // With padding on, the final call can add up to one 8-byte block, so 16 spare bytes cover it;
    // without padding the input must already be whole blocks or EVP_CipherFinal_ex fails the
    // expectation.
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    // Trims to what Update and Final produced together, e.g. 10 bytes in with padding gives n = 8
    // and tail = 8, so 16 bytes.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

Bytes Sha256(const Bytes& data) {
    // SHA-256 always yields 32 bytes, which HexWide turns into the 64-character digest text.
    Bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// Uppercase hex, high nibble first, two units per byte: 0xA5 becomes u"A5", so a 256-byte RSA
// ciphertext becomes 512 characters.
std::u16string HexWide(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::u16string text;
    for (std::uint8_t b : bytes) {
        text += static_cast<char16_t>(digits[b >> 4]);
        text += static_cast<char16_t>(digits[b & 15]);
    }
    return text;
}

// Low byte first, e.g. unit 0x4E2D gives bytes 0x2D, 0x4E; this is the byte form the ciphers see
// for UTF-16 text.
Bytes Utf16LeBytes(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// Keeps only the low 8 bits of each unit, matching calls that return ciphertext or 8-bit plaintext
// one byte per unit.
Bytes UnitsToBytes(const std::u16string& units) {
    Bytes bytes;
    for (char16_t unit : units) bytes.push_back(static_cast<std::uint8_t>(unit));
    return bytes;
}

// Each char becomes one unit with no conversion, which is correct only for ASCII such as Base64
// output.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Takes the first 16 bytes of the session key, zero-filling when it is shorter: an 8-byte key gets
// 8 zero bytes appended, and a 24-byte key loses its last 8.
Bytes Prefix16(const Bytes& sessionKey) {
    Bytes key(16, 0);
    std::memcpy(key.data(), sessionKey.data(), std::min<std::size_t>(16, sessionKey.size()));
    return key;
}

// --- Session-key cipher ------------------------------------------------------------------------------

struct Call {
    // nullopt makes Run pass a null pointer, which is how the missing-argument cases are built.
    std::optional<std::u16string> keyText;
    std::optional<std::u16string> digestText;
    // SESSION_ENCIPHER or SESSION_DECIPHER, or any other value to test refusal of an unknown
    // direction.
    std::int32_t direction;
    std::int32_t encoding;
    std::optional<std::u16string> input;
    // Units offered to the call; Run allocates four more, all sentinels, so writes past the
    // capacity would show.
    std::int32_t capacity = 512;
    std::int32_t length = -2;  // -2: the input's length
};

struct Result {
    std::int32_t code;
    // The in/out length after the call; the failure cases require it to keep the value passed in.
    std::int32_t length;
    std::u16string output;  // the units written (up to length bytes' worth), sentinels beyond
};

// One RSA-2048 key pair made by libcrypto for the whole suite; the agent's side gets its DER RSAPrivateKey.
class SessionCipher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A 2048-bit key makes every wrapped session key 256 bytes, or 512 hex characters.
        key_ = EVP_RSA_gen(2048);
        ASSERT_NE(key_, nullptr);
        unsigned char* der = nullptr;
        // i2d_PrivateKey allocates the DER buffer itself when der is null; the bytes are copied
        // and the buffer freed with OPENSSL_free.
        const int length = i2d_PrivateKey(key_, &der);
        ASSERT_GT(length, 0);
        privateKey_ = new Bytes(der, der + length);
        OPENSSL_free(der);
    }
    static void TearDownTestSuite() {
        // Pointers are reset after freeing so nothing later sees a freed key.
        EVP_PKEY_free(key_);
        delete privateKey_;
        key_ = nullptr;
        privateKey_ = nullptr;
    }

    // The session key enciphered by the bank's side with PKCS#1 v1.5, as hex text.
    static std::u16string WrapSessionKey(const Bytes& sessionKey) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        // 256 bytes is the modulus size of the 2048-bit key and so the exact PKCS#1 ciphertext
        // size.
        Bytes out(256);
        std::size_t outLength = out.size();
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &outLength, sessionKey.data(), sessionKey.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        out.resize(outLength);
        return HexWide(out);
    }

    // The same drawn until the ciphertext begins with 00, sent without that byte (510 characters).
    static std::u16string WrapSessionKeyWithoutLeadingZero(const Bytes& sessionKey) {
        // PKCS#1 v1.5 padding is random, so each call gives a new ciphertext; the loop retries
        // until one starts with byte 00. It returns empty text if 100000 tries never do.
        for (int attempt = 0; attempt < 100000; ++attempt) {
            const std::u16string text = WrapSessionKey(sessionKey);
            if (text.compare(0, 2, u"00") == 0) return text.substr(2);
        }
        return {};
    }

    static Result Run(const Call& call, const Bytes* privateKey = privateKey_) {
        // Capacity plus four units of sentinels; everything past what the call writes must stay
        // kSentinel.
        std::u16string output(static_cast<std::size_t>(call.capacity) + 4, kSentinel);
        // Length -2 means the input's size, e.g. input u"1234" gives 4; a missing input gives 0.
        // Any other value is passed unchanged, which is how negative and oversized lengths are
        // tested.
        std::int32_t length = call.length != -2 ? call.length
                                                : (call.input ? static_cast<std::int32_t>(call.input->size()) : 0);
        // A null privateKey passes a null pointer with length 0, used by the "no private key"
        // case.
        const std::int32_t code = CryptWithSessionKey(
            privateKey ? privateKey->data() : nullptr, privateKey ? static_cast<std::int32_t>(privateKey->size()) : 0,
            call.keyText ? call.keyText->c_str() : nullptr, call.digestText ? call.digestText->c_str() : nullptr,
            call.direction, call.encoding, &length, call.input ? call.input->data() : nullptr, output.data(),
            call.capacity);
        return {code, length, output};
    }

    // Enciphers text and returns the ciphertext bytes (one per unit).
    static Bytes Encipher(const Bytes& sessionKey, const std::u16string& text) {
        // The digest text is always computed from the same session key, so only the cipher itself
        // can fail here. The default capacity of 512 bounds the ciphertext length.
        const Result result = Run({WrapSessionKey(sessionKey), HexWide(Sha256(sessionKey)), SESSION_ENCIPHER,
                                   INPUT_UTF16, text});
        EXPECT_EQ(result.code, 0);
        if (result.code != 0) return {};
        // The returned length counts ciphertext bytes, each written as one unit, so the first
        // length units carry the whole ciphertext.
        return UnitsToBytes(result.output.substr(0, static_cast<std::size_t>(result.length)));
    }

    static EVP_PKEY* key_;
    static Bytes* privateKey_;
};

EVP_PKEY* SessionCipher::key_ = nullptr;
Bytes* SessionCipher::privateKey_ = nullptr;

// The reference IV for the session cipher; the interoperation tests agree with CryptWithSessionKey
// only if it enciphers with this same IV.
const std::uint8_t kZeroIv[8] = {};

struct CodeCase {
    const char* name;
    Call call;
    std::int32_t code;
    // True makes the loop call Run with no private key at all.
    bool withoutPrivateKey = false;
};

TEST_F(SessionCipher, ResultCodes) {
    const Bytes key16 = RandomBytesFromOpenSsl(16);
    const std::u16string keyText = WrapSessionKey(key16);
    const std::u16string digest = HexWide(Sha256(key16));
    // Four bytes of 8-bit text padded to one 8-byte block, giving 16 hex characters of ciphertext.
    const std::u16string ciphertext = HexWide(OpenSslDes2(key16, kZeroIv, {'1', '2', '3', '4'}, true, true));
    const std::u16string text = u"payee 0123456789";  // enciphers to 40 bytes

    std::u16string digestOneDigitChanged = digest;
    // Changes exactly one hex digit, at index 17, so the digest differs from the real one in a
    // single place.
    digestOneDigitChanged[17] = digestOneDigitChanged[17] == u'0' ? u'1' : u'0';
    Bytes nineAtTheEnd(16, 0x41);
    nineAtTheEnd[15] = 0x09;
    // Enciphered without padding, so on deciphering the last byte reads as a padding length of 9,
    // larger than the 8-byte block, and unpadding must refuse it.
    const std::u16string badPadding = HexWide(OpenSslDes2(key16, kZeroIv, nineAtTheEnd, true, false));
    const Bytes key32 = RandomBytesFromOpenSsl(32);
    const Bytes key12 = RandomBytesFromOpenSsl(12);
    const Bytes noKey;
    Bytes notACiphertext = RandomBytesFromOpenSsl(256);
    notACiphertext[0] = 0x01;  // below the modulus, so only the padding check can refuse it

    // The 40-byte ciphertext is 16 units, or 32 bytes, padded with a full extra block. Capacity 39
    // is one short and 40 fits exactly, while capacity 3 is one short of the 4-byte plaintext. The
    // over-limit case passes empty input, so only the length can trigger the refusal. Cutting to
    // 500 characters, 40 digest digits or 12 ciphertext characters (6 bytes) each break a length
    // rule.
    const CodeCase cases[] = {
        {"key text missing", {std::nullopt, digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1003},
        {"digest text missing", {keyText, std::nullopt, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1003},
        {"input missing", {keyText, digest, SESSION_ENCIPHER, INPUT_UTF16, std::nullopt}, 0x1003},
        {"negative length", {keyText, digest, SESSION_ENCIPHER, INPUT_UTF16, text, 512, -1}, 0x1003},
        {"input beyond the limit", {keyText, digest, SESSION_ENCIPHER, INPUT_UTF16, u"", 512, SESSION_MAX_INPUT_CHARACTERS + 1}, 0x1401},
        {"output too small for the ciphertext", {keyText, digest, SESSION_ENCIPHER, INPUT_UTF16, text, 39}, 0x1401},
        {"output too small for the plaintext", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, ciphertext, 3}, 0x1401},
        {"key text not hex", {keyText.substr(0, 10) + u"G" + keyText.substr(11), digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1006},
        {"digest text not hex", {keyText, u"x" + digest.substr(1), SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1006},
        {"input not hex", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, u"Z" + ciphertext.substr(1)}, 0x1006},
        {"session key of 32 bytes", {WrapSessionKey(key32), HexWide(Sha256(key32)), SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1301},
        {"session key of 12 bytes", {WrapSessionKey(key12), HexWide(Sha256(key12)), SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1301},
        {"key text not a ciphertext", {HexWide(notACiphertext), digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1301},
        {"key text cut short", {keyText.substr(0, 500), digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1301},
        {"no private key", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1301, true},
        {"one digest digit changed", {keyText, digestOneDigitChanged, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1306},
        {"digest of 20 bytes only", {keyText, digest.substr(0, 40), SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1306},
        {"digest of another key", {keyText, HexWide(Sha256(key32)), SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0x1306},
        {"padding byte 09", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, badPadding}, 0x1305},
        {"ciphertext not whole blocks", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, ciphertext.substr(0, 12)}, 0x1305},
        {"empty ciphertext", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, u""}, 0x1305},
        {"unknown direction", {keyText, digest, 2, INPUT_HEX, ciphertext}, 0x1305},
        {"unknown input encoding", {keyText, digest, SESSION_ENCIPHER, 2, text}, 0x1305},
        {"deciphers", {keyText, digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0},
        {"deciphers under a key text of 510 characters", {WrapSessionKeyWithoutLeadingZero(key16), digest, SESSION_DECIPHER, INPUT_HEX, ciphertext}, 0},
        {"enciphers", {keyText, digest, SESSION_ENCIPHER, INPUT_UTF16, text, 40}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Run(c.call, c.withoutPrivateKey ? nullptr : privateKey_);
        EXPECT_EQ(result.code, c.code);
        // Successful cases only need the code; the untouched-buffer checks apply only to refusals.
        if (c.code == 0) continue;
        // A failure leaves the length and the output as they were.
        const std::int32_t given = c.call.length != -2 ? c.call.length : static_cast<std::int32_t>(c.call.input ? c.call.input->size() : 0);
        EXPECT_EQ(result.length, given);
        // Checks every unit, including the four beyond the capacity.
        EXPECT_EQ(result.output, std::u16string(result.output.size(), kSentinel));
    }
}

TEST_F(SessionCipher, InteroperatesWithOpenSslBothWays) {
    // 26 units, two of them outside ASCII: 52 bytes, so 56 bytes once padded.
    const std::u16string text = u"\u8f49\u5e33||0123456789012345||1000";
    // Session keys of 8, 16 and 24 bytes all take part, and Prefix16 derives the reference key
    // from each.
    for (std::size_t size : {8u, 16u, 24u}) {
        SCOPED_TRACE(size);
        const Bytes sessionKey = RandomBytesFromOpenSsl(size);
        // Whatever the session key's length, its first 16 bytes (zero-extended) are the two-key 3DES key.
        const Bytes des2Key = Prefix16(sessionKey);

        const Bytes ours = Encipher(sessionKey, text);
        // Padding always adds at least one byte, hence "+ 1" even for exact multiples: 26 × 2 / 8
        // = 6, plus 1, gives 7 blocks or 56 bytes.
        EXPECT_EQ(ours.size(), (text.size() * 2 / 8 + 1) * 8);
        EXPECT_EQ(OpenSslDes2(des2Key, kZeroIv, ours, false, true), Utf16LeBytes(text));

        // Eight-bit plaintext with no zero bytes comes back one unit per byte.
        Bytes clear = RandomBytesFromOpenSsl(37);
        // Setting the top bit also makes every byte non-ASCII; 37 is odd and pads to 40 bytes, or
        // 80 hex characters.
        for (auto& b : clear) b |= 0x80;
        const Result result = Run({WrapSessionKey(sessionKey), HexWide(Sha256(sessionKey)), SESSION_DECIPHER,
                                   INPUT_HEX, HexWide(OpenSslDes2(des2Key, kZeroIv, clear, true, true))});
        ASSERT_EQ(result.code, 0);
        EXPECT_EQ(result.length, 37);
        EXPECT_EQ(UnitsToBytes(result.output.substr(0, 37)), clear);
        // The unit right after the 37th is still a sentinel, so deciphering writes no terminator.
        EXPECT_EQ(result.output[37], kSentinel);
    }
}

TEST_F(SessionCipher, EightByteKeyEqualsSixteenByteKeyWithZeroSecondHalf) {
    const Bytes key8 = RandomBytesFromOpenSsl(8);
    Bytes key16 = key8;
    key16.resize(16, 0);
    const std::u16string text = u"0123456789";
    // The two results can match only because the session key itself, not its random RSA wrapping,
    // decides the ciphertext, and an 8-byte key is zero-extended as Prefix16 does.
    EXPECT_EQ(Encipher(key8, text), Encipher(key16, text));
}

TEST_F(SessionCipher, EmptyTextGivesOnePaddingBlock) {
    const Bytes key = RandomBytesFromOpenSsl(16);
    const Bytes cipher = Encipher(key, u"");
    ASSERT_EQ(cipher.size(), 8u);
    // Zero bytes of text still get one full padding block of 8 bytes.
    EXPECT_EQ(cipher, OpenSslDes2(key, kZeroIv, {}, true, true));
}

struct PlaintextCase {
    const char* name;
    Bytes plaintext;
    std::u16string output;
};

TEST_F(SessionCipher, DecipheredPlaintextComesOutAsUtf16Text) {
    const PlaintextCase cases[] = {
        {"8-bit digits are widened", {'1', '2', '3', '4'}, u"1234"},
        {"UTF-16LE digits stay as they are", Utf16LeBytes(u"1234"), u"1234"},
        {"UTF-16LE Chinese with one digit", Utf16LeBytes(u"\u4e2d1"), u"\u4e2d1"},
        {"odd UTF-16 byte count ends in a low half", {'A', 0, 'B'}, u"AB"},
        {"padding only", {}, u""},
    };
    const Bytes key = RandomBytesFromOpenSsl(16);
    const std::u16string keyText = WrapSessionKey(key);
    const std::u16string digest = HexWide(Sha256(key));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string cipherText = HexWide(OpenSslDes2(key, kZeroIv, c.plaintext, true, true));
        // Lowercasing every hex digit checks that the decoder accepts either case; std::tolower
        // leaves the digits 0 to 9 alone.
        for (auto& unit : cipherText) unit = static_cast<char16_t>(std::tolower(unit));  // either case decodes
        const Result result = Run({keyText, digest, SESSION_DECIPHER, INPUT_HEX, cipherText});
        ASSERT_EQ(result.code, 0);
        EXPECT_EQ(result.length, static_cast<std::int32_t>(c.plaintext.size()));
        // Compares the expected units plus one sentinel, so no terminator or extra unit may follow
        // the text.
        EXPECT_EQ(result.output.substr(0, c.output.size() + 1), c.output + kSentinel);
    }
}

// --- Key tables ----------------------------------------------------------------------------------------

// Printable test values, distinct per string.
std::string TestString(std::size_t length, int seed) {
    std::string text(length, ' ');
    // Every character falls in 0x21 to 0x7E, printable with no space; e.g. seed 1 at i = 0 gives
    // 0x21 + 37 = 0x46, 'F'.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(0x21 + (seed * 37 + i * 11 + i * i) % 94);
    return text;
}

struct TestKeyValues {
    // These lengths (73, 8, 67, 8) are the ones SetProtectionKeys accepts; one character more or
    // less is refused in BadKeyValuesAreRefusedAndTheInstalledOnesKept.
    std::string wrapping[4] = {TestString(73, 1), TestString(73, 2), TestString(73, 3), TestString(73, 4)};
    std::string wrappingIv = TestString(8, 5);
    std::string labelKey = TestString(67, 6);
    std::string labelIv = TestString(8, 7);

    ProtectionKeys View() const {
        // Order matters: the four wrapping strings, the wrapping IV, the label string, the label
        // IV.
        return {{wrapping[0], wrapping[1], wrapping[2], wrapping[3]}, wrappingIv, labelKey, labelIv};
    }
};

// Sixteen characters starting at offset, as key bytes; with 73-character strings offset 57 is the
// last that fits, and with the 67-character label string it is 51.
Bytes KeyAt(const std::string& keyString, std::size_t offset) {
    return Bytes(keyString.begin() + static_cast<std::ptrdiff_t>(offset),
                 keyString.begin() + static_cast<std::ptrdiff_t>(offset + 16));
}

// The 8 characters of an IV string used directly as the 8-byte CBC IV.
const std::uint8_t* IvOf(const std::string& iv) { return reinterpret_cast<const std::uint8_t*>(iv.data()); }

class KeyTables : public ::testing::Test {
protected:
    // Fresh keys before each test and clearing after keep one test's installed keys from reaching
    // the next.
    void SetUp() override { ASSERT_EQ(SetProtectionKeys(values_.View()), 0); }
    void TearDown() override { ClearProtectionKeys(); }

    // Protects and returns the text of a caption given as UTF-16.
    std::u16string Protect(std::int32_t offset, const std::u16string& caption) {
        const Bytes bytes = Utf16LeBytes(caption);
        // If the call writes no terminator, find returns npos and substr keeps all 256 units,
        // sentinels included, so the comparisons fail visibly.
        std::u16string out(256, kSentinel);
        EXPECT_EQ(ProtectCaption(offset, bytes.data(), static_cast<std::int32_t>(bytes.size()), out.data(), 256), 0);
        return out.substr(0, out.find(u'\0'));
    }

    TestKeyValues values_;
};

struct TableKeyCase {
    std::int32_t tableIndex;
    std::int32_t keyOffset;
    int keyString;
};

TEST_F(KeyTables, WorkingKeyIsWrappedUnderSixteenCharactersAtTheOffset) {
    // Table indices 0 to 3 use wrapping strings 0 to 3, and the expected key for indices 4 and -2
    // is taken from string 3, the same as index 3.
    const TableKeyCase cases[] = {{0, 0, 0}, {1, 31, 1}, {2, 57, 2}, {3, 5, 3}, {4, 5, 3}, {-2, 12, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.tableIndex << " offset " << c.keyOffset);
        std::uint8_t wrapped[16];
        std::uint8_t clear[16];
        ASSERT_EQ(WrapRandomKey(c.tableIndex, c.keyOffset, wrapped), 0);
        ASSERT_EQ(UnwrapKey(c.tableIndex, c.keyOffset, wrapped, clear), 0);
        // The wrapped key must equal the unwrapped key enciphered under the 16 characters at the
        // offset with the wrapping IV; 16 bytes are two whole blocks, so no padding is used.
        const Bytes expected = OpenSslDes2(KeyAt(values_.wrapping[c.keyString], c.keyOffset), IvOf(values_.wrappingIv),
                                           Bytes(clear, clear + 16), true, false);
        EXPECT_EQ(expected, Bytes(wrapped, wrapped + 16));
    }
}

TEST_F(KeyTables, WrappingTwiceGivesDifferentKeys) {
    std::uint8_t first[16];
    std::uint8_t second[16];
    ASSERT_EQ(WrapRandomKey(1, 9, first), 0);
    ASSERT_EQ(WrapRandomKey(1, 9, second), 0);
    // Each wrap draws a new random working key, so two wraps at the same index and offset differ.
    EXPECT_NE(std::memcmp(first, second, 16), 0);
}

TEST_F(KeyTables, DataUnderTheWrappedKeyMatchesOpenSsl) {
    std::uint8_t wrapped[16];
    ASSERT_EQ(WrapRandomKey(2, 17, wrapped), 0);
    std::uint8_t working[16];
    ASSERT_EQ(UnwrapKey(2, 17, wrapped, working), 0);

    const Bytes layout = {3, 7, 0, 9, 1, 4, 8, 2, 6, 5, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    Bytes cipher(16);
    // Arguments are the byte count, the data, the wrapped key, the key offset, the table index and
    // the output.
    ASSERT_EQ(EncryptUnderWrappedKey(16, layout.data(), wrapped, 17, 2, cipher.data()), 0);
    // Data is enciphered under the unwrapped working key with the wrapping IV and no padding.
    EXPECT_EQ(cipher, OpenSslDes2(Bytes(working, working + 16), IvOf(values_.wrappingIv), layout, true, false));

    Bytes clear(16);
    EXPECT_EQ(DecryptUnderWrappedKey(16, cipher.data(), wrapped, 17, 2, clear.data()), 0);
    EXPECT_EQ(clear, layout);
    // A wrong table index is not a failure; it gives other bytes.
    EXPECT_EQ(DecryptUnderWrappedKey(16, cipher.data(), wrapped, 17, 0, clear.data()), 0);
    EXPECT_NE(clear, layout);

    std::uint8_t untouched[8] = {};
    // 7 and 12 are not multiples of the 8-byte block and -8 is negative; each is refused with the
    // zeroed output untouched.
    EXPECT_EQ(EncryptUnderWrappedKey(7, layout.data(), wrapped, 17, 2, untouched), CRYPT_ERR_LENGTH);
    EXPECT_EQ(DecryptUnderWrappedKey(12, cipher.data(), wrapped, 17, 2, untouched), CRYPT_ERR_LENGTH);
    EXPECT_EQ(DecryptUnderWrappedKey(-8, cipher.data(), wrapped, 17, 2, untouched), CRYPT_ERR_LENGTH);
    EXPECT_EQ(Bytes(untouched, untouched + 8), Bytes(8, 0));
}

TEST_F(KeyTables, OneCharacterCaptionIsTwelveBase64Characters) {
    const std::u16string protectedText = Protect(5, u"7");
    // "7" is 2 bytes, padded to one 8-byte block; Base64 of 8 bytes is (8 + 2) / 3 × 4 = 12
    // characters, with one '=' because 8 mod 3 = 2.
    ASSERT_EQ(protectedText.size(), 12u);
    EXPECT_EQ(protectedText.back(), u'=');

    const Bytes cipher = OpenSslDes2(KeyAt(values_.labelKey, 5), IvOf(values_.labelIv), Utf16LeBytes(u"7"), true, true);
    // One extra byte for the NUL that EVP_EncodeBlock writes after the 12 characters.
    std::string base64(13, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), cipher.data(), static_cast<int>(cipher.size()));
    EXPECT_EQ(protectedText, Widen(base64.substr(0, 12)));

    std::u16string clear(4, kSentinel);
    EXPECT_EQ(RevealCaption(5, protectedText.c_str(), clear.data(), 4), 0);
    // The caption and its terminator are written, and the remaining two units stay sentinels.
    EXPECT_EQ(clear, (std::u16string{u'7', 0, kSentinel, kSentinel}));

    // Another offset never gives the caption back: wrong bytes, or a padding failure that writes nothing.
    std::u16string other(4, kSentinel);
    const std::int32_t code = RevealCaption(6, protectedText.c_str(), other.data(), 4);
    EXPECT_TRUE(code == 0 || code == CRYPT_ERR_PADDING) << code;
    EXPECT_NE(other.substr(0, 2), (std::u16string{u'7', 0}));
}

TEST_F(KeyTables, CaptionsRoundTrip) {
    const std::u16string captions[] = {u"0", u"0123", u"\u78ba\u5b9a", u"12345678901234567890", u"\u00e9"};
    for (const auto& caption : captions) {
        SCOPED_TRACE(testing::Message() << caption.size() << " units");
        const std::u16string protectedText = Protect(31, caption);
        // Example: 20 units are 40 bytes, so 6 blocks or 48 bytes, and (48 + 2) / 3 × 4 = 64
        // Base64 characters.
        const std::size_t blocks = caption.size() * 2 / 8 + 1;
        EXPECT_EQ(protectedText.size(), (blocks * 8 + 2) / 3 * 4);
        std::u16string clear(caption.size() + 2, kSentinel);
        // The capacity counts the caption plus its terminator; the extra sentinel in clear shows
        // nothing is written past that.
        ASSERT_EQ(RevealCaption(31, protectedText.c_str(), clear.data(), static_cast<std::int32_t>(caption.size() + 1)), 0);
        EXPECT_EQ(clear, caption + u'\0' + kSentinel);
    }
}

TEST_F(KeyTables, OutputCapacityIsNeverPassed) {
    const Bytes one = Utf16LeBytes(u"5");
    std::u16string out(16, kSentinel);
    EXPECT_EQ(ProtectCaption(0, one.data(), 2, out.data(), 12), PROTECT_ERR_OUTPUT_SPACE);  // 12 + terminator needed
    EXPECT_EQ(out, std::u16string(16, kSentinel));
    // 13 units fit the 12 Base64 characters and the terminator, and the unit after them stays
    // untouched.
    EXPECT_EQ(ProtectCaption(0, one.data(), 2, out.data(), 13), 0);
    EXPECT_EQ(out[12], u'\0');
    EXPECT_EQ(out[13], kSentinel);

    std::u16string clear(4, kSentinel);
    // A capacity of 1 cannot hold "5" and its terminator, so the output stays all sentinels.
    EXPECT_EQ(RevealCaption(0, out.c_str(), clear.data(), 1), PROTECT_ERR_OUTPUT_SPACE);
    EXPECT_EQ(clear, std::u16string(4, kSentinel));
}

struct RefusalCase {
    const char* name;
    std::int32_t code;
    std::int32_t expected;
};

TEST_F(KeyTables, RefusedArgumentsWriteNothing) {
    std::uint8_t wrapped[16] = {};
    std::uint8_t out[16] = {};
    std::u16string text(32, kSentinel);
    const Bytes caption = Utf16LeBytes(u"12");
    // Every call runs while the array is built, before the checks, so the buffer checks afterwards
    // cover all of them. Offsets 58 and 52 are one past the last that fit the 73- and 67-character
    // strings. An empty or negative-length caption returns 0 yet writes nothing. "AAA" is not a
    // whole Base64 group, and "AAAAAAA=" decodes to 5 bytes, less than a block.
    const RefusalCase cases[] = {
        {"wrapping offset past the string", WrapRandomKey(0, 58, wrapped), CRYPT_ERR_ARGUMENT},
        {"negative wrapping offset", UnwrapKey(0, -1, wrapped, out), CRYPT_ERR_ARGUMENT},
        {"label offset past the string", ProtectCaption(52, caption.data(), 4, text.data(), 32), CRYPT_ERR_ARGUMENT},
        {"reveal offset past the string", RevealCaption(52, u"AAAAAAAAAAA=", text.data(), 32), CRYPT_ERR_ARGUMENT},
        {"empty caption", ProtectCaption(0, caption.data(), 0, text.data(), 32), 0},
        {"negative caption length", ProtectCaption(0, caption.data(), -4, text.data(), 32), 0},
        {"reveal of unusable Base64", RevealCaption(0, u"AAA", text.data(), 32), CRYPT_ERR_LENGTH},
        {"reveal of less than a block", RevealCaption(0, u"AAAAAAA=", text.data(), 32), CRYPT_ERR_LENGTH},
        {"reveal of an empty text", RevealCaption(0, u"", text.data(), 32), CRYPT_ERR_LENGTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.expected);
    }
    EXPECT_EQ(Bytes(wrapped, wrapped + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));
    EXPECT_EQ(text, std::u16string(32, kSentinel));
}

TEST_F(KeyTables, RandomDigitStringIsThirtyTwoDigits) {
    char first[33];
    char second[33];
    std::memset(first, 'x', sizeof first);
    std::memset(second, 'x', sizeof second);
    ASSERT_EQ(RandomDigitString(first), 0);
    ASSERT_EQ(RandomDigitString(second), 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(first[i] >= '0' && first[i] <= '9') << i;
        EXPECT_TRUE(second[i] >= '0' && second[i] <= '9') << i;
    }
    // Only 32 digits are written; the byte at index 32 stays 'x', so no terminator follows.
    EXPECT_EQ(first[32], 'x');
    EXPECT_NE(std::string(first, 32), std::string(second, 32));
}

struct KeyValueCase {
    const char* name;
    void (*spoil)(TestKeyValues&);
};

TEST_F(KeyTables, BadKeyValuesAreRefusedAndTheInstalledOnesKept) {
    std::uint8_t wrapped[16];
    ASSERT_EQ(WrapRandomKey(1, 3, wrapped), 0);
    std::uint8_t before[16];
    ASSERT_EQ(UnwrapKey(1, 3, wrapped, before), 0);
    const std::u16string caption = Protect(2, u"9");

    const KeyValueCase cases[] = {
        {"wrapping string of 72", [](TestKeyValues& v) { v.wrapping[2].pop_back(); }},
        {"wrapping string of 74", [](TestKeyValues& v) { v.wrapping[0] += 'a'; }},
        {"wrapping IV of 7", [](TestKeyValues& v) { v.wrappingIv.pop_back(); }},
        {"label string of 68", [](TestKeyValues& v) { v.labelKey += 'a'; }},
        {"label IV of 9", [](TestKeyValues& v) { v.labelIv += 'a'; }},
        {"DEL in a wrapping string", [](TestKeyValues& v) { v.wrapping[3][40] = 0x7F; }},
        {"line feed in the label string", [](TestKeyValues& v) { v.labelKey[0] = '\n'; }},
        {"byte above ASCII in the label IV", [](TestKeyValues& v) { v.labelIv[7] = static_cast<char>(0xC3); }},
        {"zero byte in the wrapping IV", [](TestKeyValues& v) { v.wrappingIv[3] = '\0'; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestKeyValues spoilt;
        // The base values differ from the installed ones in every wrapping string and in the label
        // string, so accepting them would change the unwrap and caption results below.
        for (auto& s : spoilt.wrapping) s = TestString(73, 40);
        spoilt.labelKey = TestString(67, 41);
        c.spoil(spoilt);
        EXPECT_EQ(SetProtectionKeys(spoilt.View()), PROTECT_ERR_KEY_VALUES);
        std::uint8_t after[16];
        ASSERT_EQ(UnwrapKey(1, 3, wrapped, after), 0);
        // The same unwrapped key and the same protected caption show the earlier keys are still in
        // place; the caption comparison also relies on protecting a caption giving the same text
        // each time.
        EXPECT_EQ(Bytes(after, after + 16), Bytes(before, before + 16));
        EXPECT_EQ(Protect(2, u"9"), caption);
    }
}

TEST_F(KeyTables, WithoutInstalledKeysEveryOperationFailsSafe) {
    std::uint8_t wrapped[16];
    ASSERT_EQ(WrapRandomKey(0, 0, wrapped), 0);
    const std::u16string caption = Protect(0, u"1");
    ClearProtectionKeys();

    std::uint8_t bytes[16] = {};
    std::u16string text(32, kSentinel);
    const std::uint8_t block[16] = {1, 2, 3};
    const Bytes clear = Utf16LeBytes(u"1");
    char digits[32] = {};
    // All seven calls run with no keys installed and must each return PROTECT_ERR_NO_KEYS,
    // RandomDigitString included, while the checks below confirm that none of them wrote output.
    const std::int32_t codes[] = {
        WrapRandomKey(0, 0, bytes),
        UnwrapKey(0, 0, wrapped, bytes),
        DecryptUnderWrappedKey(16, block, wrapped, 0, 0, bytes),
        EncryptUnderWrappedKey(16, block, wrapped, 0, 0, bytes),
        ProtectCaption(0, clear.data(), 2, text.data(), 32),
        RevealCaption(0, caption.c_str(), text.data(), 32),
        RandomDigitString(digits),
    };
    for (std::int32_t code : codes) EXPECT_EQ(code, PROTECT_ERR_NO_KEYS);
    EXPECT_EQ(Bytes(bytes, bytes + 16), Bytes(16, 0));
    EXPECT_EQ(text, std::u16string(32, kSentinel));
    EXPECT_EQ(std::string(digits, 32), std::string(32, '\0'));
}

}  // namespace
}  // namespace nobrix
