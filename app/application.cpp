#include "app/application.h"

#include <QApplication>

namespace app {

void setUpApplication(QApplication& application) {
    // Only the name: a display name would be appended to the window's caption on some
    // platforms.
    application.setApplicationName(QStringLiteral("Project1"));
    application.setApplicationVersion(QStringLiteral(ZORIX_VERSION));
}

}  // namespace app
