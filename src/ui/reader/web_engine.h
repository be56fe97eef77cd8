#pragma once

// The reader shows mail in a web view whose pages come from a URL scheme of our own.
// A scheme must be known to the web engine before the QApplication exists, so every
// program that may show mail (the host, quorvel-diag, the reader's tests) calls
// registerMailScheme() first thing in main(). Everything else of the web engine's set-up
// lives in mail_web_view.cpp.

#include <QString>
#include <QUrl>

class QWidget;

namespace quorvel {

// The scheme the reader's documents are served from.
inline constexpr char kMailScheme[] = "quorvel-mail";

// Registers kMailScheme with the web engine. Call before the QApplication is created;
// calling it again does nothing.
void registerMailScheme();

// Graphics of a window that will hold a web view, set up before the window first shows.
// The view draws through OpenGL, and the window it sits in composes its content through
// OpenGL too; a window created without that is destroyed and created again the moment a
// view is added (a new native window, black for a while, the keyboard focus lost). With
// this call before the window's native window exists, it is made that way from the start.
void prepareWindowForWebViews(QWidget* window);

// Starts the web engine in the background, once per process: the first message then
// shows without waiting for the engine's processes. Call once the first window is on the
// screen.
void startWebEngineWarmUp();
// The warm-up has finished: the engine's processes run.
bool webEngineWarmUpReady();

// One load a reader page asked for and whether it was let through.
struct RequestRecord {
    QUrl url;
    QString type;  // "image", "stylesheet", "mainFrame", …
    bool allowed = false;
};

// One navigation a reader page attempted; only the page's own document is let through,
// and that one is not reported.
struct NavigationRecord {
    QUrl url;
    QString type;  // "linkClicked", "redirect", "formSubmitted", "newWindow", …
    bool mainFrame = true;
    bool allowed = false;
};

}  // namespace quorvel
