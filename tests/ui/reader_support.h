#pragma once

// Helpers of the reader's tests: the loopback HTTP server that stands for every remote
// host a message names, and the main() of a test program that shows mail.

#include <QApplication>
#include <QTest>

#include "support/recording_server.h"
#include "ui/reader/web_engine.h"

namespace quorvel::test {

// `html` with "{{REMOTE}}" and "{{PORT}}" pointing at `server`, the stand-in for every
// remote host a message names.
inline QString aimAt(QString html, const RecordingServer& server) {
    return html.replace(QStringLiteral("{{REMOTE}}"), server.url())
        .replace(QStringLiteral("{{PORT}}"), QString::number(server.port()));
}

// What kind of load a request was, as the browser said (Sec-Fetch-Dest): "image", …
inline QByteArray fetchDest(const Recorded& request) {
    return request.header("sec-fetch-dest").value_or(QByteArray());
}

// A server for what a message loads: it answers 404 at once (so a page that loads from
// it finishes quickly), or never when `silent`.
inline void answerNotFound(RecordingServer& server, bool silent = false) {
    server.answer.status = 404;
    server.answer.reason = "Not Found";
    server.answer.mode = silent ? Answer::silent : Answer::respond;
}

}  // namespace quorvel::test

// main() of a test program that shows mail: the reader's scheme is registered before
// the application exists.
#define QV_READER_TEST_MAIN(TestClass)           \
    int main(int argc, char* argv[]) {           \
        ::quorvel::registerMailScheme();         \
        QApplication app(argc, argv);            \
        app.setAttribute(Qt::AA_Use96Dpi, true); \
        TestClass test;                          \
        QTEST_SET_MAIN_SOURCE_PATH               \
        return QTest::qExec(&test, argc, argv);  \
    }
