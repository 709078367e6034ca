/*
 * Builds command APDUs for a reader slot's card handle, sends them through PC/SC and turns the
 * status words into results. FiscII_Exchange sends the short form, resending with the Le the card
 * names after 6Cxx and following 61xx with one GET RESPONSE. FiscII_ReadRecords sends its own
 * command with an extended Le. The named commands are wrappers that fix CLA, INS, P1, P2, Lc and
 * Le. Command and response buffers are SecretBuffers, wiped before each send.
 */
#include "agent/card/exchange.h"

#include <cstring>

#include "agent/card/pcsc.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

// Room for 4 header bytes, Lc, up to 255 data bytes and Le: 261 at most.
constexpr std::size_t kApduBytes = 300;
constexpr PcscDword kReceiveOffered = 256;
// 256 data bytes plus the two status bytes.
constexpr PcscDword kGetResponseOffered = 258;
constexpr PcscDword kReadRecordsOffered = 512;
constexpr std::uint8_t kFiscAid[] = {0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01};

struct Transmitted {
    std::int32_t result;
    std::size_t length;  // bytes received, never more than offered
};

constexpr std::uint8_t kInsVerify = 0x20;

// A VERIFY may wait for the customer at a PIN pad; every other command only for the card.
Transmitted Transmit(PcscCardHandle card, const PcscIoRequest* header, const std::uint8_t* command,
                     std::size_t commandLength, std::uint8_t* response, PcscDword offered) {
    PcscDword received = offered;
    // Byte 1 of a command is its INS.
    const auto limit = commandLength > 1 && command[1] == kInsVerify ? kPinPadAnswerLimit : kCardAnswerLimit;
    const std::int32_t result = PcscTransmit(card, header, command, commandLength, response, &received, limit);
    if (result != 0) return {result, 0};
    // received is clamped to offered, so callers never read past what they offered.
    return {0, received < offered ? received : offered};
}

}  // namespace

std::int32_t FiscII_Exchange(std::int32_t slot, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                             std::uint8_t lc, std::int32_t* le, const std::uint8_t* data, std::uint8_t* out) {
    if (PcscBind() != 0) return kCodeReaderLayerFailed;
    const PcscFunctions& f = *PcscBound();
    ReaderSlot reader{};
    if (!PcscSlot(slot, &reader)) return kCodeReaderLayerFailed;

    // The header of the protocol the card's connection has: pcsc-lite refuses any other.
    const PcscIoRequest* header = reader.protocolHeader != nullptr ? reader.protocolHeader : f.t1Pci;
    SecretBuffer<kApduBytes> command;  // may hold a PIN block
    SecretBuffer<kApduBytes> response;
    bool sendLe = le != nullptr;
    // Only the low byte of *le is sent: an *le of 0x110 sends Le 0x10.
    std::uint8_t leByte = le != nullptr ? static_cast<std::uint8_t>(*le) : 0;
    // The loop repeats only after a 6Cxx answer; every other path returns.
    for (int attempt = 0;; ++attempt) {
        command.wipe();
        std::size_t n = 0;
        command[n++] = cla;
        command[n++] = ins;
        command[n++] = p1;
        command[n++] = p2;
        // With Lc 0 no Lc byte or data goes out; with Lc set but data null, the command carries lc
        // zero bytes left by the wipe.
        if (lc != 0) {
            command[n++] = lc;
            if (data != nullptr) std::memcpy(command.data() + n, data, lc);
            n += lc;
        }
        if (sendLe) command[n++] = leByte;

        response.wipe();
        const Transmitted sent = Transmit(reader.card, header, command.data(), n, response.data(), kReceiveOffered);
        if (sent.result != 0) return sent.result;
        if (sent.length < 2) return kCodeReaderLayerFailed;  // no status word at all
        const std::uint8_t sw1 = response[sent.length - 2];
        const std::uint8_t sw2 = response[sent.length - 1];

        if (sent.length > 2) {
            if (le == nullptr) return kCodeReaderLayerFailed;
            // At most 254 data bytes fit, since the 256 offered include the status word; the data
            // answer's own status is returned.
            const std::size_t count = sent.length - 2;
            *le = static_cast<std::int32_t>(count);
            if (out != nullptr) std::memcpy(out, response.data(), count);
            return StatusResult(sw1, sw2);
        }
        if (sw1 == 0x6C) {
            // Wrong length: the card names the right Le. A card that keeps answering so is given up on.
            if (out == nullptr || attempt >= kMaxRepeatedWrongLength) return 0x6C00 + sw2;
            sendLe = true;
            leByte = sw2;
            continue;
        }
        if (sw1 == 0x61) {
            // More data waits: fetch it with GET RESPONSE.
            std::uint8_t getLe = sw2;
            // GET RESPONSE asks for the larger of SW2 and the caller's Le byte: 61 20 with *le
            // 0x40 asks for 0x40.
            if (le != nullptr && static_cast<std::uint8_t>(*le) > getLe) getLe = static_cast<std::uint8_t>(*le);
            const std::uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, getLe};
            response.wipe();
            const Transmitted fetched =
                Transmit(reader.card, header, getResponse, sizeof getResponse, response.data(), kGetResponseOffered);
            if (fetched.result != 0) {
                if (le != nullptr) *le = 0;
                return fetched.result;
            }
            // The card announced sw2 bytes (00: 256); only what it delivered is handed on.
            std::size_t count = sw2 == 0 ? 256 : sw2;
            // Example: 61 00 with 200 data bytes delivered gives a count of 200; the count is also
            // capped at kResponseDataBytes.
            const std::size_t delivered = fetched.length >= 2 ? fetched.length - 2 : 0;
            if (count > delivered) count = delivered;
            if (count > static_cast<std::size_t>(kResponseDataBytes)) count = kResponseDataBytes;
            if (le != nullptr) *le = static_cast<std::int32_t>(count);
            if (out != nullptr) std::memcpy(out, response.data(), count);
            return 0;
        }
        return StatusResult(sw1, sw2);
    }
}

std::int32_t FiscII_ReadRecords(std::int32_t slot, std::uint8_t p1, std::int32_t* length, std::uint8_t* out) {
    if (PcscBind() != 0) return kCodeReaderLayerFailed;
    const PcscFunctions& f = *PcscBound();
    ReaderSlot reader{};
    if (!PcscSlot(slot, &reader)) return kCodeReaderLayerFailed;
    // P2 05 reads from record p1 onwards. Only T=0 or T=1 connections get the three-byte Le, high
    // byte first, so a *length of 1024 sends 00 04 00; any other header sends the 4-byte command
    // alone.
    std::uint8_t command[7] = {0x00, 0xB2, p1, 0x05};
    std::size_t n = 4;
    if (reader.protocolHeader != nullptr && (reader.protocolHeader == f.t1Pci || reader.protocolHeader == f.t0Pci)) {
        const auto value = static_cast<std::uint32_t>(*length);
        command[n++] = static_cast<std::uint8_t>(value >> 16);
        command[n++] = static_cast<std::uint8_t>(value >> 8);
        command[n++] = static_cast<std::uint8_t>(value);
    }
    SecretBuffer<kReadRecordsOffered> response;
    const Transmitted sent =
        Transmit(reader.card, reader.protocolHeader, command, n, response.data(), kReadRecordsOffered);
    if (sent.result != 0) return sent.result;
    if (sent.length < 2) return kCodeReaderLayerFailed;
    // *length is changed only when data came back; up to 510 bytes fit the 1024-byte out.
    if (sent.length > 2) {
        *length = static_cast<std::int32_t>(sent.length - 2);
        std::memcpy(out, response.data(), sent.length - 2);
    }
    return StatusResult(response[sent.length - 2], response[sent.length - 1]);
}

std::int32_t FiscII_SelectAIDLength(std::int32_t slot, std::int32_t* length) {
    // Le 00 is sent; the answer's data lands in a discarded buffer and only its length is
    // reported.
    SecretBuffer<kResponseDataBytes> discarded;
    std::int32_t le = 0;
    const std::int32_t result =
        FiscII_Exchange(slot, 0x00, 0xA4, 0x04, 0x00, sizeof kFiscAid, &le, kFiscAid, discarded.data());
    if (length != nullptr) *length = le;
    return result;
}

std::int32_t FiscII_SelectAID(std::int32_t slot) { return FiscII_SelectAIDLength(slot, nullptr); }

std::int32_t FiscII_SelectFile(std::int32_t slot, std::uint16_t fileId) {
    // High byte first: 0x1001 goes out as 10 01. With no Le, a card that answers with data makes
    // the exchange return kCodeReaderLayerFailed.
    const std::uint8_t id[] = {static_cast<std::uint8_t>(fileId >> 8), static_cast<std::uint8_t>(fileId)};
    return FiscII_Exchange(slot, 0x00, 0xA4, 0x02, 0x00, sizeof id, nullptr, id, nullptr);
}

std::int32_t FiscII_ReadRecord(std::int32_t slot, std::uint8_t record, std::int32_t* le, std::uint8_t* out) {
    return FiscII_Exchange(slot, 0x00, 0xB2, record, 0x04, 0, le, nullptr, out);
}

std::int32_t FiscII_ReadBinary(std::int32_t slot, std::int32_t* le, std::uint8_t* out) {
    *le = 0x10;
    // Le 0x10: 16 bytes from offset 0.
    return FiscII_Exchange(slot, 0x00, 0xB0, 0x00, 0x00, 0, le, nullptr, out);
}

std::int32_t FiscII_VerifyPIN(std::int32_t slot, const std::uint8_t* pinBlock) {
    return FiscII_Exchange(slot, 0x00, 0x20, 0x00, 0x10, 8, nullptr, pinBlock, nullptr);
}

std::int32_t FiscII_VerifyPINOnPad(std::int32_t slot) {
    return FiscII_Exchange(slot, 0x80, 0x20, 0x00, 0x10, 0, nullptr, nullptr, nullptr);
}

std::int32_t FiscII_WritePIN(std::int32_t slot, const std::uint8_t* pinBlock) {
    return FiscII_Exchange(slot, 0x00, 0xD2, 0x01, 0x04, 8, nullptr, pinBlock, nullptr);
}

std::int32_t FiscII_WriteRecordWith_SNUM_Tac(std::int32_t slot, const std::uint8_t* record, std::uint8_t lc,
                                             std::int32_t* le, std::uint8_t* out) {
    *le = 0x00;
    // Le 00 is sent, and *le returns the length of the card's answer.
    return FiscII_Exchange(slot, 0x00, 0xE2, 0x10, 0x80, lc, le, record, out);
}

}  // namespace nobrix
