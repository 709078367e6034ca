// Protected captions for the control tests: the caption's UTF-16LE bytes under two-key 3DES-CBC with
// PKCS#5 padding, keyed by 16 characters of a label string at the key offset, then Base64.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace nobrix::testing {

// The key is the 16 characters that start at the caller's offset in this string, so the offset
// plus 16 must stay inside the string.
inline const char kLabelString[] = "Qm7#tR2vX9pL4wZk8sN1bF6yH3jD5gC0aE_uV+oI*eT!rY@q?W%xU&zB^cA(n)M-";

// Runs one 3DES-CBC pass in the direction that encipher picks. On any OpenSSL failure, out is
// emptied and false is returned.
inline bool Crypt(std::int32_t offset, const QByteArray& in, QByteArray& out, bool encipher) {
    unsigned char key[24];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(kLabelString[offset + i]);
    // The first eight bytes are repeated as the last eight, which makes the 24-byte key of two-key
    // triple DES from 16 bytes.
    for (int i = 0; i < 8; ++i) key[16 + i] = key[i];
    unsigned char iv[8] = {'L', 'a', 'b', 'e', 'l', 'I', 'V', '!'};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // PKCS#5 padding adds at most one 8-byte block, so 16 spare bytes always hold the result.
    out.resize(in.size() + 16);
    int n = 0, tail = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv, encipher ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.constData()), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The buffer is cut to the bytes that the update and final steps produced.
    out.resize(ok ? n + tail : 0);
    return ok;
}

inline QString Protect(std::int32_t offset, const QString& caption) {
    // The caption's UTF-16 units are taken as raw bytes, two per unit.
    QByteArray bytes(reinterpret_cast<const char*>(caption.utf16()), caption.size() * 2);
    QByteArray cipher;
    Crypt(offset, bytes, cipher, true);
    // Base64 output is ASCII, so the Latin-1 conversion keeps every character.
    return QString::fromLatin1(cipher.toBase64());
}

// Returns 0 with null-terminated text in output. It returns -1 when the Base64 is invalid or
// empty, when deciphering fails, or when capacity cannot hold the units plus the terminator.
inline std::int32_t Reveal(std::int32_t offset, const char16_t* protectedCaption, char16_t* output,
                           std::int32_t capacity) {
    const QByteArray cipher = QByteArray::fromBase64(
        QString::fromUtf16(protectedCaption).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QByteArray plain;
    if (cipher.isEmpty() || !Crypt(offset, cipher, plain, false)) return -1;
    // Each pair of clear bytes is rebuilt as one unit, low byte first.
    const std::int32_t units = static_cast<std::int32_t>(plain.size() / 2);
    if (units + 1 > capacity) return -1;
    for (std::int32_t i = 0; i < units; ++i) {
        output[i] = static_cast<char16_t>(static_cast<unsigned char>(plain[2 * i]) |
                                          (static_cast<unsigned char>(plain[2 * i + 1]) << 8));
    }
    output[units] = u'\0';
    // The clear bytes are overwritten before plain goes out of scope.
    plain.fill('\0');
    return 0;
}

}  // namespace nobrix::testing
