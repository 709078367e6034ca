#include "agent/crypto/random.h"

#include "agent/crypto/des.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/wipe.h"

#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace nobrix {
namespace {

// The pool starts zero and is never reset; every block changes it.
std::uint8_t g_pool[20] = {};
std::mutex g_poolMutex;

// The clock seed lags the current time by this many seconds.
constexpr std::time_t kSeedClockLag = 13;
// SHA-1 of the clock seed text, and the second it belongs to.
std::int64_t g_seedSecond = INT64_MIN;
std::uint8_t g_seed[SHA1_DIGEST_LENGTH] = {};

bool ReadUrandom(std::uint8_t* out, std::size_t n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
}

// Kernel CSPRNG bytes, fetched in batches so that a block costs no system call of its own;
// each byte is wiped from the batch as it is handed out. A call costs about as much as 200 bytes,
// so a large batch (enough for some eighteen RSA-2048 paddings) roughly halves the cost per byte.
struct KernelBatch {
    std::uint8_t bytes[4096] = {};
    std::size_t used = sizeof bytes;
};
KernelBatch g_kernelBatch;

KernelRandomFunction g_kernelSource = nullptr;
RandomClockFunction g_clock = nullptr;

bool FillFromKernel(std::uint8_t* out, std::size_t n) {
    return g_kernelSource != nullptr ? g_kernelSource(out, n) : ReadKernelRandom(out, n);
}

std::int64_t Now() { return g_clock != nullptr ? g_clock() : static_cast<std::int64_t>(std::time(nullptr)); }

// Four bytes from the kernel's CSPRNG. They take the place of a clock-seeded 15-bit generator,
// whose values an observer of the clock could predict.
bool KernelRandomWord(std::uint8_t out[4]) {
    KernelBatch& batch = g_kernelBatch;
    if (batch.used + 4 > sizeof batch.bytes) {
        if (!FillFromKernel(batch.bytes, sizeof batch.bytes)) {
            batch.used = sizeof batch.bytes;
            return FillFromKernel(out, 4);
        }
        batch.used = 0;
    }
    std::memcpy(out, batch.bytes + batch.used, 4);
    SecureWipe(batch.bytes + batch.used, 4);
    batch.used += 4;
    return true;
}

void XorInto(std::uint8_t* target, const std::uint8_t* source, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) target[i] ^= source[i];
}

}  // namespace

bool ReadKernelRandom(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno == ENOSYS && ReadUrandom(out, n);
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void ClockSeedText(std::int64_t seconds, char out[26]) {
    static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) local = std::tm{};
    // Fixed positions, so the text is always 26 bytes whatever the clock says.
    auto digits = [](char* at, int value, int count) {
        value = value < 0 ? 0 : value;
        for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(out, kDays[std::clamp(local.tm_wday, 0, 6)], 3);
    out[3] = ' ';
    std::memcpy(out + 4, kMonths[std::clamp(local.tm_mon, 0, 11)], 3);
    out[7] = ' ';
    digits(out + 8, local.tm_mday, 2);
    out[10] = ' ';
    digits(out + 11, local.tm_hour, 2);
    out[13] = ':';
    digits(out + 14, local.tm_min, 2);
    out[16] = ':';
    digits(out + 17, local.tm_sec, 2);
    out[19] = ' ';
    digits(out + 20, local.tm_year + 1900, 4);
    out[24] = '\n';
    out[25] = '\0';
}

namespace {

// One block, with the pool's lock held. The working values of a block (the enciphered words, the
// DES key, the feedback digest) sit in one buffer, wiped once.
std::int32_t NextBlockLocked(std::uint8_t parityMode, std::uint8_t output[8]) {
    // Seed material: SHA-1 of the lagging clock in its fixed text form.
    // The text changes once a second, so its digest is kept for the second it belongs to.
    std::uint8_t* const seed = g_seed;
    const std::int64_t second = Now() - kSeedClockLag;
    if (second != g_seedSecond) {
        char clockText[26];
        ClockSeedText(second, clockText);
        Sha1Digest(sizeof clockText, reinterpret_cast<const std::uint8_t*>(clockText), seed);
        g_seedSecond = second;
    }

    const auto now = static_cast<std::uint32_t>(static_cast<std::uint64_t>(Now()));
    const std::uint8_t nowBytes[4] = {static_cast<std::uint8_t>(now), static_cast<std::uint8_t>(now >> 8),
                                      static_cast<std::uint8_t>(now >> 16), static_cast<std::uint8_t>(now >> 24)};
    XorInto(g_pool, nowBytes, 4);
    XorInto(g_pool, seed, 4);

    struct Work {
        std::uint8_t block[8];  // R1 then R2, each four bytes: the block to encipher
        std::uint8_t key[SHA1_DIGEST_LENGTH];
        std::uint8_t feedback[SHA1_DIGEST_LENGTH];
        ~Work() { SecureWipe(this, sizeof *this); }
    } work;
    bool haveEntropy = KernelRandomWord(work.block);
    XorInto(g_pool + 4, seed + 4, 4);
    haveEntropy = KernelRandomWord(work.block + 4) && haveEntropy;

    Sha1Digest(8, g_pool, work.key);
    DesEncryptBlock(work.key, work.block, output);

    // Feed the output back into the pool.
    Sha1Digest(8, output, work.feedback);
    std::reverse(std::begin(work.feedback), std::end(work.feedback));
    XorInto(g_pool, work.feedback, sizeof g_pool);
    std::reverse(std::begin(g_pool), std::end(g_pool));
    Sha1Digest(sizeof g_pool, g_pool, g_pool);

    for (int i = 0; i < 8; ++i) {
        if (output[i] == 0) output[i] = static_cast<std::uint8_t>(g_pool[12 + i] | 1);
    }
    // The parity step on all eight bytes at once and without branches (the bytes are random, so a
    // branch per byte would be mispredicted half the time): folding each byte onto its lowest bit
    // leaves there 1 for an odd bit count; that bit flips where the mode asks for the other parity.
    std::uint64_t bytes;
    std::memcpy(&bytes, output, 8);
    std::uint64_t folded = bytes ^ (bytes >> 4);
    folded ^= folded >> 2;
    folded ^= folded >> 1;
    constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
    const std::uint64_t odd = folded & kLowBits;
    const std::uint64_t flip = parityMode == PARITY_ODD ? odd ^ kLowBits : parityMode == PARITY_EVEN ? odd : 0;
    bytes ^= flip;
    std::memcpy(output, &bytes, 8);
    return haveEntropy ? 0 : -1;
}

}  // namespace

std::int32_t NextRandomBlock(std::uint8_t parityMode, std::uint8_t output[8]) {
    if (output == nullptr) return -1;
    const std::lock_guard<std::mutex> lock(g_poolMutex);
    return NextBlockLocked(parityMode, output);
}

std::int32_t RandomBytes(std::int32_t sixteen, std::uint8_t parityMode, std::uint8_t* output) {
    if (output == nullptr) return -1;
    if (NextRandomBlock(parityMode, output) != 0) return -1;
    if (sixteen == 1 && NextRandomBlock(parityMode, output + 8) != 0) return -1;
    return 0;
}

void SetRandomSourcesForTests(KernelRandomFunction kernel, RandomClockFunction clock) {
    const std::lock_guard<std::mutex> lock(g_poolMutex);
    g_kernelSource = kernel;
    g_clock = clock;
}

void ResetRandomStateForTests() {
    const std::lock_guard<std::mutex> lock(g_poolMutex);
    SecureWipe(g_pool, sizeof g_pool);
    SecureWipe(g_kernelBatch.bytes, sizeof g_kernelBatch.bytes);
    g_kernelBatch.used = sizeof g_kernelBatch.bytes;
    g_seedSecond = INT64_MIN;
}

// One lock for all the blocks; whole blocks go straight to the output.
void RandomPaddingBytes(std::int32_t length, std::uint8_t* output) {
    if (output == nullptr || length <= 0) return;
    const std::lock_guard<std::mutex> lock(g_poolMutex);
    std::int32_t done = 0;
    for (; length - done >= 8; done += 8) NextBlockLocked(PARITY_ODD, output + done);
    if (done < length) {
        SecretBuffer<8> block;
        NextBlockLocked(PARITY_ODD, block.data());
        std::memcpy(output + done, block.data(), static_cast<std::size_t>(length - done));
    }
}

}  // namespace nobrix
