/*
 * Turns a message's HTML into a locked-down document and shows it in a web view that reports the
 * content's height. mailDocument() builds the bytes, MailPage::showDocument() publishes them under
 * a fresh address in the scheme handler, and the engine fetches them back through that handler.
 * Requests pass a check in the shared profile and one in the page, which also refuses navigations
 * and hands clicked links to its owner through signals. registerMailScheme() has to run before the
 * application object exists. The warm-up at the end loads a blank document in a hidden view that a
 * reader can take over later.
 */
#include "ui/reader/mail_web_view.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHash>
#include <QMenu>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPointer>
#include <QResizeEvent>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "ui/reader/web_engine.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

// Has to run before the QApplication is constructed: both the share-contexts attribute and the
// scheme registration are read while the application and the engine start. The static flag makes a
// second call do nothing, as a scheme can be registered just once.
void registerMailScheme() {
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    // The web engine shares its graphics contexts with the widgets; set before the
    // application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QWebEngineUrlScheme scheme(kMailScheme);
    // Every document is served from one host, so moving from one message to the next
    // stays on one site: the page keeps its renderer process instead of starting a new
    // one per message. No flags: no local access, not a secure context (remote images
    // over http stay possible when allowed), the content policy in the head honoured.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags({});
    QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

const QString kScheme = QString::fromLatin1(kMailScheme);

// Serves the documents the pages show, by address, for as long as a page shows them.
class MailSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    // The counter goes up before use and never back, so the first document gets path /1, the next
    // /2, even after /1 was withdrawn. Fresh addresses let MailPage and MailWebView tell late
    // events of an earlier document from those of the current one by comparing URLs.
    QUrl publish(const QByteArray& document) {
        const QString path = u"/"_s + QString::number(++counter_);
        documents_.insert(path, document);
        QUrl url;
        url.setScheme(kScheme);
        url.setHost(u"message"_s);
        url.setPath(path);
        return url;
    }

    // Frees the bytes; an address that is not in the table is ignored. A reply already under way
    // keeps its own reference to the data, as the QBuffer holds an implicitly shared copy.
    void withdraw(const QUrl& url) { documents_.remove(url.path()); }

    // Looks the document up by path alone. Anything but a GET, and any address withdrawn or never
    // published, fails as not found.
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const auto it = documents_.constFind(job->requestUrl().path());
        if (job->requestMethod() != "GET" || it == documents_.constEnd()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The job is the buffer's parent because the engine reads from it after this method has
        // returned; the buffer then goes together with the job.
        auto* buffer = new QBuffer(job);
        buffer->setData(*it);
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html", buffer);
    }

private:
    QHash<QString, QByteArray> documents_;
    quint64 counter_ = 0;
};

// The profile's own check, under every page's: nothing but our documents, data: and
// http(s) images ever leaves, whatever page asks.
class ProfileInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    // Passes true for remote images because the profile serves all pages and can't know which of
    // them allows pictures. That choice is made in MailPage::_decide(), so a remote image needs
    // the consent of both checks. Refusals alone are logged here.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (!mailRequestAllowed(info.requestUrl(), info.resourceType(), true)) {
            info.block(true);
            Q_EMIT MailRequestLog::instance()->refused(
                {info.requestUrl(), resourceTypeName(info.resourceType()), false});
        }
    }
};

// One handler serves all pages, since they share one profile. installUrlSchemeHandler() takes no
// ownership, so the profile is made the parent; the QPointer turns null when the profile destroys
// it.
MailSchemeHandler* schemeHandler() {
    static QPointer<MailSchemeHandler> handler;
    if (handler == nullptr) {
        handler = new MailSchemeHandler(mailProfile());
        mailProfile()->installUrlSchemeHandler(kMailScheme, handler);
    }
    return handler;
}

// Applied to the profile and again to the settings of each MailPage.
void applySettings(QWebEngineSettings* s) {
    using S = QWebEngineSettings;
    // Switches are spelled out even where they may match the engine's defaults, so the result does
    // not depend on those. JavascriptEnabled governs the document's own script world;
    // MailWebView::measure() still works because it runs in ApplicationWorld.
    const std::pair<S::WebAttribute, bool> switches[] = {
        {S::JavascriptEnabled, false},
        {S::JavascriptCanOpenWindows, false},
        {S::JavascriptCanAccessClipboard, false},
        {S::JavascriptCanPaste, false},
        {S::AllowWindowActivationFromJavaScript, false},
        {S::LocalStorageEnabled, false},
        {S::LocalContentCanAccessRemoteUrls, false},
        {S::LocalContentCanAccessFileUrls, false},
        {S::PluginsEnabled, false},
        {S::PdfViewerEnabled, false},
        {S::DnsPrefetchEnabled, false},
        {S::HyperlinkAuditingEnabled, false},
        {S::WebRTCPublicInterfacesOnly, true},
        {S::PlaybackRequiresUserGesture, true},
        {S::ScrollAnimatorEnabled, false},
        {S::ErrorPageEnabled, false},
        {S::FullScreenSupportEnabled, false},
        {S::ScreenCaptureEnabled, false},
        {S::WebGLEnabled, false},
        {S::Accelerated2dCanvasEnabled, false},
        {S::AutoLoadIconsForPage, false},
        {S::TouchIconsEnabled, false},
        {S::FocusOnNavigationEnabled, false},
        {S::AllowRunningInsecureContent, false},
        {S::AllowGeolocationOnInsecureOrigins, false},
        {S::NavigateOnDropEnabled, false},
        {S::SpatialNavigationEnabled, false},
        // Images of the message itself (data:, after cid: inlining) and, when allowed,
        // remote ones; the interceptor decides which.
        {S::AutoLoadImages, true},
        {S::LinksIncludedInFocusChain, true},
    };
    for (const auto& [attribute, on] : switches) {
        s->setAttribute(attribute, on);
    }
    // Links of other schemes (mailto:) reach acceptNavigationRequest, which hands them to
    // the owner and refuses them, so the engine never opens anything itself.
    s->setUnknownUrlSchemePolicy(S::AllowUnknownUrlSchemesFromUserInteraction);
}

// Quotes and backslashes would end or alter the quoted CSS string, and angle brackets could close
// the style element around it, so they are dropped. A family called Foo's Sans comes out as 'Foos
// Sans', system-ui, sans-serif; the engine then no longer finds that font and falls back to the
// next in the list.
QString cssFamily(const QString& family) {
    QString cleaned = family;
    cleaned.remove(u'\'').remove(u'\\').remove(u'<').remove(u'>');
    return u"'"_s + cleaned + u"', system-ui, sans-serif"_s;
}

}  // namespace

// The one rule both interceptors share. Our scheme passes as a main frame only, data: as an image
// only, http and https as an image and only with remoteImages. For example, an https stylesheet is
// refused even when remote images are on, and so is a data: address opened as a page.
bool mailRequestAllowed(const QUrl& url, QWebEngineUrlRequestInfo::ResourceType type,
                        bool remoteImages) {
    const QString scheme = url.scheme().toLower();
    if (scheme == kScheme) {
        return type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
    }
    if (scheme == u"data"_s) {
        return type == QWebEngineUrlRequestInfo::ResourceTypeImage;
    }
    if (scheme == u"http"_s || scheme == u"https"_s) {
        return remoteImages && type == QWebEngineUrlRequestInfo::ResourceTypeImage;
    }
    // Schemes not named above, such as file: or blob:, and addresses without a scheme end here.
    return false;
}

// Fixed names for the request signals. There is no default branch, so a compiler that checks
// switches over enums can point out a newly added type; at run time an unlisted value becomes
// "unknown".
QString resourceTypeName(QWebEngineUrlRequestInfo::ResourceType type) {
    using I = QWebEngineUrlRequestInfo;
    switch (type) {
        case I::ResourceTypeMainFrame:
            return u"mainFrame"_s;
        case I::ResourceTypeSubFrame:
            return u"subFrame"_s;
        case I::ResourceTypeStylesheet:
            return u"stylesheet"_s;
        case I::ResourceTypeScript:
            return u"script"_s;
        case I::ResourceTypeImage:
            return u"image"_s;
        case I::ResourceTypeFontResource:
            return u"font"_s;
        case I::ResourceTypeSubResource:
            return u"subResource"_s;
        case I::ResourceTypeObject:
            return u"object"_s;
        case I::ResourceTypeMedia:
            return u"media"_s;
        case I::ResourceTypeWorker:
        case I::ResourceTypeSharedWorker:
        case I::ResourceTypeServiceWorker:
            return u"worker"_s;
        case I::ResourceTypePrefetch:
            return u"prefetch"_s;
        case I::ResourceTypeFavicon:
            return u"favicon"_s;
        case I::ResourceTypeXhr:
            return u"xhr"_s;
        case I::ResourceTypePing:
            return u"ping"_s;
        case I::ResourceTypeCspReport:
            return u"cspReport"_s;
        case I::ResourceTypePluginResource:
            return u"pluginResource"_s;
        case I::ResourceTypeNavigationPreloadMainFrame:
        case I::ResourceTypeNavigationPreloadSubFrame:
            return u"navigationPreload"_s;
        case I::ResourceTypeWebSocket:
            return u"webSocket"_s;
        case I::ResourceTypeUnknown:
            break;
    }
    return u"unknown"_s;
}

// Same pattern as resourceTypeName(): a value without a case of its own comes out as "other".
QString navigationTypeName(QWebEnginePage::NavigationType type) {
    switch (type) {
        case QWebEnginePage::NavigationTypeLinkClicked:
            return u"linkClicked"_s;
        case QWebEnginePage::NavigationTypeTyped:
            return u"typed"_s;
        case QWebEnginePage::NavigationTypeFormSubmitted:
            return u"formSubmitted"_s;
        case QWebEnginePage::NavigationTypeBackForward:
            return u"backForward"_s;
        case QWebEnginePage::NavigationTypeReload:
            return u"reload"_s;
        case QWebEnginePage::NavigationTypeRedirect:
            return u"redirect"_s;
        case QWebEnginePage::NavigationTypeOther:
            break;
    }
    return u"other"_s;
}

// Created on first use and owned by the application. The QPointer turns null once the application
// has deleted it, so no stale pointer is handed out.
MailRequestLog* MailRequestLog::instance() {
    static QPointer<MailRequestLog> log;
    if (log == nullptr) {
        log = new MailRequestLog;
        log->setParent(qApp);
    }
    return log;
}

// The single profile behind all mail pages, made on first use. It needs a living QApplication,
// which becomes its parent.
QWebEngineProfile* mailProfile() {
    static QPointer<QWebEngineProfile> profile;
    if (profile != nullptr) {
        return profile;
    }
    // No storage name: off the record, nothing written to the disk.
    profile = new QWebEngineProfile(qApp);
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    // Remote images, when allowed, must not set or send cookies.
    profile->cookieStore()->setCookieFilter(
        [](const QWebEngineCookieStore::FilterRequest&) { return false; });
    // Downloads are cancelled as soon as they are announced, so no file gets written.
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    // The profile does not own its interceptor; passing it as the parent ties their lifetimes.
    profile->setUrlRequestInterceptor(new ProfileInterceptor(profile));
    applySettings(profile->settings());
    return profile;
}

// Wraps bodyHtml, which goes in unchanged, in a full page with policy and style.
// style.remoteImages should agree with the flag given to MailPage::showDocument(): a remote image
// loads only when both the content policy here and the interceptors let it through.
QByteArray mailDocument(const QString& bodyHtml, const DocumentStyle& style) {
    const QString images = style.remoteImages ? u"data: http: https:"_s : u"data:"_s;
    // Most of these repeat what default-src 'none' already implies. form-action and base-uri do
    // not fall back to default-src and must stay listed. Inline styles are allowed because the
    // style element below and the style attributes of messages need them.
    const QString policy =
        u"default-src 'none'; img-src "_s + images +
        u"; style-src 'unsafe-inline'; script-src 'none'; object-src 'none'; frame-src 'none'; "
        u"child-src 'none'; worker-src 'none'; font-src 'none'; media-src 'none'; "
        u"connect-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'"_s;
    // The background alone decides the scheme: #202020 has a lightness of about 0.13 and gives
    // dark, #808080 about 0.502 and gives light. color-scheme makes the parts the engine draws
    // itself, such as scroll bars, match.
    const bool dark = style.background.lightnessF() < 0.5;
    QString css = u"html{background:"_s + style.background.name() + u";color-scheme:"_s +
                  (dark ? u"dark"_s : u"light"_s) + u"}body{margin:0;padding:0;font-family:"_s +
                  cssFamily(QApplication::font().family()) + u";font-size:"_s +
                  QString::number(style.fontSize) + u"px;line-height:"_s +
                  QString::number(style.lineHeight) + u";color:"_s + style.text.name() +
                  u";overflow-wrap:break-word}a{color:"_s + style.link.name() +
                  u"}img{max-width:100%;height:auto}pre{white-space:pre-wrap}"_s;
    // Without a quote colour, quotes inherit the text colour of the body.
    if (style.quoteText) {
        css += u"blockquote{color:"_s + style.quoteText->name() + u"}"_s;
    }
    // The policy has to stand in the head, ahead of the body, because a policy in a meta element
    // does not cover content parsed before it.
    const QString head =
        u"<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
        u"<meta http-equiv=\"Content-Security-Policy\" content=\""_s +
        policy +
        u"\"><meta name=\"referrer\" content=\"no-referrer\">"
        u"<title>Письмо</title><style>"_s +
        css + u"</style></head><body>"_s;
    // The leading bytes are the UTF-8 byte order mark. It outranks any charset declaration, so a
    // meta element inside the message can't make the engine decode the page differently.
    return "\xEF\xBB\xBF" + head.toUtf8() + bodyHtml.toUtf8() + "</body></html>";
}

// ---- MailPage ----

class MailRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    // The page is also the parent, so the plain pointer stays valid for as long as the interceptor
    // exists.
    explicit MailRequestInterceptor(MailPage* page)
        : QWebEngineUrlRequestInterceptor(page), page_(page) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (!page_->_decide(info.requestUrl(), info.resourceType())) {
            info.block(true);
        }
    }

private:
    MailPage* page_;
};

MailPage::MailPage(QObject* parent)
    : QWebEnginePage(mailProfile(), parent), interceptor_(new MailRequestInterceptor(this)) {
    // As with the profile, the page does not take ownership; the parent set in
    // MailRequestInterceptor's constructor does.
    setUrlRequestInterceptor(interceptor_);
    applySettings(settings());
    connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // Late events of a replaced document carry its old address and are dropped here, as are
        // events that come after the end was already reported.
        if (!loadPending_ || info.url() != documentUrl_) {
            return;
        }
        // A stopped load counts as a failed one, so the owner still gets an answer. The started
        // status matches neither branch and changes nothing.
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
            finishDocument(true);
        } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus ||
                   info.status() == QWebEngineLoadingInfo::LoadStoppedStatus) {
            finishDocument(false);
        }
    });
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this](RenderProcessTerminationStatus status) {
                // A normal exit, or a crash before any document was shown, concerns nobody.
                if (status == NormalTerminationStatus || documentUrl_.isEmpty()) {
                    return;
                }
                // A crash is reported in one way only: as a failed load while the document is
                // still awaited, otherwise as renderFailed() for a document that was already on
                // screen.
                if (loadPending_) {
                    finishDocument(false);
                } else {
                    Q_EMIT renderFailed();
                }
            });
    // A link meant for a new window: its address goes to the owner, no window opens.
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                Q_EMIT navigationSeen({request.requestedUrl(), u"newWindow"_s, true, false});
                // A request the user did not cause is recorded by navigationSeen() but its link is
                // not passed on.
                if (request.isUserInitiated()) {
                    Q_EMIT linkActivated(request.requestedUrl());
                }
            });
    // Permissions are denied at once, without a question to the user. The handlers below do the
    // same for file access, quota, protocol handlers and full screen.
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) {
                setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::quotaRequested, this,
            [](QWebEngineQuotaRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
}

// The handler is shared and outlasts single pages, so without this the document's bytes would stay
// in its table.
MailPage::~MailPage() {
    if (!documentUrl_.isEmpty()) {
        schemeHandler()->withdraw(documentUrl_);
    }
}

// Replaces the shown document. If the last one was still loading, its documentLoaded() never
// comes: a caller that shows A and then B at once hears about B only.
void MailPage::showDocument(const QByteArray& document, bool remoteImages,
                            const QColor& background) {
    MailSchemeHandler* handler = schemeHandler();
    if (!documentUrl_.isEmpty()) {
        handler->withdraw(documentUrl_);
        // What the last document still loads (its pictures) is stopped first: a new
        // navigation started over it was at times never reported as finished. The last
        // document's end is no longer awaited.
        loadPending_ = false;
        triggerAction(QWebEnginePage::Stop);
    }
    // The flags and the address are set before load(), because the interceptor,
    // acceptNavigationRequest() and the loadingChanged handler compare against them while the load
    // runs.
    remoteImages_ = remoteImages;
    documentUrl_ = handler->publish(document);
    // A pass for one navigation, used up in acceptNavigationRequest().
    navigationPending_ = true;
    loadPending_ = true;
    setBackgroundColor(background);
    load(documentUrl_);
}

// The page's own check, stricter than the profile's. If this page shows /4, a main-frame request
// for /3 passes mailRequestAllowed() but is refused by the address comparison. Requests other than
// the document itself are reported through requestSeen(), allowed or not.
bool MailPage::_decide(const QUrl& url, QWebEngineUrlRequestInfo::ResourceType type) {
    // Our own scheme only for the document this page is about to show.
    const bool allowed = mailRequestAllowed(url, type, remoteImages_) &&
                         (url.scheme() != kScheme || url == documentUrl_);
    if (url != documentUrl_) {
        Q_EMIT requestSeen({url, resourceTypeName(type), allowed});
    }
    return allowed;
}

// Accepts exactly one navigation per showDocument(): the main frame going to the published
// address. Later ones are refused, a reload of the same address included, so the shown document
// stays in place. For a clicked link the refusal goes with linkActivated(), which leaves opening
// it to the owner.
bool MailPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (navigationPending_ && isMainFrame && url == documentUrl_) {
        navigationPending_ = false;
        return true;
    }
    Q_EMIT navigationSeen({url, navigationTypeName(type), isMainFrame, false});
    if (type == NavigationTypeLinkClicked) {
        Q_EMIT linkActivated(url);
    }
    return false;
}

// No page is offered for a new window; the address itself is reported by the newWindowRequested
// handler in the constructor.
QWebEnginePage* MailPage::createWindow(WebWindowType) {
    return nullptr;
}

void MailPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                        const QString&) {
    Q_EMIT consoleMessage(message);
}

void MailPage::finishDocument(bool ok) {
    if (!loadPending_) {
        return;
    }
    // Cleared before the signal, because a slot may call showDocument() right away. Clearing it
    // afterwards would wipe the flag of that new load, and its end would never be reported.
    loadPending_ = false;
    Q_EMIT documentLoaded(ok);
}

// ---- MailWebView ----

MailWebView::MailWebView(QWidget* parent) : QWebEngineView(parent), page_(new MailPage(this)) {
    // The view is the page's parent and so owns it; page_ stays valid for the view's lifetime.
    setObjectName(u"mailWebView"_s);
    setPage(page_);
    // A new document is measured once it has loaded, and again whenever its layout
    // changes size.
    connect(page_, &MailPage::documentLoaded, this, [this](bool ok) {
        // Forgetting the old height makes the next result count as a change. If the last document
        // and the new one are both 800 high, contentHeightChanged(800) is still emitted for the
        // new one.
        contentHeight_.reset();
        if (ok) {
            measure();
        }
    });
    connect(page_, &QWebEnginePage::contentsSizeChanged, this, &MailWebView::measure);
}

// Asks the page for its height; the answer arrives later, in the callback. The script takes the
// larger of the root element's height and the body's scroll height, rounded up: 412.3 and 400 give
// 413.
void MailWebView::measure() {
    const QUrl document = page_->documentUrl();
    const QPointer<MailWebView> self(this);
    page_->runJavaScript(
        u"Math.ceil(Math.max(document.documentElement.getBoundingClientRect().height,"
        u" document.body ? document.body.scrollHeight : 0))"_s,
        QWebEngineScript::ApplicationWorld, [self, document](const QVariant& result) {
            // By the time the answer comes the view may be gone or may show another document,
            // whose height this is not. An invalid result means that the script returned nothing
            // usable.
            if (self == nullptr || self->page_->documentUrl() != document || !result.isValid()) {
                return;
            }
            const int height = result.toInt();
            // An empty contentHeight_ differs from any number, so the first result is always
            // reported. Equal results stay silent, which keeps an owner that resizes the view in
            // reply from being called over and over.
            if (height != self->contentHeight_) {
                self->contentHeight_ = height;
                Q_EMIT self->contentHeightChanged(height);
            }
        });
}

// A change of height alone is not measured again, as it does not rewrap the text. Before the first
// measurement there is nothing to update either; documentLoaded() will start one.
void MailWebView::resizeEvent(QResizeEvent* event) {
    QWebEngineView::resizeEvent(event);
    // Another width lays the text out anew.
    if (event->size().width() != event->oldSize().width() && contentHeight_) {
        measure();
    }
}

// Shows a short menu of our own in place of the engine's.
void MailWebView::contextMenuEvent(QContextMenuEvent* event) {
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    QMenu menu(this);
    QAction* copy = menu.addAction(u"Копировать"_s, this,
                                   [this] { page_->triggerAction(QWebEnginePage::Copy); });
    copy->setEnabled(page_->hasSelection());
    // The request can be null. It is read before the menu opens, and the actions go through page_,
    // so none of them depends on it while the menu is up.
    if (request != nullptr && request->linkUrl().isValid()) {
        menu.addAction(u"Копировать адрес ссылки"_s, this,
                       [this] { page_->triggerAction(QWebEnginePage::CopyLinkToClipboard); });
    }
    menu.addSeparator();
    menu.addAction(u"Выделить всё"_s, this,
                   [this] { page_->triggerAction(QWebEnginePage::SelectAll); });
    menu.exec(event->globalPos());
}

// ---- start-up ----

void prepareWindowForWebViews(QWidget* window) {
    if (window == nullptr || window->findChild<QOpenGLWidget*>(u"webViewGraphics"_s) != nullptr) {
        return;
    }
    // Without OpenGL windows (the offscreen and minimal platforms) the views draw without
    // them and there is nothing to prepare.
    const QString platform = QGuiApplication::platformName();
    // The global share context exists only if AA_ShareOpenGLContexts was set before the
    // application was created, which registerMailScheme() does.
    if (QOpenGLContext::globalShareContext() == nullptr || platform == u"offscreen"_s ||
        platform == u"minimal"_s) {
        return;
    }
    // An OpenGL widget among the window's children makes Qt create the window with an
    // OpenGL surface and compose it as the web views need; it stays hidden and draws
    // nothing.
    auto* graphics = new QOpenGLWidget(window);
    // The name is what the findChild() call above looks for; it makes a second call for the same
    // window return early.
    graphics->setObjectName(u"webViewGraphics"_s);
    graphics->setAttribute(Qt::WA_DontShowOnScreen);
    graphics->hide();
}

namespace {

// QPointers, since the application or a parent widget may delete either object; both then read as
// null.
QPointer<WebEngineWarmUp> warmUp;
QPointer<MailWebView> warmView;

}  // namespace

WebEngineWarmUp::WebEngineWarmUp(QObject* parent) : QObject(parent) {}

WebEngineWarmUp* WebEngineWarmUp::current() {
    return warmUp;
}

// Repeated calls return the same object. Loading a real, blank document makes the engine do its
// slow first start before a message has to be shown.
WebEngineWarmUp* WebEngineWarmUp::start() {
    if (warmUp != nullptr) {
        return warmUp;
    }
    warmUp = new WebEngineWarmUp(qApp);
    // Never shown on its own: it waits, hidden, for the reader that takes it.
    auto* view = new MailWebView;
    warmView = view;
    // Connected before showDocument() below, so the end of the load can't be missed. The result is
    // ignored: ready() also follows a failed load, and ready_ limits it to one emission.
    connect(view->mailPage(), &MailPage::documentLoaded, warmUp, [] {
        if (warmUp != nullptr && !warmUp->ready_) {
            warmUp->ready_ = true;
            Q_EMIT warmUp->ready();
        }
    });
    // A view nobody took goes before the profile does, at the end of the program.
    connect(qApp, &QCoreApplication::aboutToQuit, warmUp, [] { delete warmView.data(); });
    // The blank page takes the application's colours, so a view taken early does not flash in a
    // different background.
    const QColor background = QApplication::palette().color(QPalette::Window);
    DocumentStyle style;
    style.background = background;
    style.text = QApplication::palette().color(QPalette::WindowText);
    style.link = QApplication::palette().color(QPalette::Link);
    view->mailPage()->showDocument(mailDocument(QString(), style), false, background);
    return warmUp;
}

void startWebEngineWarmUp() {
    WebEngineWarmUp::start();
}

// False as well when the warm-up was never started.
bool webEngineWarmUpReady() {
    return warmUp != nullptr && warmUp->isReady();
}

// Hands the view over once: a second call, or one without a warm-up, returns null and the caller
// has to create its own. Ownership passes to parent, or to the caller if parent is null.
MailWebView* WebEngineWarmUp::takeWarmWebView(QWidget* parent) {
    MailWebView* view = warmView;
    // Cleared so that the aboutToQuit handler no longer deletes a view that now belongs to someone
    // else.
    warmView = nullptr;
    if (view != nullptr) {
        if (warmUp != nullptr) {
            // From here on the view loads real messages, whose ends are no concern of the warm-up.
            disconnect(view->mailPage(), nullptr, warmUp, nullptr);
        }
        // setParent() leaves a widget hidden, so the new owner has to show it.
        view->setParent(parent);
    }
    return view;
}

}  // namespace quorvel
