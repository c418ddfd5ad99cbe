// Linked into a build of the program for tests of the program as a whole: what the user would
// have seen of the window, one "key=value" line each, on standard output when the program's
// loop ends.
#include <QApplication>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

void describe(const QWidget& window) {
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

void install() {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("TForm1")) describe(*w);
    });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
