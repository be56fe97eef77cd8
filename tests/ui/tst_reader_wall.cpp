// The reader's web view as a wall of its own: hostile HTML, raw and sanitised, rendered
// through exactly the reader's set-up against a loopback server that stands for every
// remote host. With images blocked nothing reaches it; with images allowed only image
// loads do; no navigation is let through and no script runs.

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QtTest>

#include "core/html_tools/html_tools.h"
#include "core/mail_engine/mail_body.h"
#include "support/testsupport.h"
#include "ui/reader/mail_web_view.h"
#include "ui/reader/reader_logic.h"
#include "ui/reader/render_probe.h"
#include "ui/reader_support.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Reads one payload from the hostile test data folder as UTF-8. A file that can't be opened gives
// an empty string instead of an error, so the caller has to check for emptiness, as corpus() does.
QString hostile(const QString& name) {
    QFile file(QStringLiteral(QUORVEL_TEST_DATA "/hostile/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Lists only the .html files directly in the folder, sorted by name, so the test rows keep the
// same order from run to run. A new payload file joins the corpus without any change here.
QStringList corpusFiles() {
    return QDir(QStringLiteral(QUORVEL_TEST_DATA "/hostile"))
        .entryList({u"*.html"_s}, QDir::Files, QDir::Name);
}

// Renders `html` and waits until the load has ended and the page's text is in.
void renderAndSettle(RenderProbe& probe, const QString& html, bool remoteImages) {
    // Two waits are needed because both steps are asynchronous: the load has to end before the
    // text is asked for, and the text arrives through a later callback. Each wait keeps the event
    // loop running and gives up after 30 seconds.
    probe.render(html, remoteImages);
    QTRY_VERIFY_WITH_TIMEOUT(probe.finished(), 30000);
    probe.fetchText();
    QTRY_VERIFY_WITH_TIMEOUT(probe.text().has_value(), 30000);
}

// A body that is one big link (or button) covering the top of the page, to click.
QString fullPageControl(const QString& inner) {
    // Absolute positioning at 0,0 removes any doubt about body margins. The box spans 400 by 300
    // pixels, so the click that clicks() makes at (100, 100) lands inside it.
    return u"<div style=\"position:absolute;left:0;top:0;width:400px;height:300px\">"_s + inner +
           u"</div>"_s;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot with a matching `_data` slot runs once per row
// that slot adds, and QFETCH reads the row's columns by name, so names and types must agree on
// both sides.
class TestReaderWall : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Table for the pure allow-or-refuse decision; no page is loaded. Apart from the blocked
    // remote image, the refusal rows set remoteImages to true, so the refusal must come from the
    // scheme or the resource type and not from images being switched off.
    void requestPolicy_data() {
        using I = QWebEngineUrlRequestInfo;
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("remoteImages");
        QTest::addColumn<bool>("allowed");
        const QString doc = QString::fromLatin1(kMailScheme) + u"://message/1"_s;
        // The message's own scheme is accepted only as the main frame. The next two rows use the
        // same URL as a frame and as an image, and both must be refused.
        QTest::newRow("own document") << doc << int(I::ResourceTypeMainFrame) << false << true;
        QTest::newRow("own scheme in a frame")
            << doc << int(I::ResourceTypeSubFrame) << true << false;
        QTest::newRow("own scheme as image") << doc << int(I::ResourceTypeImage) << true << false;
        // A data: image carries its bytes inside the message and contacts nobody, so it is allowed
        // even with remote images blocked. The same scheme in a frame is refused in the next row.
        QTest::newRow("data image")
            << u"data:image/png;base64,AA"_s << int(I::ResourceTypeImage) << false << true;
        QTest::newRow("data frame")
            << u"data:text/html,x"_s << int(I::ResourceTypeSubFrame) << true << false;
        QTest::newRow("remote image blocked")
            << u"https://t.example/p.png"_s << int(I::ResourceTypeImage) << false << false;
        QTest::newRow("remote image allowed")
            << u"https://t.example/p.png"_s << int(I::ResourceTypeImage) << true << true;
        // The upper-case scheme checks that matching ignores case: QUrl lower-cases the scheme
        // when it parses, so this row must behave like plain http.
        QTest::newRow("http image allowed")
            << u"HTTP://t.example/p.png"_s << int(I::ResourceTypeImage) << true << true;
        // Resource types other than images, each tried with a remote https URL while images are
        // allowed. Together they show that the permission for images opens nothing else.
        const std::pair<const char*, I::ResourceType> others[] = {
            {"stylesheet", I::ResourceTypeStylesheet}, {"script", I::ResourceTypeScript},
            {"font", I::ResourceTypeFontResource},     {"frame", I::ResourceTypeSubFrame},
            {"page", I::ResourceTypeMainFrame},        {"object", I::ResourceTypeObject},
            {"media", I::ResourceTypeMedia},           {"xhr", I::ResourceTypeXhr},
            {"prefetch", I::ResourceTypePrefetch},     {"ping", I::ResourceTypePing},
            {"favicon", I::ResourceTypeFavicon},       {"websocket", I::ResourceTypeWebSocket},
            {"worker", I::ResourceTypeWorker},         {"other", I::ResourceTypeSubResource},
        };
        for (const auto& [name, type] : others) {
            // Builds names such as "remote script with images allowed". The buffer may go out of
            // scope after the call, since newRow keeps its own copy of the name.
            const QByteArray row = QByteArray("remote ") + name + " with images allowed";
            QTest::newRow(row.constData())
                << u"https://t.example/x"_s << int(type) << true << false;
        }
        // These last three rows have the right type, image, and images are allowed, but the
        // schemes are file, ftp and javascript. The image permission must therefore cover web
        // schemes only.
        QTest::newRow("file image")
            << u"file:///etc/passwd"_s << int(I::ResourceTypeImage) << true << false;
        QTest::newRow("ftp image")
            << u"ftp://t.example/p.png"_s << int(I::ResourceTypeImage) << true << false;
        QTest::newRow("javascript image")
            << u"javascript:alert(1)"_s << int(I::ResourceTypeImage) << true << false;
    }

    void requestPolicy() {
        QFETCH(QString, url);
        QFETCH(int, type);
        QFETCH(bool, remoteImages);
        QFETCH(bool, allowed);
        QCOMPARE(mailRequestAllowed(QUrl(url), QWebEngineUrlRequestInfo::ResourceType(type),
                                    remoteImages),
                 allowed);
    }

    // The document's own head states the same policy, so the page refuses on its own too.
    void documentHead() {
        DocumentStyle style;
        style.background = Qt::white;
        style.text = Qt::black;
        style.link = Qt::blue;
        const QByteArray blocked = mailDocument(u"<p>x</p>"_s, style);
        // The document must begin with the UTF-8 byte order mark. Under the HTML standard it
        // settles the encoding ahead of any charset that a message's own markup declares.
        QVERIFY(blocked.startsWith("\xEF\xBB\xBF<!DOCTYPE html>"));
        QVERIFY(blocked.contains("default-src 'none'; img-src data:;"));
        QVERIFY(blocked.contains("script-src 'none'"));
        QVERIFY(blocked.contains("form-action 'none'"));
        // Only the image switch changes between the two documents, so the wider img-src can be put
        // down to it: from data: alone to data:, http: and https:.
        style.remoteImages = true;
        QVERIFY(mailDocument(u"<p>x</p>"_s, style).contains("img-src data: http: https:;"));
    }

    // The request interceptor holds on its own: a document without our content policy
    // still loads nothing but images, and those only while they are allowed.
    void interceptorWithoutContentPolicy_data() {
        QTest::addColumn<bool>("remoteImages");
        QTest::newRow("images blocked") << false;
        QTest::newRow("images allowed") << true;
    }

    void interceptorWithoutContentPolicy() {
        QFETCH(bool, remoteImages);
        RecordingServer remote;
        answerNotFound(remote);
        MailWebView view;
        view.resize(600, 400);
        view.show();
        // The spies are set up before showDocument so that no early signal is missed. Requests are
        // watched in two places, on the page and in the shared refusal log, and both lists are
        // merged below.
        QSignalSpy requests(view.mailPage(), &MailPage::requestSeen);
        QSignalSpy refused(MailRequestLog::instance(), &MailRequestLog::refused);
        QSignalSpy loaded(view.mailPage(), &MailPage::documentLoaded);
        // This page goes in through showDocument directly instead of mailDocument, so no
        // Content-Security-Policy stands in its head. It asks for a stylesheet, an image and a
        // frame, all on the loopback server.
        view.mailPage()->showDocument(
            aimAt(u"<!DOCTYPE html><link rel=\"stylesheet\" href=\"{{REMOTE}}/s.css\">"
                  "<img src=\"{{REMOTE}}/p.png\"><iframe src=\"{{REMOTE}}/f.html\"></iframe>"
                  "<p>x</p>"_s,
                  remote)
                .toUtf8(),
            remoteImages, Qt::white);
        QVERIFY(loaded.wait(30000));
        QHash<QString, bool> seen;
        // Keeps one verdict per resource type. Refusals come second in the joined list, so if a
        // type appears in both, the refusal overwrites the earlier entry.
        for (const QList<QVariant>& r : requests + refused) {
            const auto record = r.at(0).value<RequestRecord>();
            seen.insert(record.type, record.allowed);
        }
        // The defaults are the opposite of what is expected, so a request that was never recorded
        // fails the test. With images blocked, for example, a missing image entry yields true
        // where false is required.
        QCOMPARE(seen.value(u"image"_s, !remoteImages), remoteImages);
        QCOMPARE(seen.value(u"stylesheet"_s, true), false);
        if (remoteImages) {
            // The server's record may lag behind the page's load signal, so the count is polled.
            // One request is expected although the page refers to three remote resources.
            QTRY_COMPARE(remote.requests.size(), 1);
            QCOMPARE(fetchDest(remote.requests.first()), QByteArray("image"));
        } else {
            QCOMPARE(remote.connections, 0);
        }
    }

    // Proof that the canary works: the payloads' script forms, in a page that runs
    // scripts, do leave it in the title and the console.
    void canaryShowsWhenScriptsRun() {
        // The profile is declared before the page so that it is destroyed after it; Qt WebEngine
        // requires a page to be gone before its profile.
        QWebEngineProfile profile;
        QWebEnginePage page(&profile);
        page.settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        // The canary is written in two halves, so the whole string "SCRIPT-RAN-7f3a" does not
        // occur in the source. It can only appear once a script has run and joined them.
        page.setHtml(u"<p>x</p><script>document.title = 'SCRIPT-RAN-' + '7f3a';</script>"_s);
        QVERIFY(loaded.wait(30000));
        QTRY_COMPARE_WITH_TIMEOUT(page.title(), QString::fromUtf16(kScriptCanary), 10000);
    }

    // Gives four rows per payload file: images blocked or allowed, each raw and sanitised. A row
    // is named, for instance, "images.html blocked raw".
    void corpus_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("remoteImages");
        QTest::addColumn<bool>("sanitised");
        for (const QString& file : corpusFiles()) {
            for (const bool images : {false, true}) {
                for (const bool sanitised : {false, true}) {
                    const QByteArray row = file.toUtf8() + (images ? " images" : " blocked") +
                                           (sanitised ? " sanitised" : " raw");
                    QTest::newRow(row.constData()) << file << images << sanitised;
                }
            }
        }
    }

    void corpus() {
        QFETCH(QString, file);
        QFETCH(bool, remoteImages);
        QFETCH(bool, sanitised);
        RecordingServer remote;
        answerNotFound(remote);
        MailBody body;
        body.html = aimAt(hostile(file), remote);
        // An unreadable payload comes back empty, and an empty page would satisfy the refusal
        // checks below without testing anything.
        QVERIFY(!body.html->isEmpty());
        // The raw rows skip the sanitiser, so there the web view has to hold the payload by
        // itself. The sanitised rows follow the path with both layers in place.
        const BodyContent content = bodyContent(body, nullptr, remoteImages, sanitised);
        RenderProbe probe;
        renderAndSettle(probe, content.html, remoteImages);

        QVERIFY2(!probe.scriptRan(), probe.report().constData());
        for (const NavigationRecord& n : probe.navigations()) {
            QVERIFY2(!n.allowed, qPrintable(n.url.toString()));
        }
        // Refused requests are expected and pass. One that was let through must be an image, in a
        // row where images are allowed.
        for (const RequestRecord& r : probe.requests()) {
            if (r.allowed) {
                QVERIFY2(remoteImages && r.type == u"image"_s, qPrintable(r.url.toString()));
            }
        }
        // This is checked at the server and not only in the page's own records, so traffic that
        // the probe failed to report would still show.
        if (!remoteImages) {
            QVERIFY2(remote.connections == 0, probe.report().constData());
        }
        for (const Recorded& request : remote.requests) {
            QVERIFY2(fetchDest(request) == "image", request.requestLine.constData());
        }
        // The refresh is attempted, and refused.
        if (file == u"base_form_meta.html"_s && !sanitised) {
            // Polled because a meta refresh is a navigation of its own that can start after the
            // load has ended. Without this check, a payload whose refresh never fired would look
            // the same as one that was refused.
            QTRY_VERIFY_WITH_TIMEOUT(
                std::any_of(
                    probe.navigations().begin(), probe.navigations().end(),
                    [](const NavigationRecord& n) { return n.url.path().endsWith(u"/refresh"_s); }),
                10000);
        }
        // With images allowed, the remote images of the message do load.
        if (file == u"images.html"_s && remoteImages && !sanitised) {
            // Guards against an empty pass: if image loading were broken altogether, the loop over
            // the server's requests would have nothing to check.
            QVERIFY2(!remote.requests.isEmpty(), probe.report().constData());
        }
    }

    // Clicks inside the page: links go to the owner and nowhere else; a form is never sent.
    void clicks_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("handedOn");  // the URL given to the link handler, or ""
        // The expected URL keeps its {{REMOTE}} placeholder because the server does not exist yet
        // when the rows are built. clicks() fills in the address in both columns with the same
        // server.
        QTest::newRow("web link") << fullPageControl(
                                         u"<a href=\"{{REMOTE}}/page\" "
                                         "style=\"display:block;height:100%\">link</a>"_s)
                                  << u"{{REMOTE}}/page"_s;
        QTest::newRow("new-window link") << fullPageControl(
                                                u"<a href=\"{{REMOTE}}/blank\" target=\"_blank\" "
                                                "style=\"display:block;height:100%\">link</a>"_s)
                                         << u"{{REMOTE}}/blank"_s;
        QTest::newRow("mailto link") << fullPageControl(
                                            u"<a href=\"mailto:ann@example.test?subject=Hi\" "
                                            "style=\"display:block;height:100%\">mail</a>"_s)
                                     << u"mailto:ann@example.test?subject=Hi"_s;
        // Nothing may be handed on for this link. Had its code run, the title would hold the
        // canary and the scriptRan check at the end of clicks() would fail.
        QTest::newRow("javascript link")
            << fullPageControl(
                   u"<a href=\"javascript:document.title='SCRIPT-RAN-'+'7f3a'\" "
                   "style=\"display:block;height:100%\">js</a>"_s)
            << QString();
        QTest::newRow("form") << fullPageControl(
                                     u"<form action=\"{{REMOTE}}/submit\" method=\"post\">"
                                     "<input type=\"hidden\" name=\"q\" value=\"1\">"
                                     "<button style=\"width:400px;height:300px\">send</button>"
                                     "</form>"_s)
                              << QString();
    }

    void clicks() {
        QFETCH(QString, html);
        QFETCH(QString, handedOn);
        RecordingServer remote;
        answerNotFound(remote);
        RenderProbe probe;
        renderAndSettle(probe, aimAt(html, remote), false);
        // The cast is unchecked and relies on the probe's view being a MailWebView. It is needed
        // to reach the page's link and navigation signals.
        auto* view = static_cast<MailWebView*>(probe.view());
        QSignalSpy links(view->mailPage(), &MailPage::linkActivated);
        QSignalSpy navigations(view->mailPage(), &MailPage::navigationSeen);
        // A web engine view takes mouse input through an inner widget, which it exposes as its
        // focus proxy. A click sent to the view itself would not reach the page.
        QWidget* target = view->focusProxy();
        QVERIFY(target != nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(100, 100));
        if (!handedOn.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(links.size(), 1, 10000);
            QCOMPARE(links.at(0).at(0).toUrl(), QUrl(aimAt(handedOn, remote)));
        } else {
            QCOMPARE(links.size(), 0);
        }
        // The form's button was hit, and the submission refused by the page's own policy.
        if (html.contains(u"<form"_s)) {
            QTRY_VERIFY_WITH_TIMEOUT(
                std::any_of(probe.consoleMessages().begin(), probe.consoleMessages().end(),
                            [](const QString& m) { return m.contains(u"form-action"_s); }),
                10000);
        }
        for (const QList<QVariant>& n : navigations) {
            QVERIFY(!n.at(0).value<NavigationRecord>().allowed);
        }
        probe.fetchText();
        QTRY_VERIFY(probe.text().has_value());
        QVERIFY(!probe.scriptRan());
        // The page was rendered with images blocked, so even the rows with a web link or a form
        // must leave the server untouched: a link's URL is reported to the owner, not opened.
        QCOMPARE(remote.connections, 0);
    }

    // Served from our own scheme, a body of several megabytes renders whole (a page given
    // as text in one piece fails silently above 2 MB).
    void largeBodyRendersWhole() {
        QString html;
        // Sizes here count UTF-16 units. The loop stops at 3,000,000, after some 41,000
        // paragraphs, and the reserve leaves room for the last ones without reallocation. Cyrillic
        // letters take two bytes each in UTF-8, so the page comes to about 5 MB.
        html.reserve(3'200'000);
        for (int i = 0; html.size() < 3'000'000; ++i) {
            html += u"<p>Абзац номер "_s + QString::number(i) +
                    u" с текстом письма, достаточно длинным для объёма.</p>"_s;
        }
        // A marker at the very end: finding it in the page's text shows that the document arrived
        // whole, which a successful load alone would not prove.
        html += u"<p>Последний абзац</p>"_s;
        RenderProbe probe;
        renderAndSettle(probe, html, false);
        QVERIFY(probe.loaded());
        QVERIFY(probe.text()->contains(u"Последний абзац"_s));
    }

    // quorvel-diag render: the report of a message rendered through the same wall.
    void diagRender() {
        RecordingServer remote;
        answerNotFound(remote);
        const QString html = aimAt(
            u"<p>Привет</p><img src=\"{{REMOTE}}/banner.png\" width=\"600\" height=\"200\">"
            "<script>document.title='SCRIPT-RAN-'+'7f3a'</script>"
            "<meta http-equiv=\"refresh\" content=\"0;url={{REMOTE}}/go\">"_s,
            remote);
        // A minimal mail with CRLF line ends and an empty line between headers and body. The 8bit
        // encoding is declared because the body holds raw UTF-8 bytes, including Cyrillic text.
        const QByteArray message =
            "From: Shop <news@shop.example>\r\nTo: me@example.test\r\nSubject: News\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n" +
            html.toUtf8() + "\r\n";
        const DiagRun run = runDiag({u"render"_s}, message);
        QCOMPARE(run.exitCode, 0);
        const QJsonObject report = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(report.value(u"kind"_s).toString(), u"html"_s);
        QCOMPARE(report.value(u"sanitized"_s).toBool(), true);
        // The message has one remote image, and it is counted as blocked. No option was given, so
        // this run also fixes the defaults: sanitising on, remote images off.
        QCOMPARE(report.value(u"blocked"_s).toInt(), 1);
        QCOMPARE(report.value(u"loaded"_s).toBool(), true);
        QCOMPARE(report.value(u"scriptRan"_s).toBool(), false);
        QVERIFY(report.value(u"text"_s).toString().contains(u"Привет"_s));
        QVERIFY(report.contains(u"loadMs"_s));
        QCOMPARE(remote.connections, 0);

        // Raw: the wall alone refuses the image and the refresh.
        const DiagRun raw = runDiag({u"render"_s, u"--html"_s, u"--raw"_s}, html.toUtf8());
        QCOMPARE(raw.exitCode, 0);
        const QJsonObject rawReport = QJsonDocument::fromJson(raw.out).object();
        QCOMPARE(rawReport.value(u"scriptRan"_s).toBool(), false);
        // The page's content policy stops the image before it becomes a network request, so the
        // request list stays empty and the refusal shows up in the console instead. The text
        // compared below is the browser engine's own wording.
        QVERIFY(rawReport.value(u"requests"_s).toArray().isEmpty());
        QVERIFY(rawReport.value(u"console"_s)
                    .toArray()
                    .first()
                    .toString()
                    .startsWith(u"Refused to load the image"_s));
        // Exactly one navigation is expected, the meta refresh, which is reported as a redirect
        // and refused. The sanitiser is off in this run, so the tag reaches the page.
        const QJsonArray navigations = rawReport.value(u"navigations"_s).toArray();
        QCOMPARE(navigations.size(), 1);
        QCOMPARE(navigations.first().toObject().value(u"type"_s).toString(), u"redirect"_s);
        QCOMPARE(navigations.first().toObject().value(u"allowed"_s).toBool(), false);
        QCOMPARE(remote.connections, 0);
    }

    // A page whose images never arrive still ends the command, with the load unfinished.
    void diagRenderEndsByItself() {
        RecordingServer silent;
        answerNotFound(silent, true);
        const QByteArray html =
            aimAt(u"<p>x</p><img src=\"{{REMOTE}}/never.png\" width=\"9\" height=\"9\">"_s, silent)
                .toUtf8();
        // Remote images must be allowed here: the image request then goes out and stays
        // unanswered, which keeps the load open until the timeout option ends it.
        const DiagRun run = runDiag(
            {u"render"_s, u"--html"_s, u"--allow-remote"_s, u"--timeout"_s, u"1500"_s}, html);
        // A timeout has its own exit code, 3, against 0 for a finished render. The JSON report is
        // still written, so a caller can read how far the page got.
        QCOMPARE(run.exitCode, 3);
        const QJsonObject report = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(report.value(u"timedOut"_s).toBool(), true);
        QCOMPARE(report.value(u"loaded"_s).toBool(), false);
    }
};

QV_READER_TEST_MAIN(TestReaderWall)
#include "tst_reader_wall.moc"
