/*
 * Drives a real MailWebView through one document at a time and gathers what happens into member
 * lists that report() turns into JSON. The constructor connects the page's signals and the request
 * log to those lists; render() empties them and hands the page a new document; the end of the load
 * then sets the result and emits loadFinished. The page's text travels separately: until
 * fetchText() has been answered, the text is null in the report and scriptRan() can judge only by
 * the title and the console.
 */
#include "ui/reader/render_probe.h"

#include <QApplication>
#include <QPalette>
#include <QPointer>

#include "ui/reader/mail_web_view.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

RenderProbe::RenderProbe(QObject* parent) : QObject(parent), view_(new MailWebView) {
    view_->resize(800, 1000);
    view_->show();
    MailPage* page = view_->mailPage();
    connect(page, &MailPage::requestSeen, this,
            [this](const RequestRecord& record) { requests_.append(record); });
    // Refusals come from a shared log object, not from the page, and join the same list as the
    // page's own requests in order of arrival.
    connect(MailRequestLog::instance(), &MailRequestLog::refused, this,
            [this](const RequestRecord& record) { requests_.append(record); });
    connect(page, &MailPage::navigationSeen, this,
            [this](const NavigationRecord& record) { navigations_.append(record); });
    connect(page, &MailPage::consoleMessage, this,
            [this](const QString& message) { console_.append(message); });
    connect(page, &MailPage::documentLoaded, this, [this](bool ok) {
        finished_ = true;
        loaded_ = ok;
        // Nanoseconds to milliseconds with the fraction kept: 12,500,000 ns becomes 12.5, which
        // report() rounds to 13.
        loadMs_ = double(clock_.nsecsElapsed()) / 1e6;
        Q_EMIT loadFinished(ok);
    });
}

RenderProbe::~RenderProbe() {
    // The view is created without a parent, so nothing else deletes it.
    delete view_;
}

QWidget* RenderProbe::view() const {
    return view_;
}

void RenderProbe::render(const QString& html, bool remoteImages) {
    // A new number makes any text answer still under way for the previous document stale;
    // fetchText() compares it.
    ++generation_;
    finished_ = false;
    loaded_ = false;
    loadMs_.reset();
    requests_.clear();
    navigations_.clear();
    console_.clear();
    text_.reset();
    const QPalette palette = QApplication::palette();
    DocumentStyle style;
    style.background = palette.color(QPalette::Window);
    style.text = palette.color(QPalette::WindowText);
    style.link = palette.color(QPalette::Link);
    style.remoteImages = remoteImages;
    // Started before mailDocument() runs, so loadMs also covers building the document.
    clock_.start();
    view_->mailPage()->showDocument(mailDocument(html, style), remoteImages, style.background);
}

void RenderProbe::fetchText() {
    const quint64 generation = generation_;
    view_->mailPage()->toPlainText(
        [this, guard = QPointer<RenderProbe>(this), generation](const QString& text) {
            // The guard has to be tested first: generation_ is read through `this`, which may be
            // gone when the answer arrives.
            if (guard == nullptr || generation != generation_) {
                return;
            }
            text_ = text;
            Q_EMIT textChanged();
        });
}

bool RenderProbe::scriptRan() const {
    const QString canary = QString::fromUtf16(kScriptCanary);
    if (view_->mailPage()->title().contains(canary) || (text_ && text_->contains(canary))) {
        return true;
    }
    for (const QString& message : console_) {
        if (message.contains(canary)) {
            return true;
        }
    }
    return false;
}

QByteArray RenderProbe::report(const std::function<void(JsonOut&)>& extra) const {
    JsonOut out;
    out.startObject();
    // The object is already open here, so `extra` must write complete key and value pairs and
    // leave it open.
    if (extra) {
        extra(out);
    }
    out.key("loaded");
    out.boolean(loaded_);
    out.key("loadMs");
    if (loadMs_) {
        out.integer(qRound64(*loadMs_));
    } else {
        out.null();
    }
    out.key("scriptRan");
    out.boolean(scriptRan());
    out.key("requests");
    out.startArray();
    for (const RequestRecord& r : requests_) {
        out.startObject();
        out.key("url");
        out.string(r.url.toString(QUrl::FullyEncoded));
        out.key("type");
        out.string(r.type);
        out.key("allowed");
        out.boolean(r.allowed);
        out.endObject();
    }
    out.endArray();
    out.key("navigations");
    out.startArray();
    for (const NavigationRecord& n : navigations_) {
        out.startObject();
        out.key("url");
        out.string(n.url.toString(QUrl::FullyEncoded));
        out.key("type");
        out.string(n.type);
        out.key("mainFrame");
        out.boolean(n.mainFrame);
        out.key("allowed");
        out.boolean(n.allowed);
        out.endObject();
    }
    out.endArray();
    out.key("console");
    out.stringList(console_);
    out.key("text");
    if (text_) {
        out.string(*text_);
    } else {
        out.null();
    }
    out.endObject();
    return out.bytes();
}

}  // namespace quorvel
