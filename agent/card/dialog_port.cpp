#include "agent/card/dialog_port.h"

#include <mutex>
#include <utility>

#include "agent/card/pcsc.h"

namespace nobrix {
namespace {

std::mutex& PortMutex() {
    static std::mutex mutex;
    return mutex;
}

DialogPort& BoundPort() {
    static DialogPort port;
    return port;
}

// A copy of one callback, so that it runs without the lock and a rebinding meanwhile cannot destroy it.
template <class F>
F Bound(F DialogPort::*member) {
    const std::lock_guard<std::mutex> lock(PortMutex());
    return BoundPort().*member;
}

}  // namespace

bool PollFoundNoCard(std::int32_t pollResult) {
    return pollResult == kPcscNoSmartCard || pollResult == kPcscRemovedCard || pollResult == kPcscServiceStopped;
}

void BindDialogPort(DialogPort port) {
    const std::lock_guard<std::mutex> lock(PortMutex());
    BoundPort() = std::move(port);
}

std::int32_t RunReinsertConfirmation(const ReinsertRequest& request) {
    const auto confirm = Bound(&DialogPort::reinsertConfirmation);
    if (!confirm) return kReinsertCancelled;
    return confirm(request);
}

void ShowWaitCursor(bool waiting) {
    const auto cursor = Bound(&DialogPort::waitCursor);
    if (cursor) cursor(waiting);
}

std::int32_t RunEntryDialog(const EntryRequest& request, EntryOutput& output) {
    WipeString(output.clear);
    WipeString(output.enciphered);
    const std::size_t keyLength = request.encryptedKeyText.size();
    if (request.digestText.size() != 64 || (keyLength != 512 && keyLength != 510)) return kCodeDialogKeyTextLength;
    if (request.description == nullptr) return kCodeDialogDescriptionMissing;
    const auto dialog = Bound(&DialogPort::entryDialog);
    if (!dialog) return kCodeCancelled;
    const std::int32_t result = dialog(request, output);
    if (result != 0) {
        WipeString(output.clear);
        WipeString(output.enciphered);
    }
    return result;
}

}  // namespace nobrix
