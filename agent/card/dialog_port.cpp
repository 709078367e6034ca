#include "agent/card/dialog_port.h"

#include <mutex>
#include <utility>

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

}  // namespace

void BindDialogPort(DialogPort port) {
    const std::lock_guard<std::mutex> lock(PortMutex());
    BoundPort() = std::move(port);
}

std::int32_t RunReinsertConfirmation(const ReinsertRequest& request) {
    // A copy, so that the dialog runs without the lock and a rebinding meanwhile cannot destroy it.
    std::function<std::int32_t(const ReinsertRequest&)> confirm;
    {
        const std::lock_guard<std::mutex> lock(PortMutex());
        confirm = BoundPort().reinsertConfirmation;
    }
    if (!confirm) return kReinsertCancelled;
    return confirm(request);
}

}  // namespace nobrix
