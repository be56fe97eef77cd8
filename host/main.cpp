// The program the user starts: the application, the main window and the app library's
// entry routine. Everything Windows-specific lives in plain Win32 functions (win/).

#include <QApplication>
#include <QEvent>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/entry.h"
#include "host_platform.h"
#include "ui/reader/web_engine.h"

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>

#include "win/win_platform.h"
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

#ifdef Q_OS_WIN
// Re-applies the title-bar theme and tells the app when the system's colours change.
class ColourChangeFilter : public QAbstractNativeEventFilter {
public:
    explicit ColourChangeFilter(void* window) : window_(window) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type == "windows_generic_MSG" && quorvel::host::win::isColourChangeMessage(message)) {
            quorvel::host::win::applyTitleBarTheme(window_);
            quorvel::app::systemThemeChanged();
        }
        return false;
    }

private:
    void* window_;
};
#endif

// Runs `then` on the event-loop turn after the window was first painted.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> then)
        : window_(window), then_(std::move(then)) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Paint && then_) {
            window_->removeEventFilter(this);
            QTimer::singleShot(0, this, std::exchange(then_, nullptr));
        }
        return false;
    }

private:
    QWidget* window_;
    std::function<void()> then_;
};

}  // namespace

int main(int argc, char* argv[]) {
#ifdef Q_OS_WIN
    quorvel::host::win::setUpConsole();
    const quorvel::host::win::ComApartment com;
#endif
    // The reader's pages come from a scheme of our own, which must be known first.
    quorvel::registerMailScheme();
    QApplication application(argc, argv);

    quorvel::app::StartOptions options;
#ifdef Q_OS_WIN
    for (const std::string& argument : quorvel::host::win::commandLineArguments()) {
        options.arguments << QString::fromStdString(argument);
    }
    options.systemPrefersDark = [] {
        return quorvel::host::darkTitleBar(quorvel::host::win::readAppsUseLightTheme());
    };
#else
    options.arguments = QCoreApplication::arguments().mid(1);
#endif

    QWidget window;
    window.setWindowTitle(u"Quorvel"_s);
    // Logical pixels; Qt scales them by the monitor's DPI.
    const quorvel::host::WindowRect& rect = quorvel::host::kMainWindowRect;
    window.move(rect.x, rect.y);
    window.resize(rect.width, rect.height);
    // The reader's web view composes through OpenGL: the window is made for it from the
    // start, so adding the view never re-creates it.
    quorvel::prepareWindowForWebViews(&window);
    window.winId();  // creates the native window, still hidden
    if (window.windowHandle() == nullptr || window.windowHandle()->handle() == nullptr) {
        std::fputs("Quorvel: the main window could not be created\n", stderr);
        return 1;
    }
#ifdef Q_OS_WIN
    void* const handle = reinterpret_cast<void*>(window.winId());
    quorvel::host::win::placeWindow(handle, rect);
    quorvel::host::win::applyTitleBarTheme(handle);
    ColourChangeFilter colourChanges(handle);
    application.installNativeEventFilter(&colourChanges);
#endif

    quorvel::app::run(&window, options);

    // Shown once the event loop has polished and laid out the first screen, so the
    // first frame on screen is a complete one. Once that frame is drawn, the web engine
    // starts in the background: the first message then opens without waiting for it.
    FirstPaint firstPaint(&window, [] { quorvel::startWebEngineWarmUp(); });
    QTimer::singleShot(0, &window, [&window] { window.show(); });
    return application.exec();
}
