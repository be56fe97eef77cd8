#pragma once

// Renders one body through exactly the reader's web view, off screen, and reports what
// the page tried to do: the loads it asked for (allowed or refused), the navigations it
// attempted, whether any script ran, the text it shows and how long it took to load.
// quorvel-diag render prints this report; the reader's wall tests read it.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/models/json.h"
#include "ui/reader/reader_logic.h"
#include "ui/reader/web_engine.h"

class QWidget;

namespace quorvel {

class MailWebView;

// Payloads that test the wall prove a script ran by writing this text where the probe
// looks (the title, the console, the page's text). They build it at run time
// ("SCRIPT-" + "RAN-7f3a"), so it never stands in the HTML itself.
inline constexpr char16_t kScriptCanary[] = u"SCRIPT-RAN-7f3a";

class RenderProbe : public QObject {
    Q_OBJECT

public:
    explicit RenderProbe(QObject* parent = nullptr);
    ~RenderProbe() override;

    // Renders `html` (the body's HTML as the reader would render it: sanitised or not,
    // that is the caller's choice) with remote images allowed or not. Forgets what the
    // previous render reported.
    void render(const QString& html, bool remoteImages);

    bool finished() const { return finished_; }
    bool loaded() const { return loaded_; }
    // Milliseconds from render() to the end of the load; none before.
    std::optional<double> loadMs() const { return loadMs_; }
    const QList<RequestRecord>& requests() const { return requests_; }
    const QList<NavigationRecord>& navigations() const { return navigations_; }
    const QStringList& consoleMessages() const { return console_; }
    // The page's text, once fetchText() has brought it.
    const std::optional<QString>& text() const { return text_; }
    // Asks the page for its text (answers through textChanged).
    void fetchText();
    // True when the canary showed up in the title, the console or the page's text.
    bool scriptRan() const;
    QWidget* view() const;

    // One JSON object: {"loaded","loadMs","scriptRan","requests":[{"url","type","allowed"}],
    // "navigations":[{"url","type","mainFrame","allowed"}],"console":[…],"text"}, with the
    // members `extra` writes first.
    QByteArray report(const std::function<void(JsonOut&)>& extra = {}) const;

Q_SIGNALS:
    void loadFinished(bool ok);
    void textChanged();

private:
    MailWebView* view_;
    QElapsedTimer clock_;
    bool finished_ = false;
    bool loaded_ = false;
    std::optional<double> loadMs_;
    QList<RequestRecord> requests_;
    QList<NavigationRecord> navigations_;
    QStringList console_;
    std::optional<QString> text_;
    quint64 generation_ = 0;
};

}  // namespace quorvel
