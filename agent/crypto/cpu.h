// Processor features the crypto code chooses its paths by (checked once per process).
#pragma once

namespace nobrix::detail {

// AVX2, with the system saving the vector registers (and not turned off for tests).
bool Avx2Available();

// Tests: treat the processor as lacking the features above, so that the code for processors
// without them runs here too.
void ForceBaselineForTests(bool baseline);

}  // namespace nobrix::detail
