#pragma once
// What the program sets on its application object before the window exists.
class QApplication;

namespace app {

void setUpApplication(QApplication& application);

}  // namespace app
