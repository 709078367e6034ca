// Failures injected into fuzz targets so that error paths run: allocations (operator new), the
// kernel's random source and the PC/SC calls of scripted libraries fail at random while a FaultScope
// is open. The choices come from a generator seeded with the input's bytes, so every input fails in
// the same places each time it is run (in the libFuzzer build and in the corpus replay alike).
// Half the inputs run without failures, so the fuzzer still reaches the deep success paths.
// NOBRIX_FUZZ_FAULTS=0 in the environment turns injection off (for telling a finding's cause).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nobrix::fuzz {

class FaultScope {
public:
    FaultScope(const std::uint8_t* data, std::size_t size);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

// True when this input's plan fails the next call of this kind (always false outside a scope).
bool FailNow();
// A PC/SC error code for the scripted library to return instead of its answer, or 0.
long PcscFailure();
// Whether anything failed since the scope opened: a std::bad_alloc is a finding unless it did.
bool FaultsInjected();

// Runs one input through a target inside a FaultScope. A std::bad_alloc that reaches it is the
// injected failure taking its way out (a trap when nothing was injected: a real allocation failed).
using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);
int RunWithFaults(const std::uint8_t* data, std::size_t size, TargetFunction target);

}  // namespace nobrix::fuzz
