// DES and EDE triple DES in CBC mode.
//
// The rounds are table driven: each of the eight S-boxes is merged with the P permutation into a
// table of 64 words, so one round is eight look-ups. Both halves of the block are kept rotated left
// by one bit during the rounds; then the six-bit groups of the expansion E sit at byte boundaries
// of either the half itself or the half rotated by four, and no E step is needed. The initial and
// final permutations run once per block, around all DES passes of a triple-DES block.
#include "agent/crypto/des.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "agent/crypto/cpu.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

// ---- The published DES tables (bit positions counted from 1 at the most significant bit) ----

constexpr std::uint8_t kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7,  2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0, 9,  14, 6, 3,  15, 5, 1, 13, 12, 7,  11, 4,  2,  8, 13, 7,  0,  9,  3, 4,
     6,  10, 2, 8,  5, 14, 12, 11, 15, 1, 13, 6,  4,  9,  8,  15, 3, 0,  11, 1,  2, 12,
     5,  10, 14, 7, 1,  10, 13, 0, 6,  9, 8,  7,  4,  15, 14, 3, 11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4, 15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7, 13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7, 2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6,  8, 5,  3,  15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9,  8, 6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7,  1, 14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7, 5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5, 2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1, 10, 9, 3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9, 2,  7, 11, 4,  1,  9,  12, 14, 2,  0, 6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4, 10, 8, 13, 15, 12, 9,  0,  3,  5,  6, 11},
};

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr bool SboxRowsArePermutations() {
    for (const auto& box : kSboxes) {
        for (int row = 0; row < 4; ++row) {
            unsigned seen = 0;
            for (int column = 0; column < 16; ++column) seen |= 1u << box[row * 16 + column];
            if (seen != 0xFFFF) return false;
        }
    }
    return true;
}
static_assert(SboxRowsArePermutations(), "an S-box row is mistyped");

constexpr std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr std::uint32_t RotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// S-box j (0-based) applied to the six-bit group v (first bit most significant), then P, then the
// rotation by one bit that the halves carry during the rounds.
using SpTables = std::array<std::array<std::uint32_t, 64>, 8>;

constexpr SpTables MakeSpTables() {
    SpTables tables{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int column = (v >> 1) & 15;
            const std::uint32_t substituted = std::uint32_t{kSboxes[box][row * 16 + column]} << (28 - 4 * box);
            std::uint32_t permuted = 0;
            for (int bit = 0; bit < 32; ++bit) permuted |= ((substituted >> (32 - kP[bit])) & 1u) << (31 - bit);
            tables[box][v] = RotateLeft(permuted, 1);
        }
    }
    return tables;
}

alignas(64) constexpr SpTables kSp = MakeSpTables();

// ---- Key schedule ----

// Sixteen round keys, two words each: the odd-numbered six-bit groups (1, 3, 5, 7) in the bytes of
// the first word and the even ones (2, 4, 6, 8) in the second, most significant byte first.
using RoundKeys = DesRoundKeys;

// Round keys of all DES passes of one call; wiped when they leave scope.
template <int Passes>
struct Schedule {
    RoundKeys pass[Passes];
    Schedule() = default;
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    ~Schedule() { SecureWipe(pass, sizeof pass); }
};

// The permuted choices as lookup tables built at compile time: PC-1 by key byte, PC-2 by 7-bit
// group of C and D. byGroup[g][v] is the permuted value of an input that holds v in its g-th group
// of kGroupBits bits (from the top) and zeros elsewhere; OR-ing one entry per group permutes a whole
// input.
template <int kInputBits, int kGroupBits>
struct ChoiceTable {
    std::uint64_t byGroup[kInputBits / kGroupBits][1 << kGroupBits];
};

// choice[i] names the input bit (1 = most significant of kInputBits) that becomes output bit i.
template <int kInputBits, int kGroupBits, std::size_t kOutputBits>
constexpr ChoiceTable<kInputBits, kGroupBits> MakeChoiceTable(const std::uint8_t (&choice)[kOutputBits]) {
    ChoiceTable<kInputBits, kGroupBits> table{};
    for (int group = 0; group < kInputBits / kGroupBits; ++group) {
        for (int value = 0; value < (1 << kGroupBits); ++value) {
            const std::uint64_t input = static_cast<std::uint64_t>(value) << (kInputBits - kGroupBits * (group + 1));
            std::uint64_t output = 0;
            for (std::size_t i = 0; i < kOutputBits; ++i)
                output = (output << 1) | ((input >> (kInputBits - choice[i])) & 1u);
            table.byGroup[group][value] = output;
        }
    }
    return table;
}

constexpr auto kPc1Table = MakeChoiceTable<64, 8>(kPc1);
constexpr auto kPc2Table = MakeChoiceTable<56, 7>(kPc2);

// The encryption schedule of a key given as a big-endian 64-bit number, step by step: PC-1, the
// rotations of C and D, PC-2 per round.
constexpr std::array<std::uint32_t, 32> StepwiseRoundKeys(std::uint64_t key) {
    std::array<std::uint32_t, 32> words{};
    std::uint64_t cd = 0;
    for (int byte = 0; byte < 8; ++byte) cd |= kPc1Table.byGroup[byte][(key >> (56 - 8 * byte)) & 0xFF];
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28);
    std::uint32_t d = static_cast<std::uint32_t>(cd & 0x0FFFFFFF);
    for (int round = 0; round < 16; ++round) {
        const int n = kRotations[round];
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        cd = (std::uint64_t{c} << 28) | d;
        std::uint64_t subkey = 0;
        for (int group = 0; group < 8; ++group) subkey |= kPc2Table.byGroup[group][(cd >> (49 - 7 * group)) & 0x7F];
        std::uint32_t odd = 0;
        std::uint32_t even = 0;
        for (int group = 0; group < 8; group += 2) {
            odd = (odd << 8) | static_cast<std::uint32_t>((subkey >> (42 - 6 * group)) & 0x3F);
            even = (even << 8) | static_cast<std::uint32_t>((subkey >> (36 - 6 * group)) & 0x3F);
        }
        words[2 * round] = odd;
        words[2 * round + 1] = even;
    }
    return words;
}

// Every bit of the schedule is one key bit, so the schedule is the OR of one entry per key nibble:
// byNibble[j][v] is the schedule of a key that holds v in its j-th nibble (from the top) and zeros
// elsewhere. A schedule then costs sixteen look-ups and ORs of 128 bytes instead of sixteen rounds of
// bit shuffling, which matters where one key enciphers one block (the random generator).
struct NibbleSchedules {
    std::uint32_t byNibble[16][16][32];
};

constexpr NibbleSchedules MakeNibbleSchedules() {
    NibbleSchedules table{};
    std::array<std::uint32_t, 32> ofBit[64]{};
    for (int bit = 0; bit < 64; ++bit) ofBit[bit] = StepwiseRoundKeys(std::uint64_t{1} << (63 - bit));
    for (int nibble = 0; nibble < 16; ++nibble) {
        for (int value = 0; value < 16; ++value) {
            for (int b = 0; b < 4; ++b) {
                if ((value >> (3 - b) & 1) == 0) continue;
                for (int w = 0; w < 32; ++w) table.byNibble[nibble][value][w] |= ofBit[4 * nibble + b][w];
            }
        }
    }
    return table;
}

alignas(64) constexpr NibbleSchedules kNibbleSchedules = MakeNibbleSchedules();

// The sixteen-look-up schedule must agree with the stepwise one (the FIPS 46-3 example key).
constexpr bool NibbleSchedulesAgree() {
    constexpr std::uint64_t key = 0x133457799BBCDFF1ull;
    const auto stepwise = StepwiseRoundKeys(key);
    for (int w = 0; w < 32; ++w) {
        std::uint32_t word = 0;
        for (int nibble = 0; nibble < 16; ++nibble)
            word |= kNibbleSchedules.byNibble[nibble][(key >> (60 - 4 * nibble)) & 15][w];
        if (word != stepwise[w]) return false;
    }
    return true;
}
static_assert(NibbleSchedulesAgree(), "the nibble schedules differ from the stepwise schedule");

// Sixteen bytes of the schedule at a time (32 with AVX2: half the loads), kept in registers while
// the entries are ORed in.
using ScheduleLanes16 = std::uint32_t __attribute__((vector_size(16)));
using ScheduleLanes32 = std::uint32_t __attribute__((vector_size(32)));

template <class ScheduleLanes>
__attribute__((always_inline)) inline void OrNibbleSchedules(const std::uint8_t* key, RoundKeys& keys) {
    constexpr int kLaneWords = static_cast<int>(sizeof(ScheduleLanes) / sizeof(std::uint32_t));
    constexpr int kLaneGroups = static_cast<int>(sizeof(RoundKeys) / sizeof(ScheduleLanes));
    static_assert(kLaneWords * kLaneGroups == 32);
    ScheduleLanes lanes[kLaneGroups] = {};
#pragma GCC unroll 16
    for (int nibble = 0; nibble < 16; ++nibble) {
        const std::uint32_t* entry = kNibbleSchedules.byNibble[nibble][(key[nibble / 2] >> (nibble % 2 == 0 ? 4 : 0)) & 15];
#pragma GCC unroll 8
        for (int i = 0; i < kLaneGroups; ++i) {
            ScheduleLanes part;
            std::memcpy(&part, entry + kLaneWords * i, sizeof part);
            lanes[i] |= part;
        }
    }
    // Each lane goes from its register straight into the keys, which their owner wipes; no copy of
    // the lanes is left on the stack.
#pragma GCC unroll 8
    for (int i = 0; i < kLaneGroups; ++i) std::memcpy(keys.words + kLaneWords * i, &lanes[i], sizeof lanes[i]);
}

void OrNibbleSchedules16(const std::uint8_t* key, RoundKeys& keys) { OrNibbleSchedules<ScheduleLanes16>(key, keys); }
#if defined(__x86_64__)
[[gnu::target("avx2")]] void OrNibbleSchedules32(const std::uint8_t* key, RoundKeys& keys) {
    OrNibbleSchedules<ScheduleLanes32>(key, keys);
}
#endif

void MakeRoundKeys(const std::uint8_t* key, bool decrypt, RoundKeys& keys) {
#if defined(__x86_64__)
    if (detail::Avx2Available())
        OrNibbleSchedules32(key, keys);
    else
        OrNibbleSchedules16(key, keys);
#else
    OrNibbleSchedules16(key, keys);
#endif
    if (decrypt) {
        // Decryption takes the rounds' keys in reverse order.
        std::uint32_t* words = keys.words;
        for (int round = 0; round < 8; ++round) {
            std::swap(words[2 * round], words[30 - 2 * round]);
            std::swap(words[2 * round + 1], words[31 - 2 * round]);
        }
    }
}

// ---- Block operation ----

inline std::uint32_t LoadBig32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBig32(std::uint8_t* p, std::uint32_t x) {
    p[0] = static_cast<std::uint8_t>(x >> 24);
    p[1] = static_cast<std::uint8_t>(x >> 16);
    p[2] = static_cast<std::uint8_t>(x >> 8);
    p[3] = static_cast<std::uint8_t>(x);
}

// Exchanges the bits of a selected by (mask << shift) with the bits of b selected by mask.
inline void SwapMove(std::uint32_t& a, std::uint32_t& b, int shift, std::uint32_t mask) {
    const std::uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// Initial permutation of the block (l = first four bytes), leaving both halves rotated by one.
inline void InitialPermutation(std::uint32_t& l, std::uint32_t& r) {
    SwapMove(l, r, 4, 0x0F0F0F0F);
    SwapMove(l, r, 16, 0x0000FFFF);
    SwapMove(r, l, 2, 0x33333333);
    SwapMove(r, l, 8, 0x00FF00FF);
    SwapMove(l, r, 1, 0x55555555);
    l = RotateLeft(l, 1);
    r = RotateLeft(r, 1);
}

// The inverse of InitialPermutation.
inline void FinalPermutation(std::uint32_t& l, std::uint32_t& r) {
    l = RotateRight(l, 1);
    r = RotateRight(r, 1);
    SwapMove(l, r, 1, 0x55555555);
    SwapMove(r, l, 8, 0x00FF00FF);
    SwapMove(r, l, 2, 0x33333333);
    SwapMove(l, r, 16, 0x0000FFFF);
    SwapMove(l, r, 4, 0x0F0F0F0F);
}

__attribute__((always_inline)) inline std::uint32_t Feistel(std::uint32_t r, std::uint32_t oddKey,
                                                            std::uint32_t evenKey) {
    const std::uint32_t odd = RotateRight(r, 4) ^ oddKey;
    const std::uint32_t even = r ^ evenKey;
    const std::uint32_t a = kSp[0][(odd >> 24) & 0x3F] | kSp[2][(odd >> 16) & 0x3F];
    const std::uint32_t b = kSp[4][(odd >> 8) & 0x3F] | kSp[6][odd & 0x3F];
    const std::uint32_t c = kSp[1][(even >> 24) & 0x3F] | kSp[3][(even >> 16) & 0x3F];
    const std::uint32_t d = kSp[5][(even >> 8) & 0x3F] | kSp[7][even & 0x3F];
    // The eight entries have disjoint bits, so OR, XOR and + agree; mixing them keeps the compiler
    // from re-associating the combination into one long chain, which would lengthen every round.
    return (a + b) ^ (c + d);
}

// Sixteen rounds on halves already through the initial permutation. On return l holds L16 and r
// holds R16, so the block before the final permutation is (r, l).
__attribute__((always_inline)) inline void SixteenRounds(std::uint32_t& l, std::uint32_t& r, const RoundKeys& keys) {
    const std::uint32_t* k = keys.words;
#pragma GCC unroll 8
    for (int round = 0; round < 16; round += 2) {
        l ^= Feistel(r, k[2 * round], k[2 * round + 1]);
        r ^= Feistel(l, k[2 * round + 2], k[2 * round + 3]);
    }
}

// One block through one or three DES passes (the passes' round keys already ordered for the
// direction); hi and lo are the block's two big-endian words, in and out.
template <int Passes>
__attribute__((always_inline)) inline void CryptBlock(const Schedule<Passes>& schedule, std::uint32_t& hi,
                                                      std::uint32_t& lo) {
    std::uint32_t l = hi;
    std::uint32_t r = lo;
    InitialPermutation(l, r);
    SixteenRounds(l, r, schedule.pass[0]);
    if constexpr (Passes == 3) {
        SixteenRounds(r, l, schedule.pass[1]);
        SixteenRounds(l, r, schedule.pass[2]);
    }
    FinalPermutation(r, l);
    hi = r;
    lo = l;
}

// ---- Chaining ----

template <int Passes>
void EncryptBlocks(const Schedule<Passes>& schedule, const std::uint8_t* input, std::size_t blocks,
                   std::uint32_t& chainHi, std::uint32_t& chainLo, std::uint8_t* output) {
    std::uint32_t hi = chainHi;
    std::uint32_t lo = chainLo;
    for (std::size_t i = 0; i < blocks; ++i) {
        hi ^= LoadBig32(input + 8 * i);
        lo ^= LoadBig32(input + 8 * i + 4);
        CryptBlock(schedule, hi, lo);
        StoreBig32(output + 8 * i, hi);
        StoreBig32(output + 8 * i + 4, lo);
    }
    chainHi = hi;
    chainLo = lo;
}

// Each ciphertext block is read before its plaintext is written, so output may equal input.
template <int Passes>
void DecryptBlocks(const Schedule<Passes>& schedule, const std::uint8_t* input, std::size_t blocks,
                   const std::uint8_t* iv, std::uint8_t* output) {
    std::uint32_t chainHi = LoadBig32(iv);
    std::uint32_t chainLo = LoadBig32(iv + 4);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint32_t cipherHi = LoadBig32(input + 8 * i);
        const std::uint32_t cipherLo = LoadBig32(input + 8 * i + 4);
        std::uint32_t hi = cipherHi;
        std::uint32_t lo = cipherLo;
        CryptBlock(schedule, hi, lo);
        StoreBig32(output + 8 * i, hi ^ chainHi);
        StoreBig32(output + 8 * i + 4, lo ^ chainLo);
        chainHi = cipherHi;
        chainLo = cipherLo;
    }
}

// Key material of each kind: the key used by each pass of block encryption, and whether that
// pass decrypts. Block decryption runs the passes in reverse order with the direction inverted.
struct PassPlan {
    int passes;
    int keyOffset[3];
    bool decrypts[3];
};

constexpr PassPlan kPlans[3] = {
    {1, {0, 0, 0}, {false, false, false}},
    {3, {0, 8, 0}, {false, true, false}},
    {3, {0, 8, 16}, {false, true, false}},
};

template <int Passes>
void MakeSchedule(const std::uint8_t* key, const PassPlan& plan, bool forDecryption, Schedule<Passes>& schedule) {
    for (int i = 0; i < Passes; ++i) {
        const int pass = forDecryption ? Passes - 1 - i : i;
        MakeRoundKeys(key + plan.keyOffset[pass], plan.decrypts[pass] != forDecryption, schedule.pass[i]);
    }
}

template <int Passes>
void EncryptWithKind(const std::uint8_t* key, const PassPlan& plan, const std::uint8_t* input, std::size_t blocks,
                     const std::uint8_t* finalBlock, const std::uint8_t* iv, std::uint8_t* output) {
    Schedule<Passes> schedule;
    MakeSchedule(key, plan, false, schedule);
    std::uint32_t chainHi = LoadBig32(iv);
    std::uint32_t chainLo = LoadBig32(iv + 4);
    EncryptBlocks(schedule, input, blocks, chainHi, chainLo, output);
    if (finalBlock != nullptr) EncryptBlocks(schedule, finalBlock, 1, chainHi, chainLo, output + 8 * blocks);
}

template <int Passes>
void DecryptWithKind(const std::uint8_t* key, const PassPlan& plan, const std::uint8_t* input, std::size_t blocks,
                     const std::uint8_t* iv, std::uint8_t* output) {
    Schedule<Passes> schedule;
    MakeSchedule(key, plan, true, schedule);
    DecryptBlocks(schedule, input, blocks, iv, output);
}

void DecryptChain(const std::uint8_t* key, std::uint8_t keyKind, const std::uint8_t* input, std::size_t blocks,
                  const std::uint8_t* iv, std::uint8_t* output) {
    const PassPlan& plan = kPlans[keyKind];
    if (plan.passes == 1)
        DecryptWithKind<1>(key, plan, input, blocks, iv, output);
    else
        DecryptWithKind<3>(key, plan, input, blocks, iv, output);
}

bool IsKnownKeyKind(std::uint8_t keyKind) { return keyKind <= KEY_KIND_TRIPLE; }

// Decryption takes whole blocks only; anything else is refused before a byte is touched.
bool IsDecryptableLength(std::int32_t length) { return length > 0 && length % 8 == 0; }

// Lowers *length by the last plaintext byte, the padding count; only that byte is examined.
std::int32_t RemovePadding(const std::uint8_t* plaintext, std::int32_t* length) {
    const std::uint8_t count = plaintext[*length - 1];
    if (count > 8) return CRYPT_ERR_PADDING;
    *length -= count;
    return 0;
}

// One block under one DES key whose round keys are made in keys; the block is read whole before it
// is written, so out may equal in.
void BlockWith(RoundKeys& keys, const std::uint8_t* key, bool decrypt, const std::uint8_t* in, std::uint8_t* out) {
    MakeRoundKeys(key, decrypt, keys);
    std::uint32_t l = LoadBig32(in);
    std::uint32_t r = LoadBig32(in + 4);
    InitialPermutation(l, r);
    SixteenRounds(l, r, keys);
    FinalPermutation(r, l);
    // One eight-byte store where the byte order allows, so that a caller's eight-byte load of the
    // block takes it straight from the store (the random generator digests the block at once).
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t block = __builtin_bswap32(r) | (std::uint64_t{__builtin_bswap32(l)} << 32);
        std::memcpy(out, &block, sizeof block);
    } else {
        StoreBig32(out, r);
        StoreBig32(out + 4, l);
    }
}

void SingleBlock(const std::uint8_t* key, bool decrypt, const std::uint8_t* in, std::uint8_t* out) {
    if (key == nullptr || in == nullptr || out == nullptr) return;
    Schedule<1> schedule;
    BlockWith(schedule.pass[0], key, decrypt, in, out);
}

}  // namespace

void DesEncryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]) {
    SingleBlock(key, false, in, out);
}

void DesEncryptBlockWith(DesRoundKeys& keys, const std::uint8_t key[8], const std::uint8_t in[8],
                         std::uint8_t out[8]) {
    if (key == nullptr || in == nullptr || out == nullptr) return;
    BlockWith(keys, key, false, in, out);
}

void DesDecryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]) {
    SingleBlock(key, true, in, out);
}

std::int32_t CbcEncrypt(std::int32_t* length, const std::uint8_t* input, const std::uint8_t* key,
                        std::uint8_t keyKind, std::uint8_t paddingMode, const std::uint8_t* iv,
                        std::uint8_t* output) {
    if (length == nullptr || input == nullptr || key == nullptr || iv == nullptr || output == nullptr)
        return CRYPT_ERR_ARGUMENT;
    if (!IsKnownKeyKind(keyKind) || (paddingMode != PADDING_PKCS5 && paddingMode != PADDING_NONE))
        return CRYPT_ERR_ARGUMENT;
    const std::int32_t inputLength = *length;
    // A negative length, or one whose padded length would not fit the length type, has no output.
    if (inputLength < 0 || (paddingMode == PADDING_PKCS5 && inputLength > INT32_MAX - 8)) return CRYPT_ERR_LENGTH;
    const std::size_t blocks = static_cast<std::size_t>(inputLength) / 8;
    const std::size_t tail = static_cast<std::size_t>(inputLength) % 8;
    if (paddingMode == PADDING_NONE && tail != 0) return CRYPT_ERR_LENGTH;

    SecretBuffer<8> finalBlock;
    if (paddingMode == PADDING_PKCS5) {
        for (std::size_t i = 0; i < tail; ++i) finalBlock[i] = input[8 * blocks + i];
        for (std::size_t i = tail; i < 8; ++i) finalBlock[i] = static_cast<std::uint8_t>(8 - tail);
    }
    const std::uint8_t* finalData = paddingMode == PADDING_PKCS5 ? finalBlock.data() : nullptr;
    const PassPlan& plan = kPlans[keyKind];
    if (plan.passes == 1)
        EncryptWithKind<1>(key, plan, input, blocks, finalData, iv, output);
    else
        EncryptWithKind<3>(key, plan, input, blocks, finalData, iv, output);
    if (paddingMode == PADDING_PKCS5) *length = static_cast<std::int32_t>(8 * blocks + 8);
    return 0;
}

std::int32_t CbcDecrypt(std::int32_t* length, const std::uint8_t* input, const std::uint8_t* key,
                        std::uint8_t keyKind, const std::uint8_t* iv, std::uint8_t* output) {
    if (length == nullptr || input == nullptr || key == nullptr || iv == nullptr || output == nullptr)
        return CRYPT_ERR_ARGUMENT;
    if (!IsKnownKeyKind(keyKind)) return CRYPT_ERR_ARGUMENT;
    if (!IsDecryptableLength(*length)) return CRYPT_ERR_LENGTH;
    DecryptChain(key, keyKind, input, static_cast<std::size_t>(*length) / 8, iv, output);
    return RemovePadding(output, length);
}

std::int32_t CbcDecryptDoubleKey(std::int32_t* length, const std::uint8_t* input, const std::uint8_t* key,
                                 std::uint8_t paddingMode, const std::uint8_t* iv, std::uint8_t* output) {
    if (length == nullptr || input == nullptr || key == nullptr || iv == nullptr || output == nullptr)
        return CRYPT_ERR_ARGUMENT;
    if (paddingMode != PADDING_PKCS5 && paddingMode != PADDING_NONE) return CRYPT_ERR_ARGUMENT;
    if (!IsDecryptableLength(*length)) return CRYPT_ERR_LENGTH;
    DecryptChain(key, KEY_KIND_DOUBLE, input, static_cast<std::size_t>(*length) / 8, iv, output);
    return paddingMode == PADDING_PKCS5 ? RemovePadding(output, length) : 0;
}

std::int32_t DecryptKeyBlob(const std::uint8_t key[16], const std::uint8_t* blob, std::int32_t blobSize,
                            std::uint8_t* output, std::int32_t outputCapacity, std::int32_t* outputLength) {
    constexpr std::int32_t kBadPadding = -1;
    constexpr std::int32_t kBadArgument = -3;
    if (outputLength == nullptr) return kBadArgument;
    *outputLength = 0;
    if (key == nullptr || blob == nullptr || output == nullptr || blobSize < 4) return kBadArgument;
    // The stated ciphertext length must be whole blocks that lie inside the blob and leave room
    // for the terminating zero in the output.
    const std::int64_t cipherLength = LoadBig32(blob);
    if (cipherLength == 0 || cipherLength % 8 != 0 || cipherLength > std::int64_t{blobSize} - 4 ||
        cipherLength + 1 > outputCapacity)
        return kBadArgument;
    static constexpr std::uint8_t kZeroIv[8] = {};
    std::int32_t length = static_cast<std::int32_t>(cipherLength);
    if (CbcDecryptDoubleKey(&length, blob + 4, key, PADDING_PKCS5, kZeroIv, output) != 0) return kBadPadding;
    output[length] = 0;
    *outputLength = length;
    return 0;
}

}  // namespace nobrix
