// The bank server peer from the command line, for the demo page and for people trying the agent:
// each subcommand prints its results one per line as NAME=VALUE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/bank_peer/bank_peer.h"

namespace {

using namespace nobrix::testing;

// Exit code 2 marks bad usage, kept apart from 1 for a run that failed.
int Usage() {
    std::fputs("usage: nobrix-bank-peer rn1 BANKDIR [BYTES]\n"
               "       nobrix-bank-peer check-rn2 BANKDIR RN1HEX ENCRYPTRN2 ENCRYPTHASHRN2\n"
               "       nobrix-bank-peer wrap BANKDIR KEYHEX\n"
               "       nobrix-bank-peer encipher|decipher KEYHEX DATAHEX\n"
               "       nobrix-bank-peer keypad LAYOUT PIN\n"
               "       nobrix-bank-peer mask CIPHERHEX WRAPPEDHEX\n"
               "       nobrix-bank-peer verify-tac CARDKEYHEX RECORDHEX SNUM TACHEX\n",
               stderr);
    return 2;
}

// Load's error goes to standard error here, so each subcommand only has to return 1 on null.
std::unique_ptr<BankPeer> LoadPeer(const char* dir) {
    std::string error;
    auto peer = BankPeer::Load(dir, &error);
    if (!peer) std::fprintf(stderr, "%s\n", error.c_str());
    return peer;
}

Bytes HexArgument(const char* text, bool* ok) { return FromHex(text, ok); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    // strtol gives 0 for text that is not a number, which fails the range check and shows usage.
    // The lower bound 8 matches CheckRn2, which needs at least 8 bytes of RN1.
    if (command == "rn1" && (argc == 3 || argc == 4)) {
        auto peer = LoadPeer(argv[2]);
        if (!peer) return 1;
        const long bytes = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 16;
        if (bytes < 8 || bytes > 240) return Usage();
        const Rn1Message message = peer->MakeRn1(static_cast<std::size_t>(bytes));
        std::printf("RN1=%s\nA4=%s\nA6=%s\n", HexUpper(message.rn1).c_str(), message.encryptedHex.c_str(),
                    message.signatureHex.c_str());
        return 0;
    }
    if (command == "check-rn2" && argc == 6) {
        auto peer = LoadPeer(argv[2]);
        bool ok = false;
        // The peer and RN1 are both checked before use. A bad RN1 hex exits 1 with nothing
        // printed.
        const Bytes rn1 = HexArgument(argv[3], &ok);
        if (!peer || !ok) return 1;
        const Rn2Check check = peer->CheckRn2(rn1, argv[4], argv[5]);
        if (!check.error.empty()) {
            std::fprintf(stderr, "%s\n", check.error.c_str());
            return 1;
        }
        std::printf("RN2=%s\nSessionKeyHash=%s\n", HexUpper(check.rn2).c_str(), check.sessionKeyHashHex.c_str());
        return 0;
    }
    if (command == "wrap" && argc == 4) {
        auto peer = LoadPeer(argv[2]);
        bool ok = false;
        const Bytes key = HexArgument(argv[3], &ok);
        if (!peer || !ok) return 1;
        const WrappedKey wrapped = peer->WrapSessionKey(key);
        std::printf("HASH=%s\nWRAPPED=%s\n", wrapped.hashHex.c_str(), wrapped.wrappedHex.c_str());
        return 0;
    }
    // No bank folder is needed. ok starts true because SessionEncipher reports no failure, so only
    // a decipher can fail here. A key of any size other than 8, 16 or 24 bytes shows usage instead
    // of giving empty output.
    if ((command == "encipher" || command == "decipher") && argc == 4) {
        bool keyOk = false;
        bool dataOk = false;
        const Bytes key = HexArgument(argv[2], &keyOk);
        const Bytes data = HexArgument(argv[3], &dataOk);
        if (!keyOk || !dataOk || (key.size() != 8 && key.size() != 16 && key.size() != 24)) return Usage();
        bool ok = true;
        const Bytes out = command == "encipher" ? SessionEncipher(key, data) : SessionDecipher(key, data, &ok);
        if (!ok) {
            std::fputs("the data does not decipher\n", stderr);
            return 1;
        }
        std::printf("DATA=%s\n", HexUpper(out).c_str());
        return 0;
    }
    // Keypad and mask are pure text transforms that need no keys.
    if (command == "keypad" && argc == 4) {
        std::printf("POSITIONS=%s\n", KeypadPositions(argv[2], argv[3]).c_str());
        return 0;
    }
    if (command == "mask" && argc == 4) {
        std::printf("MASK=%s\n", MaskCipherText(argv[2], argv[3]).c_str());
        return 0;
    }
    if (command == "verify-tac" && argc == 6) {
        bool keyOk = false;
        bool recordOk = false;
        const Bytes key = HexArgument(argv[2], &keyOk);
        const Bytes record = HexArgument(argv[3], &recordOk);
        // Only 16-byte keys are accepted, the two-key TAC key. SNUM and TAC go on as text, and BAD
        // exits 1 so that scripts can test the result.
        if (!keyOk || !recordOk || key.size() != 16) return Usage();
        const bool good = VerifyTac(key, record, argv[4], argv[5]);
        std::printf("TAC=%s\n", good ? "GOOD" : "BAD");
        return good ? 0 : 1;
    }
    // An unknown command or a wrong argument count for a known one falls through to usage.
    return Usage();
}
