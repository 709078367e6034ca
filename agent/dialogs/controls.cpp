#include "agent/dialogs/controls.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFontMetrics>
#include <QTimer>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QGuiApplication>
#include <qdrawutil.h>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cmath>

#include "agent/crypto/wipe.h"
#include "agent/dialogs/description.h"
#include "agent/dialogs/gui_host.h"

namespace nobrix {
namespace {

CaptionRevealer g_revealer = nullptr;

const QColor kDisabledFace(221, 221, 221);

// How long a new dialog waits for the keyboard before it asks for attention instead.
constexpr int kAttentionDelay = 500;  // ms

// Reveals a protected caption held in a QString into caption (zero-terminated); 0 units on failure.
std::int32_t Reveal(const QString& protectedText, std::int32_t keyOffset, char16_t* caption, std::int32_t capacity) {
    caption[0] = u'\0';
    if (g_revealer == nullptr || protectedText.isEmpty()) return 0;
    const std::u16string cipher(reinterpret_cast<const char16_t*>(protectedText.utf16()),
                                static_cast<std::size_t>(protectedText.size()));
    if (g_revealer(keyOffset, cipher.c_str(), caption, capacity) != 0) {
        SecureWipe(caption, static_cast<std::size_t>(capacity) * sizeof(char16_t));
        return 0;
    }
    caption[capacity - 1] = u'\0';
    return static_cast<std::int32_t>(std::char_traits<char16_t>::length(caption));
}

// A QString over the caller's buffer: no copy of a clear caption is made for drawing it.
QString RawText(const char16_t* text, std::int32_t length) {
    return QString::fromRawData(reinterpret_cast<const QChar*>(text), length);
}

// Draws one line centred in rect, elided at the end when it does not fit; an elided copy is wiped.
void DrawCentredLine(QPainter& painter, const QRect& rect, const QString& text) {
    const QFontMetrics metrics(painter.font());
    if (metrics.horizontalAdvance(text) <= rect.width()) {
        painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
        return;
    }
    QString elided = metrics.elidedText(text, Qt::ElideRight, rect.width());
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, elided);
    SecureWipe(elided.data(), static_cast<std::size_t>(elided.size()) * sizeof(QChar));
}

}  // namespace

void SetCaptionRevealer(CaptionRevealer revealer) { g_revealer = revealer; }
CaptionRevealer CurrentCaptionRevealer() { return g_revealer; }

// ---- CButtonEx ----------------------------------------------------------------------------------

CButtonEx::CButtonEx(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);  // the paint covers everything: no background erase
}

void CButtonEx::setFaceColour(const QColor& colour) {
    face_ = colour;
    update();
}

void CButtonEx::setTextColour(const QColor& colour) {
    textColour_ = colour;
    update();
}

std::int32_t CButtonEx::CaptionForPaint(char16_t* caption, std::int32_t capacity) const {
    const QString t = text();
    const std::int32_t n = std::min<std::int32_t>(static_cast<std::int32_t>(t.size()), capacity - 1);
    std::copy_n(reinterpret_cast<const char16_t*>(t.utf16()), n, caption);
    caption[n] = u'\0';
    return n;
}

void CButtonEx::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRect r = rect();
    painter.fillRect(r, palette().color(QPalette::Button));
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = r;
        focus.backgroundColor = palette().color(QPalette::Button);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
    r.adjust(2, 2, -2, -2);
    qDrawWinButton(&painter, r, palette(), isDown());
    r.adjust(1, 1, -1, -1);
    painter.fillRect(r, isEnabled() ? face_ : kDisabledFace);

    char16_t caption[kRevealCapacity] = {};
    const std::int32_t length = CaptionForPaint(caption, kRevealCapacity);
    if (length > 0) {
        QRect textRect = r;
        if (isDown()) textRect.adjust(0, 0, 2, 2);
        painter.setFont(CaptionFont());
        painter.setPen(textColour_);
        painter.setBackgroundMode(Qt::TransparentMode);
        DrawCentredLine(painter, textRect, RawText(caption, length));
    }
    painter.end();
    SecureWipe(caption, sizeof caption);
}

// ---- CxShadeButton ------------------------------------------------------------------------------

CxShadeButton::CxShadeButton(QWidget* parent) : CButtonEx({}, parent) {
    setFaceColour(QColor(185, 244, 185));
    setTextColour(QColor(96, 96, 96));
    captionFont_ = font();
}

void CxShadeButton::setCaption(const QString& caption, bool isProtected, std::int32_t keyOffset) {
    protected_ = isProtected;
    keyOffset_ = keyOffset;
    setText(caption);
    setAccessibleName(caption);
    update();
}

void CxShadeButton::setCaptionKeyOffset(std::int32_t keyOffset) {
    keyOffset_ = keyOffset;
    update();
}

void CxShadeButton::setCaptionFont(const QString& face, int height, int weight, bool italic, bool underline) {
    QFont f(face);
    f.setPixelSize(height);
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    f.setItalic(italic);
    f.setUnderline(underline);
    captionFont_ = f;
    update();
}

std::int32_t CxShadeButton::CaptionForPaint(char16_t* caption, std::int32_t capacity) const {
    if (!protected_) return CButtonEx::CaptionForPaint(caption, capacity);
    return Reveal(text(), keyOffset_, caption, capacity);
}

// ---- CSecureStatic ------------------------------------------------------------------------------

CSecureStatic::CSecureStatic(QWidget* parent)
    : QWidget(parent),
      textColour_(palette().color(QPalette::ButtonText)),
      background_(palette().color(QPalette::Button)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setToolTip(TooltipText());
}

const QString& CSecureStatic::TooltipText() {
    static const QString text = QStringLiteral("请将鼠标移至此字段或使用鼠标右键点击欲输入之字段, 以显示动态键盘");
    return text;
}

void CSecureStatic::setDisplayMode(int mode) {
    mode_ = mode;
    update();
}

void CSecureStatic::setKeyOffset(std::int32_t keyOffset, bool inUse) {
    keyOffset_ = keyOffset;
    keyOffsetInUse_ = inUse;
    update();
}

void CSecureStatic::setCellCount(int cells) {
    cellCount_ = cells;
    update();
}

void CSecureStatic::setText(const QString& text) {
    text_ = text;
    setAccessibleName(text);
    update();
}

void CSecureStatic::setTextColour(const QColor& colour) {
    textColour_ = colour;
    update();
}

void CSecureStatic::setWhiteBackground() {
    background_ = Qt::white;
    repaint();
}

QRect CSecureStatic::CellRect(const QRect& client, int mode, int cellCount, int k) {
    const int cells = std::clamp(cellCount, 16, 22);
    const int w = mode == kModeWide ? client.width() / 31 : client.width() / (cells + 1);
    const int rowLength = mode == kModeWide ? 32 : 22;
    if (k < rowLength) {
        const int left = client.left() + k * w + 1;
        const int right = client.left() + (k + 1) * w + 4;
        return QRect(QPoint(left, client.top() + 3), QPoint(right - 1, client.top() + client.height() - 2 - 1));
    }
    const int left = client.left() + (k - rowLength) * w + 1;
    const int right = client.left() + (k - rowLength + 1) * w + 2;
    return QRect(QPoint(left, client.top() + 14), QPoint(right - 1, client.top() + client.height() - 2 - 1));
}

void CSecureStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    if (text_.isEmpty()) return;

    char16_t shown[kRevealCapacity] = {};
    std::int32_t length = 0;
    if (mode_ == kModeProtected) {
        length = Reveal(text_, keyOffsetInUse_ ? keyOffset_ : 0, shown, kRevealCapacity);
    } else if (mode_ == kModePlain || mode_ == kModeWide) {
        length = std::min<std::int32_t>(static_cast<std::int32_t>(text_.size()), kRevealCapacity - 1);
        std::copy_n(reinterpret_cast<const char16_t*>(text_.utf16()), length, shown);
    }
    painter.setPen(textColour_);
    painter.setBackground(background_);
    painter.setBackgroundMode(Qt::OpaqueMode);
    QFont cellFont = font();
    if (mode_ == kModeProtected) {
        cellFont = QFont(QStringLiteral("Verdana"));
        cellFont.setPixelSize(13);
        cellFont.setWeight(QFont::Normal);
        cellFont.setStyleStrategy(QFont::PreferAntialias);
    }
    painter.setFont(cellFont);
    for (std::int32_t k = 0; k < length; ++k) {
        // Only the low 8 bits: the field shows ASCII digits and asterisks.
        char16_t one = static_cast<char16_t>(shown[k] & 0xFF);
        painter.drawText(CellRect(rect(), mode_, cellCount_, k), Qt::AlignHCenter | Qt::AlignTop,
                         RawText(&one, 1));
        one = 0;
        SecureWipe(&one, sizeof one);
    }
    painter.end();
    SecureWipe(shown, sizeof shown);
}

// ---- CXColorStatic ------------------------------------------------------------------------------

CXColorStatic::CXColorStatic(const QString& text, QWidget* parent)
    : QLabel(text, parent),
      textColour_(palette().color(QPalette::ButtonText)),
      background_(palette().color(QPalette::Button)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CXColorStatic::setBackgroundColour(const QColor& colour) {
    background_ = colour;
    repaint();
}

void CXColorStatic::setTextColour(const QColor& colour) {
    textColour_ = colour;
    update();
}

void CXColorStatic::setBold(bool bold) {
    bold_ = bold;
    QFont f = font();
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    setFont(f);
    update();
}

void CXColorStatic::setPointSize(int points) {
    QFont f(QStringLiteral("Verdana"));
    f.setPixelSize(static_cast<int>(std::lround(points * logicalDpiY() / 72.0)));
    f.setWeight(bold_ ? QFont::Bold : QFont::Normal);
    setFont(f);
    update();
}

void CXColorStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    painter.setPen(textColour_);
    painter.setBackground(background_);
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setFont(font());
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    int flags = horizontal & (Qt::AlignHCenter | Qt::AlignRight) ? static_cast<int>(horizontal) : Qt::AlignLeft;
    // A vertically centred label is one line in the middle, or its lines as a block in the middle when
    // the text breaks them (a page's ";;"); any other wraps its words from the top.
    const bool breaks = text().contains(QLatin1Char('\n'));
    if (alignment() & Qt::AlignVCenter) {
        flags |= Qt::AlignVCenter | (breaks ? 0 : Qt::TextSingleLine);
    } else {
        flags |= Qt::AlignTop | Qt::TextWordWrap;
    }
    painter.drawText(rect(), flags, text());
}

// ---- CColorEdit, CProgressBar -------------------------------------------------------------------

CColorEdit::CColorEdit(QWidget* parent) : QLineEdit(parent) {
    QPalette p = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, Qt::white);
        p.setColor(group, QPalette::Text, Qt::black);
    }
    setPalette(p);
}

CProgressBar::CProgressBar(QWidget* parent) : QProgressBar(parent) { setTextVisible(false); }

void CProgressBar::setPosition(int value) {
    setVisible(true);
    setValue(value);
}

void CProgressBar::setBarColour(const QColor& colour) {
    QPalette p = palette();
    p.setColor(QPalette::Highlight, colour);
    setPalette(p);
}

namespace {

Display* X11Display() {
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->display() : nullptr;
}

// The ICCCM urgency hint, which X11 window managers (and Wayland compositors for XWayland windows) show
// as a window asking for attention; Qt's own request sets only the EWMH state, which not all read.
void SetX11Urgency(QWidget* window, bool urgent) {
    Display* display = X11Display();
    if (display == nullptr) return;
    const auto id = static_cast<Window>(window->window()->winId());
    XWMHints* hints = XGetWMHints(display, id);
    if (hints == nullptr) hints = XAllocWMHints();
    if (hints == nullptr) return;
    hints->flags = urgent ? (hints->flags | XUrgencyHint) : (hints->flags & ~XUrgencyHint);
    XSetWMHints(display, id, hints);
    XFree(hints);
    XFlush(display);
}

// Whether the window is the one the customer works in. On X11 the window manager's word
// (_NET_ACTIVE_WINDOW) counts, not Qt's: a Wayland compositor gives an XWayland window the X input focus
// while the keyboard stays with another window.
bool HoldsTheKeyboard(QWidget* window) {
    Display* display = X11Display();
    if (display == nullptr) return window->isActiveWindow();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display, DefaultRootWindow(display),
                                       XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                                       &type, &format, &count, &after, &data);
    const bool known = got == Success && data != nullptr && format == 32 && count == 1;
    const Window active = known ? static_cast<Window>(*reinterpret_cast<const unsigned long*>(data)) : None;
    if (data != nullptr) XFree(data);
    if (!known) return window->isActiveWindow();
    return active == static_cast<Window>(window->window()->winId());
}

// A desktop notification naming the window that waits, for desktops that neither hand a new window the
// keyboard nor show a window's own request for attention (a full-screen window on a Wayland compositor).
// Only on the session's own bus: none where the GUI found none (platform/session_bus.h).
class WaitingNotice : public QObject {
public:
    explicit WaitingNotice(QWidget* window) : QObject(window) {
        if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").startsWith(QStringLiteral("disabled:"))) return;
        QDBusMessage notify = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                             QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kAgentDesktopFile));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(2));
        notify << QStringLiteral("恆岳銀行晶片金融卡安控元件") << uint(0) << QString::fromLatin1(kAgentIcon)
               << window->windowTitle() << QStringLiteral("交易視窗正在等候您的操作，請切換到這個視窗。")
               << QStringList() << hints << int(0);
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(notify, 5000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
            const QDBusPendingReply<uint> reply = *watcher;
            if (reply.isValid()) id_ = reply.value();
            watcher->deleteLater();
        });
    }
    ~WaitingNotice() override {
        if (id_ == 0) return;
        QDBusMessage close = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                            QStringLiteral("CloseNotification"));
        close << id_;
        QDBusConnection::sessionBus().send(close);
    }

private:
    static inline const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
    uint id_ = 0;
};

// The window's request for attention, until the customer turned to it (or it closed): the window
// manager's urgency, and the desktop notification.
class AttentionRequest : public QObject {
public:
    explicit AttentionRequest(QWidget* window) : QObject(window), window_(window), notice_(new WaitingNotice(window)) {
        QApplication::alert(window, 0);
        SetX11Urgency(window, true);
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && (event->type() == QEvent::WindowActivate || event->type() == QEvent::Hide)) {
            SetX11Urgency(window_, false);
            window_->removeEventFilter(this);
            delete notice_;
            notice_ = nullptr;
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* window_;
    WaitingNotice* notice_;
};

}  // namespace

void MakeFindable(QWidget* dialog, std::u16string_view step) {
    const std::u16string_view bank = kBankCaption;
    dialog->setWindowTitle(QString::fromUtf16(bank.data(), static_cast<qsizetype>(bank.size())) +
                           QStringLiteral(" - ") + QString::fromUtf16(step.data(), static_cast<qsizetype>(step.size())));
    // A plain window, not a dialog: a parentless Qt dialog is made transient for a hidden window of the
    // program on X11, and taskbars leave transient windows out.
    dialog->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint);
}

void BringToFront(QWidget* dialog) {
    if (dialog == nullptr) return;
    dialog->raise();
    dialog->activateWindow();
    // Where the desktop does not hand over the keyboard, the window asks for attention until the customer
    // turns to it.
    QTimer::singleShot(kAttentionDelay, dialog, [dialog] {
        if (!HoldsTheKeyboard(dialog)) new AttentionRequest(dialog);
    });
    // Under X11 a window manager may keep the focus with the program in front when a program in the
    // background asks for it. The request a task bar sends on the customer's click is honoured: the
    // dialog sends that one as well, as the Alt key press does on other systems.
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(dialog->window()->winId());
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager or task bar
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace nobrix
