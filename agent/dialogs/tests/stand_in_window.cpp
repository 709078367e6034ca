// A window standing in for the browser in the compositor tests: titled with its first argument and shown
// (full screen with a second argument "--full-screen") until the process is ended. Qt's platform comes
// from QT_QPA_PLATFORM.
#include <QApplication>
#include <QString>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QString::fromLocal8Bit(argc > 1 ? argv[1] : "browser"));
    window.resize(900, 700);
    if (argc > 2 && std::strcmp(argv[2], "--full-screen") == 0) {
        window.showFullScreen();
    } else {
        window.show();
    }
    return QApplication::exec();
}
