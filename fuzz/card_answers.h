// A card for fuzz targets whose answers come from the input: a sequence of answers, each a 2-byte length
// (which may exceed what the agent offered) and bytes; past the end the card is gone. Installed in place
// of the PC/SC library, with slot 0 holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/card/pcsc.h"
#include "fuzz/fault_injection.h"

namespace nobrix::fuzzing {

inline const std::uint8_t* g_answers;
inline std::size_t g_answersSize;
inline std::size_t g_answersOffset;

inline PcscLong TransmitAnswers(PcscCardHandle, const PcscIoRequest*, const std::uint8_t*, PcscDword, PcscIoRequest*,
                                std::uint8_t* receive, PcscDword* receiveLength) {
    if (const long failure = fuzz::PcscFailure()) return failure;
    if (g_answersOffset + 2 > g_answersSize) return PcscLibraryCode(kPcscRemovedCard);  // the card is gone
    const std::size_t claimed =
        static_cast<std::size_t>(g_answers[g_answersOffset] << 8 | g_answers[g_answersOffset + 1]);
    g_answersOffset += 2;
    const std::size_t available = g_answersSize - g_answersOffset;
    std::size_t copy = claimed < available ? claimed : available;
    if (copy > *receiveLength) copy = *receiveLength;
    std::memcpy(receive, g_answers + g_answersOffset, copy);
    g_answersOffset += copy;
    // Report what the card claimed, even beyond the offer: the binding must not trust it.
    *receiveLength = claimed;
    return 0;
}

inline const PcscIoRequest kFuzzT0 = {1, sizeof(PcscIoRequest)};
inline const PcscIoRequest kFuzzT1 = {2, sizeof(PcscIoRequest)};

// Binds the answering card; slot 0 gets the given protocol header (nullptr: none recorded).
inline void InstallCardAnswers(const std::uint8_t* data, std::size_t size, const PcscIoRequest* header) {
    g_answers = data;
    g_answersSize = size;
    g_answersOffset = 0;
    PcscFunctions functions{};
    functions.transmit = TransmitAnswers;
    functions.t0Pci = &kFuzzT0;
    functions.t1Pci = &kFuzzT1;
    PcscInstallForTests(functions);
    PcscSetSlotForTests(0, 1, header);
}

}  // namespace nobrix::fuzzing
