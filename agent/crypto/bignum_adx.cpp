// MULX/ADX Montgomery kernels (x86-64 with BMI2 and ADX, chosen at run time).
#include "agent/crypto/bignum_kernels.h"

namespace nobrix::bn::detail {

const Kernels* AdxKernels(int) { return nullptr; }

}  // namespace nobrix::bn::detail
