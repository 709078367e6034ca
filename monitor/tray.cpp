#include "monitor/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace nobrix::monitor {
namespace {

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QPixmap CardPicture(int size, bool agentRunning) {
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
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
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(CardPicture(size, agentRunning));
    return icon;
}

MonitorTray::MonitorTray(MonitorController& controller) : controller_(controller) {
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
    QObject::connect(exit, &QAction::triggered, [this] {
        RemoveIcon();
        QCoreApplication::quit();
    });
    icon_.setContextMenu(&menu_);
}

void MonitorTray::ShowIcon(bool agentRunning, std::string_view tip) {
    icon_.setIcon(AgentIcon(agentRunning));
    icon_.setToolTip(FromUtf8(tip));
    icon_.show();
}

void MonitorTray::RemoveIcon() { icon_.hide(); }

}  // namespace nobrix::monitor
