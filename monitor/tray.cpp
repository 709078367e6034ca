/*
 * Draws the monitor's chip-card icon and builds the two views of the agent's state: a
 * notification-area icon with a context menu, and, where no notification area exists, a
 * StatusWindow whose buttons trigger the same menu actions. Every menu action forwards to the
 * MonitorController, passing this tray where the controller needs to update it. The controller
 * calls ShowIcon to update the icon, tooltip and window together. The watch timer does nothing
 * until StartWatching runs; each tick calls the controller's Watch.
 */
#include "monitor/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace nobrix::monitor {
namespace {

// Passes the length explicitly, because a string_view need not end in a NUL.
QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QPixmap CardPicture(int size, bool agentRunning) {
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shapes are drawn on a 32-unit grid and scaled to the pixmap size; at size 16 the unit is
    // 0.5, so the card at (2,6) with size 28x20 fills pixels 1..15 by 3..13.
    const qreal unit = size / 32.0;
    painter.scale(unit, unit);

    const QColor body = agentRunning ? QColor(0x1e, 0x8c, 0x4a) : QColor(0x8a, 0x8a, 0x8a);
    painter.setPen(QPen(body.darker(150), 1.2));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(2, 6, 28, 20), 3, 3);

    // The contact chip.
    painter.setPen(QPen(QColor(0x7a, 0x5c, 0x10), 0.8));
    painter.setBrush(QColor(0xe8, 0xc2, 0x4a));
    painter.drawRoundedRect(QRectF(6, 11, 8, 7), 1.5, 1.5);
    painter.drawLine(QPointF(10, 11), QPointF(10, 18));
    painter.drawLine(QPointF(6, 14.5), QPointF(14, 14.5));

    if (!agentRunning) {
        painter.setPen(QPen(QColor(0xc8, 0x1e, 0x1e), 3.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(18, 14), QPointF(28, 24));
        painter.drawLine(QPointF(28, 14), QPointF(18, 24));
    } else {
        painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(18, 19);
        tick.lineTo(21, 22);
        tick.lineTo(27, 15);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
    }
    return picture;
}

}  // namespace

QIcon AgentIcon(bool agentRunning) {
    QIcon icon;
    // The icon holds several sizes so that Qt can pick the one closest to what the tray or window
    // asks for.
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(CardPicture(size, agentRunning));
    return icon;
}

StatusWindow::StatusWindow() {
    setWindowTitle(FromUtf8(kTitleRunning));
    setWindowIcon(AgentIcon(true));
    setObjectName("monitor-status");
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(&picture_);
    state_.setObjectName("state");
    QFont large = state_.font();
    large.setPointSizeF(large.pointSizeF() * 1.3);
    large.setBold(true);
    state_.setFont(large);
    top->addWidget(&state_, 1);
    layout->addLayout(top);
    auto* hint = new QLabel(FromUtf8(kNoTrayHint));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    // Object names are how MonitorTray finds these buttons with findChild, so they must match the
    // names it looks up. The buttons and labels take the window as parent when their layouts are
    // attached to it.
    auto add = [&](std::string_view text, const char* name) {
        auto* button = new QPushButton(FromUtf8(text));
        button->setObjectName(name);
        buttons->addWidget(button);
        return button;
    };
    add(kMenuRestart, "restart");
    add(kMenuStop, "stop");
    add(kMenuSelfTest, "self-test");
    add(kMenuAbout, "about");
    add(kButtonClose, "close");
}

void StatusWindow::ShowState(bool agentRunning, std::string_view tip) {
    picture_.setPixmap(AgentIcon(agentRunning).pixmap(48, 48));
    state_.setText(FromUtf8(agentRunning ? kStateRunning : kStateStopped));
    setWindowTitle(FromUtf8(tip));
    setWindowIcon(AgentIcon(agentRunning));
}

MonitorTray::MonitorTray(MonitorController& controller, bool withWindow) : controller_(controller) {
    // The order of addAction sets the menu order the tests index into: about, restart, stop,
    // self-test, exit.
    QAction* about = menu_.addAction(FromUtf8(kMenuAbout));
    QAction* restart = menu_.addAction(FromUtf8(kMenuRestart));
    QAction* stop = menu_.addAction(FromUtf8(kMenuStop));
    QAction* selfTest = menu_.addAction(FromUtf8(kMenuSelfTest));
    QAction* exit = menu_.addAction(FromUtf8(kMenuExit));
    selfTest->setObjectName("self-test");
    about->setObjectName("about");
    restart->setObjectName("restart");
    stop->setObjectName("stop");
    exit->setObjectName("exit");
    QObject::connect(about, &QAction::triggered, [this] { controller_.About(); });
    QObject::connect(restart, &QAction::triggered, [this] { controller_.Restart(*this); });
    QObject::connect(stop, &QAction::triggered, [this] { controller_.Stop(*this); });
    QObject::connect(selfTest, &QAction::triggered, [this] { controller_.SelfTest(); });
    // The icon is hidden before the event loop is asked to quit.
    QObject::connect(exit, &QAction::triggered, [this] {
        RemoveIcon();
        QCoreApplication::quit();
    });
    icon_.setContextMenu(&menu_);
    QObject::connect(&watch_, &QTimer::timeout, [this] { controller_.Watch(*this); });

    if (withWindow) {
        window_ = std::make_unique<StatusWindow>();
        const std::pair<const char*, QAction*> commands[] = {
            {"restart", restart}, {"stop", stop}, {"self-test", selfTest}, {"about", about}};
        // Each button triggers its menu action instead of calling the controller itself, so a
        // button and its menu entry run the same code.
        for (const auto& [name, action] : commands) {
            auto* button = window_->findChild<QPushButton*>(name);
            QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
        }
        QObject::connect(window_->findChild<QPushButton*>("close"), &QPushButton::clicked, window_.get(),
                         &QWidget::hide);
    }
}

void MonitorTray::ShowIcon(bool agentRunning, std::string_view tip) {
    icon_.setIcon(AgentIcon(agentRunning));
    icon_.setToolTip(FromUtf8(tip));
    icon_.show();
    if (window_ != nullptr) {
        window_->ShowState(agentRunning, tip);
        // Shown once at start, and again whenever the agent is found stopped after it ran, so the
        // customer learns of it and can restart it.
        if (!shownOnce_ || (shownRunning_ && !agentRunning)) {
            window_->show();
            window_->raise();
            shownOnce_ = true;
        }
    }
    shownRunning_ = agentRunning;
}

void MonitorTray::RemoveIcon() { icon_.hide(); }

void MonitorTray::Notify(std::string_view caption, std::string_view text) {
    // When the window stands in, this method shows nothing. Otherwise the balloon shows the
    // stopped picture for 15000 ms.
    if (window_ == nullptr) icon_.showMessage(FromUtf8(caption), FromUtf8(text), AgentIcon(false), 15000);
}

// QTimer::start restarts a running timer, so calling this again only changes the interval.
void MonitorTray::StartWatching(int intervalMs) { watch_.start(intervalMs); }

}  // namespace nobrix::monitor
