// The simulated card's transaction record: what it answers and what the bank peer makes of it.
#include <gtest/gtest.h>

#include <string>

#include "testing/bank_peer/bank_peer.h"
#include "testing/card_simulator/card_simulator.h"

namespace nobrix::simulator {
namespace {

// SELECT by name: header 00 A4 04 00, Lc 08, the eight name bytes, then Le 00.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};

Bytes WriteRecord(const std::string& record) {
    // The command is header 00 E2 10 80, Lc as the record length, the record, and then the zero
    // left at the end as Le; a 14-character record makes 20 bytes.
    Bytes command(record.size() + 6, 0x00);
    command[1] = 0xE2;
    command[2] = 0x10;
    command[3] = 0x80;
    command[4] = static_cast<std::uint8_t>(record.size());
    for (std::size_t i = 0; i < record.size(); ++i) command[5 + i] = static_cast<std::uint8_t>(record[i]);
    return command;
}

TEST(SimulatedCardRecord, AnswersCountingSnumAndATacTheBankVerifies) {
    SimulatedCard card(DemonstrationCard());
    ASSERT_EQ(card.Answer(kSelect), Bytes({0x90, 0x00}));
    const std::string record = "2521" "00000000100000" "ABCDEFGH" "12345678" "20261215101500"
                               "0000009876543210" "0050123456789012";
    // The SNUM counts accepted records, so the first write answers 00000001 and the second
    // 00000002.
    for (const char* snum : {"00000001", "00000002"}) {
        SCOPED_TRACE(snum);
        const Bytes answer = card.Answer(WriteRecord(record));
        // 21 bytes: 01, the eight SNUM characters, two zero bytes, the eight TAC bytes, then 90
        // 00.
        ASSERT_EQ(answer.size(), 21u);
        EXPECT_EQ(answer[0], 0x01);
        EXPECT_EQ(std::string(answer.begin() + 1, answer.begin() + 9), snum);
        EXPECT_EQ(answer[9], 0x00);
        EXPECT_EQ(answer[10], 0x00);
        const std::string tac = testing::HexUpper(Bytes(answer.begin() + 11, answer.begin() + 19));
        EXPECT_TRUE(testing::VerifyTac(card.Profile().tacKey, Bytes(record.begin(), record.end()), snum, tac));
        // Another record, another SNUM or another key: the bank refuses the TAC.
        std::string changed = record;
        // Index 10 is a '0' in the second field, now '9'.
        changed[10] = '9';
        EXPECT_FALSE(testing::VerifyTac(card.Profile().tacKey, Bytes(changed.begin(), changed.end()), snum, tac));
        EXPECT_FALSE(testing::VerifyTac(card.Profile().tacKey, Bytes(record.begin(), record.end()), "00000009", tac));
        Bytes otherKey = card.Profile().tacKey;
        otherKey[0] ^= 0x10;  // not the parity bit, which DES ignores
        EXPECT_FALSE(testing::VerifyTac(otherKey, Bytes(record.begin(), record.end()), snum, tac));
        EXPECT_EQ(answer[19], 0x90);
    }
    // The select and the two writes.
    EXPECT_EQ(card.commands.size(), 3u);
}

TEST(SimulatedCardRecord, ScriptedStatusesOnceAndAlways) {
    SimulatedCard card(DemonstrationCard());
    card.Answer(kSelect);
    // Both statuses are keyed by the INS E2: the single status is used first, then the lasting one
    // until reset.
    card.statusOnce = {{0xE2, 0x6610}};
    card.statusAlways = {{0xE2, 0x69F0}};
    EXPECT_EQ(card.Answer(WriteRecord("12345678")), Bytes({0x66, 0x10}));
    EXPECT_EQ(card.Answer(WriteRecord("12345678")), Bytes({0x69, 0xF0}));
    EXPECT_EQ(card.Answer(WriteRecord("12345678")), Bytes({0x69, 0xF0}));
    card.statusAlways.reset();
    const Bytes answer = card.Answer(WriteRecord("12345678"));
    // Three refused writes came first, and the accepted one is still numbered 1.
    EXPECT_EQ(std::string(answer.begin() + 1, answer.begin() + 9), "00000001") << "refused records count no SNUM";
    // Without the application selected the card refuses the record.
    card.Reset();
    EXPECT_EQ(card.Answer(WriteRecord("12345678")), Bytes({0x6A, 0x86}));
}

}  // namespace
}  // namespace nobrix::simulator
