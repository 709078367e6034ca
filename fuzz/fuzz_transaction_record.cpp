// Card answers of any length and content to a transaction (fuzz/card_answers.h): the PIN verification,
// the record and the identity reads after it, for a transfer record and for a raw record with its retry
// after 6610.
#include <cstddef>
#include <cstdint>

#include "agent/card/pcsc.h"
#include "agent/card/transaction.h"
#include "fuzz/card_answers.h"
#include "fuzz/fault_injection.h"

namespace {

// The count stops at the literal's zero; the literals passed here have static storage, so the
// WideText's pointer stays valid for the whole run.
nobrix::WideText Text(const char16_t* s) {
    std::int32_t n = 0;
    while (s[n] != 0) ++n;
    return nobrix::WideText{s, n};
}

// Each of the kTacChars units must be a digit or an uppercase A to F; a lowercase letter or any
// other unit traps.
void ExpectHex(const char16_t* tac) {
    for (int i = 0; i < nobrix::kTacChars; ++i) {
        const char16_t c = tac[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) __builtin_trap();
    }
}

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    // Inputs above 65536 bytes are skipped before any card answers are installed.
    if (size > 1 << 16) return 0;
    // Installed before either authorisation, so both calls below read the answers taken from this
    // input; PcscResetForTests at the end closes the run.
    nobrix::fuzzing::InstallCardAnswers(data, size, &nobrix::fuzzing::kFuzzT1);

    using F = nobrix::RecordField;
    nobrix::RecordValues values;
    values[F::TransactionCode] = Text(u"2521");
    values[F::Amount] = Text(u"00000000100000");
    values[F::PageFieldA] = Text(u"ABCD1234");
    values[F::PageFieldB] = Text(u"00000001");
    values[F::DateTime] = Text(u"20261215103000");
    values[F::PayeeAccount] = Text(u"0000009876543210");
    values[F::DebitAccount] = Text(u"0000001234567890");
    nobrix::AuthorisationControls controls;
    controls.pin = Text(u"123456");
    controls.expectedSerial = Text(u"123456789ABCDEF0");
    // Ties checkFlag to the parity of the input's length, so both settings are reached without
    // taking a byte from the answers.
    controls.checkFlag = size % 2 == 0 ? 1 : 0;
    {
        nobrix::CardAuthorisation card;
        // The TAC is checked only on a result of 0, but the identity lengths below are checked in
        // any case, since a failed read must also leave them in range.
        if (nobrix::AuthoriseRecord(0, nobrix::kTransferRecord, values, controls, card) == 0) ExpectHex(card.tac);
        if (card.identity.issuerLength < 0 || card.identity.issuerLength > nobrix::kIssuerChars) __builtin_trap();
        if (card.identity.remarkLength < 0 || card.identity.remarkLength > nobrix::kRemarkChars) __builtin_trap();
        if (card.identity.accountLength < 0 || card.identity.accountLength > nobrix::kAccountChars) __builtin_trap();
    }
    // The raw record runs with pinMode 1, after the transfer record ran with the controls' own
    // default.
    controls.pinMode = 1;
    const std::uint8_t record[] = {'R', 'A', 'W', '1', '2', '3', '4', '5'};
    {
        nobrix::CardAuthorisation card;
        if (nobrix::AuthoriseRawRecord(0, record, controls, card) == 0) ExpectHex(card.tac);
    }
    // Runs after both authorisations, whatever they returned.
    nobrix::PcscResetForTests();
    return 0;
}

// The libFuzzer entry point hands each input to RunWithFaults with RunOne.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
