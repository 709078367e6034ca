/*
 * Recovers a PIN sent masked and enciphered: the hex mask is removed from the wrapped text to give
 * hex ciphertext, which then deciphers under the session key into a buffer that wipes itself on
 * release.
 */
#include "agent/card/masked_pin.h"

#include <new>

#include "agent/card/pin.h"

namespace nobrix {

std::int32_t RevealMaskedPin(WideText mask, WideText hash, WideText wrapped, WipedUnits& pin) {
    pin.clear();
    WipedUnits cipher;
    try {
        cipher.resize(static_cast<std::size_t>(wrapped.length) + 1);
        pin.resize(kSessionTextOutputUnits);
    } catch (const std::bad_alloc&) {
        return kCodeNoMemory;
    }
    // A negative result carries the error code, which is returned negated.
    const std::int32_t length =
        UnmaskCipherText(mask.units, mask.length, wrapped.units, wrapped.length, cipher.data(), wrapped.length);
    if (length < 0) return -length;
    WideOutput out{pin.data(), kSessionTextOutputUnits};
    // Two hex units make one ciphertext byte, so half the unmasked length is the byte count.
    if (SessionDecipherText(hash, wrapped, WideText{cipher.data(), length}, length / 2, out) != 0) {
        return kCodeCipherFailed;
    }
    pin.resize(static_cast<std::size_t>(out.length));  // shrinking keeps the storage, wiped on release
    return 0;
}

}  // namespace nobrix
