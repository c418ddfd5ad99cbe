#pragma once
// For start-up measurements only: ends the application once the watched window has been
// painted for the first time, so that a whole fresh process can be timed from start to exit.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace app {

class QuitAfterFirstPaint final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !quitting_) {
            quitting_ = true;
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool quitting_ = false;
};

}  // namespace app
