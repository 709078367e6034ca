#include "agent/crypto/random.h"

#include "agent/crypto/des.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/sha_blocks.h"
#include "agent/crypto/wipe.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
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

// Two words, as two KernelRandomWord calls would give them; both at once where the batch holds them.
bool KernelRandomWords(std::uint8_t out[8]) {
    KernelBatch& batch = g_kernelBatch;
    if (batch.used + 8 > sizeof batch.bytes) {
        const bool first = KernelRandomWord(out);
        return KernelRandomWord(out + 4) && first;
    }
    std::memcpy(out, batch.bytes + batch.used, 8);
    SecureWipe(batch.bytes + batch.used, 8);
    batch.used += 8;
    return true;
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

constexpr std::uint32_t kSha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// The pool's bytes are handled as little-endian words below.
static_assert(std::endian::native == std::endian::little);

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
void Store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Sixteen bytes written with one store, so that the SHA-1 block function's sixteen-byte loads take
// them straight from the store instead of waiting for several smaller stores to reach the cache.
using Lanes64 = std::uint64_t __attribute__((vector_size(16)));
using Lanes32 = std::uint32_t __attribute__((vector_size(16)));

// A SHA-1 message of a fixed short length in one padded block, made once: zeros, then the bit
// count; each digest writes only the first 32 bytes (the message and its 0x80).
struct Sha1ShortBlock {
    alignas(16) std::uint8_t bytes[64];
    explicit Sha1ShortBlock(std::size_t length) {
        std::memset(bytes, 0, sizeof bytes);
        bytes[62] = static_cast<std::uint8_t>((length * 8) >> 8);
        bytes[63] = static_cast<std::uint8_t>(length * 8);
    }
};

// The working values of blocks (the enciphered words, the DES key and its round keys, the digests,
// the SHA-1 blocks) in one place, wiped once after all the blocks of a call instead of piece by
// piece in every block.
struct BlockWork {
    detail::Sha1BlockFunction sha1 = detail::SelectedSha1Blocks();
    std::uint8_t block[8];  // R1 then R2, each four bytes: the block to encipher
    std::uint8_t key[8];    // the first eight bytes of the key digest
    std::uint32_t digest[5];
    std::uint32_t pool[5];  // the pool with the feedback in it, before it is reversed
    DesRoundKeys roundKeys;
    Sha1ShortBlock eightBytes{8};
    Sha1ShortBlock poolBytes{sizeof g_pool};

    BlockWork() = default;
    BlockWork(const BlockWork&) = delete;
    BlockWork& operator=(const BlockWork&) = delete;
    ~BlockWork() { SecureWipe(this, sizeof *this); }

    // SHA-1 of eight bytes (as they lie in memory, read as one little-endian word) into digest.
    void DigestEight(std::uint64_t message) {
        const Lanes64 head = {message, 0x80};
        std::memcpy(eightBytes.bytes, &head, sizeof head);
        Compress(eightBytes);
    }
    // SHA-1 of twenty bytes given as the little-endian words of their first sixteen bytes and the
    // last four.
    void DigestTwenty(Lanes32 first, std::uint32_t last) {
        const Lanes64 tail = {last | (std::uint64_t{0x80} << 32), 0};
        std::memcpy(poolBytes.bytes, &first, sizeof first);
        std::memcpy(poolBytes.bytes + 16, &tail, sizeof tail);
        Compress(poolBytes);
    }
    void Compress(const Sha1ShortBlock& message) {
        std::memcpy(digest, kSha1Initial, sizeof digest);
        sha1(digest, message.bytes, 1);
    }
};

// One block, with the pool's lock held. The steps, on the pool's twenty bytes: XOR the clock's
// four bytes and the seed's first eight into it; the DES key is SHA-1 of its first eight bytes and
// enciphers eight kernel bytes into the output; SHA-1 of the output, reversed, is XORed into the
// pool, which is reversed and replaced by its SHA-1. Zero output bytes take pool bytes instead, and
// the parity is set last.
std::int32_t NextBlockLocked(BlockWork& work, std::uint8_t parityMode, std::uint8_t output[8]) {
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
    const std::uint64_t head = Load64(g_pool) ^ now ^ Load64(seed);
    Store64(g_pool, head);
    const bool haveEntropy = KernelRandomWords(work.block);

    work.DigestEight(head);
    Store32(work.key, __builtin_bswap32(work.digest[0]));
    Store32(work.key + 4, __builtin_bswap32(work.digest[1]));
    DesEncryptBlockWith(work.roundKeys, work.key, work.block, output);

    // Feed the output back: the reversed digest's bytes, XORed into the pool, are its words in
    // reverse order (little-endian); the reversed pool's big-endian words are the pool's
    // little-endian words in reverse order.
    work.DigestEight(Load64(output));
    std::uint32_t* const pool = work.pool;
    for (int j = 0; j < 5; ++j) pool[j] = Load32(g_pool + 4 * j) ^ work.digest[4 - j];
    const Lanes32 first = {__builtin_bswap32(pool[4]), __builtin_bswap32(pool[3]), __builtin_bswap32(pool[2]),
                           __builtin_bswap32(pool[1])};
    work.DigestTwenty(first, __builtin_bswap32(pool[0]));
    // Eight bytes per store where possible: the next block's eight-byte load of the pool's head
    // then takes it straight from one store instead of waiting for two to reach the cache.
    const std::uint32_t* d = work.digest;
    Store64(g_pool, __builtin_bswap32(d[0]) | (std::uint64_t{__builtin_bswap32(d[1])} << 32));
    Store64(g_pool + 8, __builtin_bswap32(d[2]) | (std::uint64_t{__builtin_bswap32(d[3])} << 32));
    Store32(g_pool + 16, __builtin_bswap32(d[4]));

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
    BlockWork work;
    const std::lock_guard<std::mutex> lock(g_poolMutex);
    return NextBlockLocked(work, parityMode, output);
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

// One lock and one working area for all the blocks; whole blocks go straight to the output.
void RandomPaddingBytes(std::int32_t length, std::uint8_t* output) {
    if (output == nullptr || length <= 0) return;
    BlockWork work;
    const std::lock_guard<std::mutex> lock(g_poolMutex);
    std::int32_t done = 0;
    for (; length - done >= 8; done += 8) NextBlockLocked(work, PARITY_ODD, output + done);
    if (done < length) {
        SecretBuffer<8> block;
        NextBlockLocked(work, PARITY_ODD, block.data());
        std::memcpy(output + done, block.data(), static_cast<std::size_t>(length - done));
    }
}

}  // namespace nobrix
