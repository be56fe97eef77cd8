// The web engine at the program's start: the window that will hold the reader's view is
// made for it from the start (adding the view never re-creates its native window), and
// the engine's warm-up hands its running view to the first reader.

#include <QOpenGLContext>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include "support/testsupport.h"
#include "ui/reader/mail_web_view.h"
#include "ui/reader/web_engine.h"
#include "ui/reader_support.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray document() {
    DocumentStyle style;
    style.background = Qt::white;
    style.text = Qt::black;
    style.link = Qt::blue;
    return mailDocument(u"<p>Добрый день!</p>"_s, style);
}

int mailWebViews() {
    int count = 0;
    for (QWidget* w : QApplication::allWidgets()) {
        count += qobject_cast<MailWebView*>(w) != nullptr;
    }
    return count;
}

}  // namespace

class TestReaderStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A shown window keeps its native window when the first web view is added to it.
    void addingTheViewKeepsTheWindow() {
        if (QOpenGLContext::globalShareContext() == nullptr ||
            QGuiApplication::platformName() == u"offscreen"_s) {
            QSKIP("no OpenGL windows on this platform (the desktop test shows it on X11)");
        }
        QWidget window;
        prepareWindowForWebViews(&window);
        auto* layout = new QVBoxLayout(&window);
        window.resize(900, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const WId before = window.winId();
        const QWindow* handle = window.windowHandle();
        QVERIFY(handle->surfaceType() != QSurface::RasterSurface);

        auto* view = new MailWebView;
        layout->addWidget(view);
        view->show();
        QSignalSpy loaded(view->mailPage(), &MailPage::documentLoaded);
        view->mailPage()->showDocument(document(), false, Qt::white);
        QVERIFY(loaded.wait(30000));
        QCoreApplication::processEvents();
        QCOMPARE(window.windowHandle(), handle);
        QCOMPARE(window.winId(), before);
    }

    // The warm-up loads a page in the background; the first reader's view is that one.
    void warmUpHandsItsViewOver() {
        QCOMPARE(WebEngineWarmUp::current(), nullptr);
        QVERIFY(!webEngineWarmUpReady());
        const int viewsBefore = mailWebViews();
        startWebEngineWarmUp();
        WebEngineWarmUp* warmUp = WebEngineWarmUp::current();
        QVERIFY(warmUp != nullptr);
        // Once per process.
        startWebEngineWarmUp();
        QCOMPARE(WebEngineWarmUp::current(), warmUp);
        QCOMPARE(mailWebViews(), viewsBefore + 1);
        QTRY_VERIFY_WITH_TIMEOUT(webEngineWarmUpReady(), 30000);

        QWidget window;
        prepareWindowForWebViews(&window);
        auto* layout = new QVBoxLayout(&window);
        window.show();
        MailWebView* view = WebEngineWarmUp::takeWarmWebView(&window);
        QVERIFY(view != nullptr);
        QCOMPARE(view->parentWidget(), &window);
        layout->addWidget(view);
        // Handed over once; no second view was made.
        QCOMPARE(WebEngineWarmUp::takeWarmWebView(&window), nullptr);
        QCOMPARE(mailWebViews(), viewsBefore + 1);
        // It shows the reader's documents, and reports them to the reader alone.
        QSignalSpy ready(warmUp, &WebEngineWarmUp::ready);
        QSignalSpy loaded(view->mailPage(), &MailPage::documentLoaded);
        view->mailPage()->showDocument(document(), false, Qt::white);
        QVERIFY(loaded.wait(30000));
        QCOMPARE(loaded.first().first().toBool(), true);
        QVERIFY(ready.isEmpty());
    }
};

QV_READER_TEST_MAIN(TestReaderStart)
#include "tst_reader_start.moc"
