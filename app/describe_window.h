#pragma once
// For tests of the program as a whole only: what the user would see of the window, one
// "key=value" line each, written on standard output once the program's loop has ended.
#include <QApplication>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace app {

inline void describeWindow(const QWidget& window) {
    auto line = [](const char* key, const QString& value) {
        std::printf("%s=%s\n", key, value.toUtf8().constData());
    };
    const QRect g = window.geometry();
    line("title", window.windowHandle() ? window.windowHandle()->title() : QString());
    line("geometry",
         QStringLiteral("%1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    line("style", window.style()->name());
    line("direction",
         window.layoutDirection() == Qt::RightToLeft ? "right-to-left" : "left-to-right");
    line("platform", QGuiApplication::platformName());
    line("font", window.font().toString());
    line("arguments", QCoreApplication::arguments().join(u' '));
    std::fflush(stdout);
}

}  // namespace app
