/*
 * Implements SecureWipe with explicit_bzero, skipping null pointers and zero lengths.
 */
#include "agent/crypto/wipe.h"

#include <string.h>

namespace nobrix {

void SecureWipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace nobrix
