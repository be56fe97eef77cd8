#pragma once

// The web view that shows a message body, and the whole set-up of the web engine under
// it. Mail HTML is hostile input: what the sanitiser lets through must still do nothing
// here, so this wall holds on its own against raw HTML:
// - one profile of our own, off the record, with JavaScript, plugins, local-file access,
//   DNS prefetch, hyperlink auditing, WebGL, full screen, PDF viewer and the like off,
//   cookies refused and downloads cancelled;
// - documents are served from our own scheme (no setHtml size limit) with a content
//   policy in their head;
// - a request interceptor refuses every load except our own documents (as the page
//   itself) and, while remote images are allowed for the page, http(s) images;
// - every navigation is refused; link clicks (new-window links included) are handed to
//   the owner through linkActivated; permission requests are denied.

#include <QColor>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>
#include <optional>

#include "ui/reader/web_engine.h"

class QWebEngineProfile;

namespace quorvel {

// Whether a reader page may load `url` as a resource of `type`: our own documents as the
// page itself; http(s) images only when `remoteImages`; nothing else.
bool mailRequestAllowed(const QUrl& url, QWebEngineUrlRequestInfo::ResourceType type,
                        bool remoteImages);

// "image", "stylesheet", "mainFrame", … for reports.
QString resourceTypeName(QWebEngineUrlRequestInfo::ResourceType type);
QString navigationTypeName(QWebEnginePage::NavigationType type);

// The profile of every reader page, made on first use (needs the QApplication).
QWebEngineProfile* mailProfile();

// The loads the profile's own check refused before any page's interceptor saw them
// (a page reports the rest itself, through MailPage::requestSeen).
class MailRequestLog : public QObject {
    Q_OBJECT

public:
    static MailRequestLog* instance();

Q_SIGNALS:
    void refused(const RequestRecord& record);
};

// How a body is laid out and coloured.
struct DocumentStyle {
    QColor background;
    QColor text;
    QColor link;
    std::optional<QColor> quoteText;  // colour of quoted text (blockquote), when set
    double fontSize = 14.5;           // CSS pixels
    double lineHeight = 1.45;
    bool remoteImages = false;  // the content policy lets http(s) images load
};

// The document served for a body: UTF-8 with a byte-order mark (a charset the body
// declares cannot change it), our head (content policy, no referrer, title, base style),
// then the body's HTML.
QByteArray mailDocument(const QString& bodyHtml, const DocumentStyle& style);

class MailRequestInterceptor;

// A page of the reader. Shows one document at a time.
class MailPage : public QWebEnginePage {
    Q_OBJECT

public:
    explicit MailPage(QObject* parent = nullptr);
    ~MailPage() override;

    // Loads `document` (from mailDocument), with remote images allowed or not. The
    // document before it is dropped.
    void showDocument(const QByteArray& document, bool remoteImages, const QColor& background);
    bool remoteImages() const { return remoteImages_; }
    // The address the current document is served under.
    const QUrl& documentUrl() const { return documentUrl_; }

    // Called by the interceptor for every request of this page.
    bool _decide(const QUrl& url, QWebEngineUrlRequestInfo::ResourceType type);

Q_SIGNALS:
    // A link was clicked (also one meant for a new window).
    void linkActivated(const QUrl& url);
    // Every request the page made, allowed or refused.
    void requestSeen(const RequestRecord& record);
    // Every navigation the page attempted.
    void navigationSeen(const NavigationRecord& record);
    // A console message of the page (scripts never run, but the engine reports here).
    void consoleMessage(const QString& message);
    // The current document finished loading: rendered (true) or failed (false). Once
    // per showDocument.
    void documentLoaded(bool ok);
    // The page's renderer went away after the current document was shown.
    void renderFailed();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int lineNumber, const QString& sourceId) override;

private:
    void finishDocument(bool ok);

    MailRequestInterceptor* interceptor_;
    QUrl documentUrl_;
    bool remoteImages_ = false;
    bool navigationPending_ = false;  // the document's own navigation is still to come
    bool loadPending_ = false;        // documentLoaded is still to be emitted
};

// The view: a MailPage, a small context menu of our own (copy, copy link address,
// select all) and the height of its content. The height is measured by a one-line
// script of ours in an isolated world (the mail's own scripts never run), because the
// engine reports contents at least as tall as the view itself.
class MailWebView : public QWebEngineView {
    Q_OBJECT

public:
    explicit MailWebView(QWidget* parent = nullptr);

    MailPage* mailPage() const { return page_; }
    // Height of the current document's content in logical pixels; none before it has
    // been measured.
    std::optional<int> contentHeight() const { return contentHeight_; }

Q_SIGNALS:
    void contentHeightChanged(int height);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void measure();

    MailPage* page_;
    std::optional<int> contentHeight_;
};

// The web engine's start in the background (startWebEngineWarmUp in web_engine.h): its
// profile, and a reader view whose page loads an empty document, which starts the
// engine's processes. The first reader that needs a view takes this one
// (takeWarmWebView), so the first message shows without waiting for the engine.
class WebEngineWarmUp : public QObject {
    Q_OBJECT

public:
    // Starts the warm-up (once per process) and returns its object.
    static WebEngineWarmUp* start();
    // The running or finished warm-up; null before start().
    static WebEngineWarmUp* current();
    // The warm view, handed over once to `parent`; null when there is none.
    static MailWebView* takeWarmWebView(QWidget* parent);

    // The engine answered: its page loaded the empty document.
    bool isReady() const { return ready_; }

Q_SIGNALS:
    void ready();

private:
    explicit WebEngineWarmUp(QObject* parent);

    bool ready_ = false;
};

}  // namespace quorvel
