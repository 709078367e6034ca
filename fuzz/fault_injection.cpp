#include "fuzz/fault_injection.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/crypto/random.h"

namespace nobrix::fuzz {
namespace {

bool g_active = false;
bool g_injected = false;
std::uint64_t g_state = 0;
unsigned g_rate = 0;  // one call in g_rate fails; 0: none

std::uint64_t Next() {
    // xorshift64*: plenty for choosing failure points.
    g_state ^= g_state >> 12;
    g_state ^= g_state << 25;
    g_state ^= g_state >> 27;
    return g_state * 0x2545F4914F6CDD1Dull;
}

bool Enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("NOBRIX_FUZZ_FAULTS");
        return value == nullptr || std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

// The kernel's bytes, made from the plan (so a run repeats exactly), failing where the plan says.
bool KernelBytes(std::uint8_t* out, std::size_t n) {
    if (FailNow()) return false;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(Next() >> 56);
    return true;
}

// The codes a real pcsc-lite gives when a reader, a card or the service goes away.
constexpr unsigned long kPcscErrors[] = {
    0x80100069ul,  // removed card
    0x8010001Dul,  // no service
    0x8010000Bul,  // sharing violation
    0x80100066ul,  // unresponsive card
    0x8010000Cul,  // no smart card
    0x80100017ul,  // reader unavailable
    0x80100068ul,  // reset card
    0x80100009ul,  // unknown reader
    0x80100001ul,  // internal error
    0x8010000Aul,  // timeout
};

}  // namespace

FaultScope::FaultScope(const std::uint8_t* data, std::size_t size) {
    // FNV-1a of the input seeds the plan.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    g_state = hash | 1;
    const unsigned choice = static_cast<unsigned>(Next() % 8);
    g_rate = !Enabled() || choice < 4 ? 0 : 4u << choice;  // none, or 1 in 64 ... 1 in 512
    g_injected = false;
    g_active = true;
    ResetRandomStateForTests();
    SetRandomSourcesForTests(KernelBytes, nullptr);
}

FaultScope::~FaultScope() {
    g_active = false;
    SetRandomSourcesForTests(nullptr, nullptr);
}

bool FailNow() {
    if (!g_active || g_rate == 0) return false;
    if (Next() % g_rate != 0) return false;
    g_injected = true;
    return true;
}

long PcscFailure() {
    if (!FailNow()) return 0;
    return static_cast<long>(kPcscErrors[Next() % (sizeof kPcscErrors / sizeof kPcscErrors[0])]);
}

bool FaultsInjected() { return g_injected; }

int RunWithFaults(const std::uint8_t* data, std::size_t size, TargetFunction target) {
    FaultScope scope(data, size);
    try {
        return target(data, size);
    } catch (const std::bad_alloc&) {
        if (!FaultsInjected()) __builtin_trap();
    }
    return 0;
}

}  // namespace nobrix::fuzz

// Every allocation through operator new may fail inside a scope. The sized, aligned and nothrow
// forms all come here, so none bypasses the plan.
namespace {

void* Allocate(std::size_t size, std::size_t alignment) {
    if (nobrix::fuzz::FailNow()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
    void* p = Allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
