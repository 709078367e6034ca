// SHA-1 and SHA-256 compression with the x86 SHA extensions. Only these functions are compiled for
// the extensions; the digest functions call them after the processor has been checked.
#include "agent/crypto/sha_blocks.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define NOBRIX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define NOBRIX_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace nobrix::detail {
namespace {

bool DetectShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// ---- SHA-1 ----
// Four rounds per step. m[] holds four message groups of four words, reused as a ring: group
// n + 4 is built from groups n .. n + 3 by msg1 (three steps ahead), xor (two) and msg2 (one).

// The first four steps load their message group just before use.
template <int Step>
NOBRIX_SHA_INLINE void LoadGroup(__m128i (&m)[4], const std::uint8_t* block, __m128i byteOrder) {
    if constexpr (Step < 4)
        m[Step] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * Step)), byteOrder);
}

template <int Step>
NOBRIX_SHA_INLINE void Sha1Step(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&m)[4], const std::uint8_t* block,
                                __m128i byteOrder) {
    LoadGroup<Step>(m, block, byteOrder);
    __m128i& current = m[Step % 4];
    __m128i& eIn = (Step % 2 == 0) ? e0 : e1;
    __m128i& eOut = (Step % 2 == 0) ? e1 : e0;
    if constexpr (Step == 0) {
        eIn = _mm_add_epi32(eIn, current);
    } else {
        eIn = _mm_sha1nexte_epu32(eIn, current);
    }
    eOut = abcd;
    if constexpr (Step >= 3 && Step <= 18) m[(Step + 1) % 4] = _mm_sha1msg2_epu32(m[(Step + 1) % 4], current);
    abcd = _mm_sha1rnds4_epu32(abcd, eIn, Step / 5);
    if constexpr (Step >= 1 && Step <= 16) m[(Step + 3) % 4] = _mm_sha1msg1_epu32(m[(Step + 3) % 4], current);
    if constexpr (Step >= 2 && Step <= 17) m[(Step + 2) % 4] = _mm_xor_si128(m[(Step + 2) % 4], current);
}

template <int... Steps>
NOBRIX_SHA_INLINE void Sha1Steps(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&m)[4], const std::uint8_t* block,
                                 __m128i byteOrder, std::integer_sequence<int, Steps...>) {
    (Sha1Step<Steps>(abcd, e0, e1, m, block, byteOrder), ...);
}

// ---- SHA-256 ----
// Four rounds per step, two per sha256rnds2. Group n + 4 of the schedule is built by msg1 three
// steps ahead and by the alignr/add/msg2 sequence one step ahead.

template <int Step>
NOBRIX_SHA_INLINE void Sha256Step(__m128i& abef, __m128i& cdgh, __m128i (&m)[4], const std::uint8_t* block,
                                  __m128i byteOrder) {
    LoadGroup<Step>(m, block, byteOrder);
    __m128i& current = m[Step % 4];
    const __m128i constants = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * Step));
    __m128i words = _mm_add_epi32(current, constants);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (Step >= 3 && Step <= 14) {
        __m128i& next = m[(Step + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, m[(Step + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
    }
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (Step >= 1 && Step <= 12) m[(Step + 3) % 4] = _mm_sha256msg1_epu32(m[(Step + 3) % 4], current);
}

template <int... Steps>
NOBRIX_SHA_INLINE void Sha256Steps(__m128i& abef, __m128i& cdgh, __m128i (&m)[4], const std::uint8_t* block,
                                   __m128i byteOrder, std::integer_sequence<int, Steps...>) {
    (Sha256Step<Steps>(abef, cdgh, m, block, byteOrder), ...);
}

}  // namespace

bool ShaExtensionsAvailable() {
    static const bool available = DetectShaExtensions();
    return available;
}

NOBRIX_SHA_TARGET void Sha1BlocksShaNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1 = _mm_setzero_si128();
    __m128i m[4];
    for (; count != 0; --count, blocks += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        Sha1Steps(abcd, e0, e1, m, blocks, byteOrder, std::make_integer_sequence<int, 20>{});
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

NOBRIX_SHA_TARGET void Sha256BlocksShaNi(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    const __m128i byteOrder = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
    // The instructions want the words as ABEF and CDGH.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    __m128i m[4];
    for (; count != 0; --count, blocks += 64) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        Sha256Steps(abef, cdgh, m, blocks, byteOrder, std::make_integer_sequence<int, 16>{});
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace nobrix::detail

#else  // no x86 SHA extensions on this architecture

namespace nobrix::detail {

bool ShaExtensionsAvailable() { return false; }

void Sha1BlocksShaNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    Sha1BlocksPortable(state, blocks, count);
}

void Sha256BlocksShaNi(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    Sha256BlocksPortable(state, blocks, count);
}

}  // namespace nobrix::detail

#endif
