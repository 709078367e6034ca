// The PC/SC binding against the scripted library: every stage of both connects, the listing
// recovery, disconnects, and tables that must not overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/card/tests/reader/fake_fixture.h"

namespace nobrix::testing_fake {
namespace {

// Checks the PC/SC binding's connect, pure connect, listing and disconnect against scripted
// library calls. Each parameterised case gives a script of expected calls with their results and a
// list of actions run in order against the binding. The fixture's tear-down fails any mismatched
// or unused step, and the recorded waits must match exactly. Further tests check the listing's
// table limits, UTF-8 reader names, the last-failure record, a missing or unsuitable library, and
// how codes become signed results.
const std::string kA = "Reader A 00 00";
const std::string kB = "Reader B 00 00";
const std::string kBoth = kA + "\n" + kB;
const std::string kReader1 = "Reader 1 00 00";
const std::string kReader9 = "Reader 9 00 00";

enum class Op { Connect, PureConnect, List, Disconnect };

// One call against the binding with its expected result; slot and atrLength are checked only where
// the operation reports them.
struct Action {
    Op op;
    std::string reader;      // Disconnect: "<none>" for no name
    std::int32_t result;
    std::int32_t slot = 0;   // Connect: slot reported; List: count
    // The ATR length expected on success; a failure must report 0.
    std::int32_t atrLength = 0;
    std::int32_t kind = 2;   // Disconnect
};

struct Case {
    const char* name;
    std::vector<fp::Step> script;
    std::vector<Action> actions;
    std::vector<int> waits;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Shortens converting library codes to the binding's signed results.
std::int32_t R(long code) { return PcscResult(code); }

// A first connect to reader A that gets handle 7.
std::vector<fp::Step> FirstConnectA() {
    return {Establish(), List(kBoth), Connect(kA, kExclusive, 7), Status(7)};
}

std::vector<fp::Step> Then(std::vector<fp::Step> a, const std::vector<fp::Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Slot 0 and the 4-byte default ATR.
const Action kConnectAOk{Op::Connect, kA, 0, 0, 4};

// Connect rules as traced. A sharing violation on a held card queries the held handle twice and
// reuses it. A stale context or removed card releases, establishes again and retries after two 30
// ms waits. A removed or unresponsive card is then tried shared. Four failed queries of a held
// handle lead to disconnect, a new context, a shared connect and a begin-transaction after two 20
// ms waits. Pure connect returns a sharing violation at once and begins a transaction after a
// renewal.
std::vector<Case> Cases() {
    // 90 bytes, past the 80 the binding keeps.
    std::vector<std::uint8_t> longAtr(90, 0x3B);
    std::string nine;
    // Builds nine newline-separated names, Reader 1 00 00 to Reader 9 00 00. The ninth is handled
    // in slot 0 but never receives reader 1's handle.
    for (int i = 1; i <= 9; ++i) nine += (i > 1 ? "\n" : "") + std::string("Reader ") + char('0' + i) + " 00 00";
    // Listing and disconnect rules as traced. A failed listing waits 10 ms, releases and
    // establishes the context with three 100 ms waits, and lists again, reporting the second error
    // if that fails too. Each disconnect waits 30 ms. A null name, or uNdEfInEd in any case,
    // disconnects every held handle. With no name, the kind is the disposition. A named disconnect
    // maps kind 1, 2 and others to dispositions 0, 1 and 2. An empty name makes no call.
    return {
        {"FirstConnectTakesTheCardExclusively", FirstConnectA(), {kConnectAOk}, {}},
        {"SecondReaderGetsItsOwnSlot",
         {Establish(), List(kBoth), Connect(kB, kExclusive, 8), Status(8)},
         {{Op::Connect, kB, 0, 1, 4}}, {}},
        {"ConnectingTwiceReusesTheSlotHandle",
         Then(FirstConnectA(), {Connect(kA, kExclusive, 0, kSharingViolation), Status(7), Status(7)}),
         {kConnectAOk, kConnectAOk}, {}},
        {"AfterAListingTheHeldHandleIsTakenBack",
         Then(FirstConnectA(), {List(kBoth), Connect(kA, kExclusive, 0, kSharingViolation), Status(7), Status(7)}),
         {kConnectAOk, {Op::List, "", 0, 2}, kConnectAOk}, {}},
        {"CardHeldByAnotherProcessIsShared",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kSharingViolation), Connect(kA, kShared, 9), Status(9)},
         {kConnectAOk}, {}},
        {"StaleContextIsRenewed",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kNoService), Release(), Establish(),
          Connect(kA, kExclusive, 7), Status(7)},
         {kConnectAOk}, {30, 30}},
        {"PulledCardReportsTheErrorOfTheLastAttempt",
         Then(FirstConnectA(), {Connect(kA, kExclusive, 0, kSharingViolation), StatusFails(7, kRemovedCard),
                                StatusFails(7, kRemovedCard), Release(), Establish(),
                                Connect(kA, kExclusive, 0, kNoSmartcard)}),
         {kConnectAOk, {Op::Connect, kA, R(kNoSmartcard)}}, {30, 30}},
        {"CardPutBackConnectsThroughARenewedContext",
         Then(FirstConnectA(), {Connect(kA, kExclusive, 0, kSharingViolation), StatusFails(7, kRemovedCard),
                                StatusFails(7, kRemovedCard), Release(), Establish(), Connect(kA, kExclusive, 8),
                                Status(8)}),
         {kConnectAOk, kConnectAOk}, {30, 30}},
        {"RemovedCardAfterRenewalIsConnectedShared",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kRemovedCard), Release(), Establish(),
          Connect(kA, kExclusive, 0, kRemovedCard), Connect(kA, kShared, 9), Status(9)},
         {kConnectAOk}, {30, 30}},
        {"UnresponsiveCardWhoseSharedConnectFailsReportsIt",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kUnresponsiveCard), Release(), Establish(),
          Connect(kA, kExclusive, 0, kUnresponsiveCard), Connect(kA, kShared, 0, kUnresponsiveCard)},
         {{Op::Connect, kA, R(kUnresponsiveCard)}}, {30, 30}},
        {"OtherErrorAfterRenewalEndsTheConnect",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kNoSmartcard), Release(), Establish(),
          Connect(kA, kExclusive, 0, kNoSmartcard)},
         {{Op::Connect, kA, R(kNoSmartcard)}}, {30, 30}},
        {"HeldHandleThatCannotBeQueriedGoesToTheFullSharedRecovery",
         Then(FirstConnectA(), {Connect(kA, kExclusive, 0, kSharingViolation), StatusFails(7, kSharingViolation),
                                StatusFails(7, kSharingViolation), StatusFails(7, kSharingViolation),
                                StatusFails(7, kSharingViolation), Disconnect(7, 0), Release(), Establish(),
                                Connect(kA, kShared, 9), Begin(9), Status(9)}),
         {kConnectAOk, kConnectAOk}, {20, 20}},
        {"UnrecoverableSharingViolationReportsTheSlot",
         {Establish(), List(kBoth), Connect(kB, kExclusive, 0, kSharingViolation), Connect(kB, kShared, 0, kSharingViolation)},
         {{Op::Connect, kB, R(kSharingViolation), 1}}, {}},
        {"AtrLongerThan80BytesIsCut",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 7), Status(7, longAtr)},
         {{Op::Connect, kA, 0, 0, 80}}, {}},
        {"ReaderBeyondTheFirstEightIsHandledInSlotZero",
         {Establish(), List(nine), List(nine), Connect("Reader 9 00 00", kExclusive, 7), Status(7)},
         {{Op::Connect, "Reader 9 00 00", 0, 0, 4}}, {}},
        // Reader 9 shares slot 0 with reader 1; another program holds reader 9's card.
        {"FallbackSlotNeverHandsOutAnotherReadersCard",
         {Establish(), List(nine), Connect(kReader1, kExclusive, 7), Status(7), List(nine),
          Connect(kReader9, kExclusive, 0, kSharingViolation), Connect(kReader9, kShared, 0, kSharingViolation),
          Connect(kReader1, kExclusive, 0, kSharingViolation), Status(7), Status(7)},
         {{Op::Connect, kReader1, 0, 0, 4}, {Op::Connect, kReader9, R(kSharingViolation), 0},
          {Op::Connect, kReader1, 0, 0, 4}}, {}},
        {"FallbackSlotSharesTheCardOfItsOwnReader",
         {Establish(), List(nine), Connect(kReader1, kExclusive, 7), Status(7), List(nine),
          Connect(kReader9, kExclusive, 0, kSharingViolation), Connect(kReader9, kShared, 9), Status(9)},
         {{Op::Connect, kReader1, 0, 0, 4}, {Op::Connect, kReader9, 0, 0, 4}}, {}},
        {"ContextThatCannotBeEstablishedIsTriedAgain",
         Then({Establish(kNoService)}, FirstConnectA()),
         {{Op::Connect, kA, R(kNoService)}, kConnectAOk}, {}},
        {"StatusFailingAfterAConnectIsReported",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 7), StatusFails(7, kRemovedCard)},
         {{Op::Connect, kA, R(kRemovedCard)}}, {}},
        {"PureConnectGivesTheSharingViolationAtOnce",
         {Establish(), List(kBoth), Connect(kB, kExclusive, 0, kSharingViolation)},
         {{Op::PureConnect, kB, R(kSharingViolation), 0}}, {}},
        {"PureConnectOnAHeldCardDoesNotReuseTheHandle",
         Then(FirstConnectA(), {Connect(kA, kExclusive, 0, kSharingViolation)}),
         {kConnectAOk, {Op::PureConnect, kA, R(kSharingViolation)}}, {}},
        {"PureConnectRenewsAStaleContextAndBeginsATransaction",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kInvalidHandle), Release(), Establish(),
          Connect(kA, kExclusive, 7), Begin(7), Status(7)},
         {{Op::PureConnect, kA, 0, 0, 4}}, {30, 30}},
        {"PureConnectSharesARemovedCard",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kRemovedCard), Release(), Establish(),
          Connect(kA, kExclusive, 0, kRemovedCard), Connect(kA, kShared, 9), Begin(9), Status(9)},
         {{Op::PureConnect, kA, 0, 0, 4}}, {30, 30}},
        {"PureConnectReportsOtherErrorsAfterRenewal",
         {Establish(), List(kBoth), Connect(kA, kExclusive, 0, kNoSmartcard), Release(), Establish(),
          Connect(kA, kExclusive, 0, kNoSmartcard)},
         {{Op::PureConnect, kA, R(kNoSmartcard)}}, {30, 30}},
        {"ListingRecoversWithANewLibraryAndContext",
         {Establish(), List("", kNoService), Release(), Establish(), List(kBoth)},
         {{Op::List, "", 0, 2}}, {10, 100, 100, 100}},
        {"ListingFailingTwiceReportsTheSecondError",
         {Establish(), List("", kNoService), Release(), Establish(), List("", kNoSmartcard)},
         {{Op::List, "", R(kNoSmartcard)}}, {10, 100, 100, 100}},
        {"ListingWithoutAContextReportsTheEstablishError",
         {Establish(kNoService)},
         {{Op::List, "", R(kNoService)}}, {}},
        {"DisconnectAllForNullNamesInAnyCase",
         Then(Then(FirstConnectA(), {Connect(kB, kExclusive, 8), Status(8), Disconnect(7, 2), Disconnect(8, 2),
                                      List(kBoth), Connect(kA, kExclusive, 9), Status(9)}), {}),
         {kConnectAOk, {Op::Connect, kB, 0, 1, 4}, {Op::Disconnect, "uNdEfInEd", 0, 0, 0, 2}, kConnectAOk},
         {30}},
        {"DisconnectWithNoNameUsesTheKindAsDisposition",
         Then(FirstConnectA(), {Disconnect(7, 3, kRemovedCard)}),
         {kConnectAOk, {Op::Disconnect, "<none>", R(kRemovedCard), 0, 0, 3}}, {30}},
        {"DisconnectWithAnEmptyNameDoesNothingButWait",
         FirstConnectA(),
         {kConnectAOk, {Op::Disconnect, "", 0, 0, 0, 2}}, {30}},
        {"NamedDisconnectKindOneLeavesTheCard",
         Then(FirstConnectA(), {Disconnect(7, 0)}),
         {kConnectAOk, {Op::Disconnect, kA, 0, 0, 0, 1}}, {30}},
        {"NamedDisconnectKindTwoResetsTheCard",
         Then(FirstConnectA(), {Disconnect(7, 1), Connect(kA, kExclusive, 8), Status(8)}),
         {kConnectAOk, {Op::Disconnect, kA, 0, 0, 0, 2}, kConnectAOk}, {30}},
        {"NamedDisconnectOtherKindsUnpowerTheCard",
         Then(FirstConnectA(), {Disconnect(7, 2)}),
         {kConnectAOk, {Op::Disconnect, kA, 0, 0, 0, 7}}, {30}},
        {"NullNameDisconnectsWithNothingHeldMakeNoCall",
         {},
         {{Op::Disconnect, "null", 0, 0, 0, 2}}, {30}},
    };
}

class ConnectCases : public FakePcscTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConnectCases, FollowTheScript) {
    const Case& c = GetParam();
    fp::Reset(c.script);
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
        const Action& a = c.actions[i];
        SCOPED_TRACE("action " + std::to_string(i));
        const std::u16string name = Wide(a.reader);
        // Sentinels of -5 show whether the binding wrote the outputs.
        std::int32_t slot = -5;
        std::int32_t atrLength = -5;
        // Sixteen spare bytes past kAtrCapacity catch a copy longer than the capacity.
        std::uint8_t atr[kAtrCapacity + 16] = {};
        switch (a.op) {
            case Op::Connect:
            case Op::PureConnect: {
                const std::int32_t result = a.op == Op::Connect ? PcscConnect(name.c_str(), &slot, atr, &atrLength)
                                                                : PcscPureConnect(name.c_str(), &slot, atr, &atrLength);
                EXPECT_EQ(result, a.result);
                EXPECT_EQ(slot, a.slot);
                // A failed connect must report an ATR length of 0.
                EXPECT_EQ(atrLength, a.result == 0 ? a.atrLength : 0);
                EXPECT_EQ(atr[kAtrCapacity], 0) << "written past 80 ATR bytes";
                break;
            }
            case Op::List: {
                char16_t names[kReaderSlots][kPcscNameUnits] = {};
                std::int32_t count = -5;
                EXPECT_EQ(PcscListReaders(names, &count), a.result);
                // A failed listing must report a count of 0.
                EXPECT_EQ(count, a.result == 0 ? a.slot : 0);
                break;
            }
            case Op::Disconnect:
                EXPECT_EQ(PcscDisconnect(static_cast<DisconnectKind>(a.kind), a.reader == "<none>" ? nullptr : name.c_str()), a.result);
                break;
        }
    }
    // Waits are compared in order over the whole case, so their number and their durations must
    // both match.
    EXPECT_EQ(Waits(), c.waits);
}

INSTANTIATE_TEST_SUITE_P(Pcsc, ConnectCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

using PcscTables = FakePcscTest;

// Twenty names are listed. The table keeps the first 16, cuts the 70-character name to 63 units,
// and leaves the guard row past the table untouched.
TEST_F(PcscTables, ListingKeepsSixteenNamesOfAtMost63Characters) {
    std::string many;
    const std::string longName(70, 'L');
    for (int i = 0; i < 20; ++i) many += (i > 0 ? "\n" : "") + (i == 3 ? longName : "Reader " + std::to_string(i));
    fp::Reset({Establish(), List(many)});
    char16_t names[kReaderSlots + 1][kPcscNameUnits] = {};
    for (char16_t& unit : names[kReaderSlots]) unit = u'#';  // guard entry past the table
    std::int32_t count = 0;
    ASSERT_EQ(PcscListReaders(names, &count), 0);
    EXPECT_EQ(count, kReaderSlots);
    EXPECT_EQ(std::u16string(names[0]), u"Reader 0");
    EXPECT_EQ(std::u16string(names[3]), Wide(std::string(63, 'L')));
    EXPECT_EQ(std::u16string(names[15]), u"Reader 15");
    for (char16_t unit : names[kReaderSlots]) EXPECT_EQ(unit, u'#');
}

// The library's UTF-8 name comes back as UTF-16, with é and € as single units, and that UTF-16
// name connects to the same reader.
TEST_F(PcscTables, NonAsciiReaderNamesCrossAsUtf8) {
    const std::string utf8Name = "Lecteur \xC3\xA9\xE2\x82\xAC 00 00";  // "Lecteur é€ 00 00"
    // The listing does not fill the agent's own table, so the connect lists again to find the slot.
    fp::Reset({Establish(), List(utf8Name), List(utf8Name), Connect(utf8Name, kExclusive, 7), Status(7)});
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    std::int32_t count = 0;
    ASSERT_EQ(PcscListReaders(names, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::u16string(names[0]), u"Lecteur \u00E9\u20AC 00 00");
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    EXPECT_EQ(PcscConnect(names[0], &slot, atr, &atrLength), 0);
}

// PcscLastFailure keeps the name and code of the latest failed library call. A later success
// leaves it, a later failure replaces it, and PcscResetForTests clears it.
TEST_F(PcscTables, LastFailureNamesTheLibraryCallAndItsCode) {
    // A connect recovered through a new context, a failed listing, then a transmit the card refuses.
    fp::Reset({Establish(), List(kBoth), Connect(kA, kExclusive, 0, kNoService), Release(), Establish(),
               Connect(kA, kExclusive, 7), Status(7), List("", kNoService), Release(), Establish(), List(kBoth),
               Transmit({0x00, 0xA4}, {}, fp::kAny, kRemovedCard)});
    EXPECT_EQ(PcscLastFailure().call, nullptr);
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    ASSERT_EQ(PcscConnect(Wide(kA).c_str(), &slot, atr, &atrLength), 0);
    // A success later does not clear it.
    EXPECT_STREQ(PcscLastFailure().call, "SCardConnect");
    EXPECT_EQ(PcscLastFailure().code, R(kNoService));
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    std::int32_t count = 0;
    ASSERT_EQ(PcscListReaders(names, &count), 0);
    // The listing failed once before its recovery succeeded, so the record names SCardListReaders.
    EXPECT_STREQ(PcscLastFailure().call, "SCardListReaders");
    const std::uint8_t command[] = {0x00, 0xA4};
    std::uint8_t response[16] = {};
    PcscDword length = sizeof response;
    EXPECT_EQ(PcscTransmit(7, PcscBound()->t1Pci, command, sizeof command, response, &length, kCardAnswerLimit),
              R(kRemovedCard));
    EXPECT_STREQ(PcscLastFailure().call, "SCardTransmit");
    EXPECT_EQ(PcscLastFailure().code, R(kRemovedCard));
    PcscResetForTests();
    EXPECT_EQ(PcscLastFailure().call, nullptr);
}

// With a library path that does not exist, binding fails and every operation returns -1. The
// listing also sets its count to 0, and PcscBound gives null.
TEST(PcscBinding, MissingLibraryFailsEveryOperationWithMinusOne) {
    setenv("NOBRIX_PCSC_LIBRARY", "/nonexistent/libpcsclite.so.1", 1);
    PcscResetForTests();
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    std::int32_t count = 7, slot = 7, atrLength = 7;
    std::uint8_t atr[kAtrCapacity] = {};
    EXPECT_EQ(PcscBind(), -1);
    EXPECT_EQ(PcscListReaders(names, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PcscConnect(u"Reader A 00 00", &slot, atr, &atrLength), -1);
    EXPECT_EQ(PcscPureConnect(u"Reader A 00 00", &slot, atr, &atrLength), -1);
    EXPECT_EQ(PcscDisconnect(DisconnectKind::kReset, nullptr), -1);
    EXPECT_EQ(PcscBound(), nullptr);
    unsetenv("NOBRIX_PCSC_LIBRARY");
    PcscResetForTests();
}

// A loadable library without the PC/SC entry points is refused like a missing one.
TEST(PcscBinding, LibraryWithoutTheEntryPointsIsRefused) {
    setenv("NOBRIX_PCSC_LIBRARY", "libc.so.6", 1);
    PcscResetForTests();
    EXPECT_EQ(PcscBind(), -1);
    EXPECT_EQ(PcscBound(), nullptr);
    unsetenv("NOBRIX_PCSC_LIBRARY");
    PcscResetForTests();
}

// The low 32 bits are read as a signed value: 0x80100069 is 2148532329 unsigned, and subtracting
// 2^32 gives -2146434967.
TEST(PcscBinding, CodesBecomeSigned32BitResults) {
    EXPECT_EQ(PcscResult(0x80100069l), -2146434967);
    EXPECT_EQ(PcscResult(0x8010000Bl), static_cast<std::int32_t>(0x8010000Bu));
    EXPECT_EQ(PcscResult(0), 0);
}

}  // namespace
}  // namespace nobrix::testing_fake
