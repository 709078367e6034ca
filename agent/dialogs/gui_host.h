// The agent's GUI host: the Qt application is made on the request thread when the first dialog is
// needed, and only when a display can be opened; without one, dialogs fail cleanly.
#pragma once

#include <QString>

#include <functional>
#include <string_view>

#include "agent/dialogs/description.h"

namespace nobrix {

// A copy of a UTF-16 text as a QString.
QString ToQString(std::u16string_view text);

// True when Qt can open its platform here: an offscreen-like platform was asked for, or the X display
// (or Wayland socket) named by the environment answers. Never aborts.
bool CanOpenDisplay();

// The platform the QApplication is made on (QApplication's "-platform"), chosen by the agent through a
// probe child before the first dialog. Without it the application is made on what the environment
// names, once CanOpenDisplay() agrees.
void UseGuiPlatform(const char* platform);

// Makes sure a QApplication exists (creating it on this thread the first time); false when there is
// no display to open, in which case the caller ends its dialog as cancelled. The application it makes ends
// every open dialog as cancelled within a fraction of a second once the page has gone (PageGone).
bool EnsureGuiApplication();

// Declared before a dialog (so that it ends after it): what the dialog left behind is given back when
// it ends, so that every later dialog costs no lasting memory. Widgets it deferred deleting are
// deleted, the pixmaps the style cached for it (keyed by its own palettes, never met again) dropped,
// and the heap's free memory returned to the system.
class DialogMemoryRelease {
public:
    DialogMemoryRelease() = default;
    DialogMemoryRelease(const DialogMemoryRelease&) = delete;
    DialogMemoryRelease& operator=(const DialogMemoryRelease&) = delete;
    ~DialogMemoryRelease();
};

// The desktop entry the agent's windows belong to: Wayland's application id, X11's window class, the
// icon and the name taskbars show.
inline constexpr char kAgentDesktopFile[] = "kelv-nobrix-agent";
inline constexpr char kAgentIcon[] = "kelv-nobrix";

// The wait cursor over the whole application while the card works (DialogPort::waitCursor); nothing
// when no GUI exists yet, so a command without dialogs never makes one.
void SetWaitCursor(bool waiting);

// Shows a modal message box with one "確定" button; it closes itself after 15 seconds, and is not shown (or
// closes at once) when the page that asked for the command has gone. A test may take the messages instead.
void ShowMessageBox(std::u16string_view text, std::u16string_view caption);
using MessageBoxHook = std::function<void(const QString& text, const QString& caption)>;
void SetMessageBoxHook(MessageBoxHook hook);

// The description reader's message sink, through ShowMessageBox.
ShowMessage DialogMessages();

}  // namespace nobrix
