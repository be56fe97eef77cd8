#pragma once

// The reader shows mail in a web view whose pages come from a URL scheme of our own.
// A scheme must be known to the web engine before the QApplication exists, so every
// program that may show mail (the host, quorvel-diag, the reader's tests) calls
// registerMailScheme() first thing in main(). Everything else of the web engine's set-up
// lives in mail_web_view.cpp.

#include <QString>
#include <QUrl>

namespace quorvel {

// The scheme the reader's documents are served from.
inline constexpr char kMailScheme[] = "quorvel-mail";

// Registers kMailScheme with the web engine. Call before the QApplication is created;
// calling it again does nothing.
void registerMailScheme();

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
