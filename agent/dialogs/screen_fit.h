// Keeps a dialog placed by the page's offsets on the screen's free area.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <algorithm>

namespace nobrix {

// Room kept above a dialog's client area for the window manager's title bar.
inline constexpr int kTitleBarAllowance = 32;

// `at` moved just far enough that a client area of `size`, with a title bar over it, lies inside
// `area` (the screen without its panels); where it cannot, its top left corner stays inside.
inline QPoint KeepOnScreen(QPoint at, QSize size, const QRect& area) {
    const int right = std::max(area.left(), area.left() + area.width() - size.width());
    const int bottom = std::max(area.top(), area.top() + area.height() - size.height() - kTitleBarAllowance);
    return {std::clamp(at.x(), area.left(), right), std::clamp(at.y(), area.top(), bottom)};
}

}  // namespace nobrix
