// The web engine at the program's start: the window that will hold the reader's view is
// made for it from the start (adding the view never re-creates its native window).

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

}  // namespace

class TestReaderStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A shown window keeps its native window when the first web view is added to it.
    void addingTheViewKeepsTheWindow() {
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
};

QV_READER_TEST_MAIN(TestReaderStart)
#include "tst_reader_start.moc"
