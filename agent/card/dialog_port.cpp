/*
 * Keeps one process-wide DialogPort behind a mutex, plus a page-gone flag that the run functions
 * consult. Each run copies the callback it needs under the lock and calls the copy without it; the
 * two dialog runners check PageGone before and after the call, so a page that left turns any
 * answer into a cancellation.
 */
#include "agent/card/dialog_port.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "agent/card/pcsc.h"
#include "agent/card/session_keys.h"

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

// Release and acquire order the flag between the thread that sees the page close and the one
// running the dialog.
std::atomic<bool> g_pageGone{false};

}  // namespace

void SetPageGone(bool gone) { g_pageGone.store(gone, std::memory_order_release); }

bool PageGone() { return g_pageGone.load(std::memory_order_acquire); }

bool PollFoundNoCard(std::int32_t pollResult) {
    return pollResult == kPcscNoSmartCard || pollResult == kPcscRemovedCard || pollResult == kPcscServiceStopped;
}

void BindDialogPort(DialogPort port) {
    const std::lock_guard<std::mutex> lock(PortMutex());
    BoundPort() = std::move(port);
}

std::int32_t RunReinsertConfirmation(const ReinsertRequest& request) {
    const auto confirm = Bound(&DialogPort::reinsertConfirmation);
    if (!confirm || PageGone()) return kReinsertCancelled;
    const std::int32_t result = confirm(request);
    // Nobody is left to receive what a confirmed card would sign.
    return PageGone() ? kReinsertCancelled : result;
}

void ShowWaitCursor(bool waiting) {
    const auto cursor = Bound(&DialogPort::waitCursor);
    if (cursor) cursor(waiting);
}

std::int32_t RunEntryDialog(const EntryRequest& request, EntryOutput& output) {
    WipeString(output.clear);
    WipeString(output.enciphered);
    // Both outputs are already wiped here, so an early failure returns them empty.
    if (request.digestText.size() != 64 || !RsaHexTextLengthOk(request.encryptedKeyText.size())) {
        return kCodeDialogKeyTextLength;
    }
    if (request.description == nullptr) return kCodeDialogDescriptionMissing;
    const auto dialog = Bound(&DialogPort::entryDialog);
    if (!dialog || PageGone()) return kCodeCancelled;
    std::int32_t result = dialog(request, output);
    if (PageGone()) result = kCodeCancelled;
    // A failed or cancelled dialog leaves no entry text behind, even text it filled before
    // failing.
    if (result != 0) {
        WipeString(output.clear);
        WipeString(output.enciphered);
    }
    return result;
}

}  // namespace nobrix
