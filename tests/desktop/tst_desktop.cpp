// The real program on a real X server (Xvfb), once without a window manager and once
// under openbox: what the offscreen platform cannot show. It opens the first message, a
// tooltip, the outbox dialog, a menu and the send-later picker, grabs the screen from the
// server, and fails when a shown window or pop-up is mostly black, when the main window
// is re-created (its X window changes) or when the keyboard focus leaves the program.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "core/models/json.h"
#include "core/models/models.h"
#include "core/storage/storage.h"
#include "support/testsupport.h"
#include "ui/sidebar/nav_tile.h"
#include "ui/sidebar/sidebar.h"
#include "ui/widgets/color_scheme.h"
#include "x11_screen.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The screen of the virtual display.
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
// A window or pop-up with more than this share of black pixels counts as black.
constexpr double kMostlyBlack = 0.5;
// The colour of the test message's body: found on the screen, it is drawn.
const QColor kBodyColour(0xE0, 0x10, 0xE0);

// Display numbers to try (QUORVEL_DESKTOP_DISPLAYS="71-79"), first free one taken.
std::pair<int, int> displayRange() {
    const QString range = qEnvironmentVariable("QUORVEL_DESKTOP_DISPLAYS", u"71-79"_s);
    const QStringList ends = range.split(u'-');
    bool ok1 = false;
    bool ok2 = false;
    const int first = ends.value(0).toInt(&ok1);
    const int last = ends.value(1).toInt(&ok2);
    return ok1 && ok2 && first <= last ? std::pair{first, last} : std::pair{71, 79};
}

QString executable(const QString& name) {
    return QStandardPaths::findExecutable(name);
}

bool isBodyColour(QRgb p) {
    return qAbs(qRed(p) - kBodyColour.red()) < 12 && qAbs(qGreen(p) - kBodyColour.green()) < 12 &&
           qAbs(qBlue(p) - kBodyColour.blue()) < 12;
}

// Where the body colour shows inside `area`; empty when it does not.
QRect bodyColourIn(const QImage& image, const QRect& area) {
    QRect found;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); y += 2) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); x += 2) {
            if (isBodyColour(line[x])) {
                found |= QRect(x, y, 1, 1);
            }
        }
    }
    return found.width() > 40 && found.height() > 20 ? found : QRect();
}

QByteArray htmlMessage(const QString& to) {
    const QString html =
        u"<html><body><p>Добрый день! Отчёт во вложении.</p>"
        u"<div style=\"background-color:#e010e0;width:420px;height:180px\">&nbsp;</div>"
        u"<p>С уважением, Ольга</p></body></html>"_s;
    const QString text = u"From: Ольга Смирнова <olga@example.org>\r\nTo: "_s + to +
                         u"\r\nSubject: Отчёт за квартал\r\nDate: "_s +
                         QDateTime::currentDateTime().toString(Qt::RFC2822Date) +
                         u"\r\nMessage-ID: <desktop-1@example.org>\r\nMIME-Version: 1.0\r\n"
                         u"Content-Type: text/html; charset=utf-8\r\n"
                         u"Content-Transfer-Encoding: 8bit\r\n\r\n"_s +
                         html + u"\r\n"_s;
    return text.toUtf8();
}

// One run of the program on its own X server, with or without a window manager.
class Desktop {
public:
    explicit Desktop(bool windowManager) : windowManager_(windowManager) {}

    ~Desktop() {
        screen_.disconnect();
        for (QProcess* p : {&program_, &wm_, &xvfb_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(2000);
                }
            }
        }
    }

    QString display() const { return u":"_s + QString::number(number_); }
    X11Screen& screen() { return screen_; }
    QProcess& program() { return program_; }

    // The X server (and the window manager) up; false with the reason in `problem`.
    bool start(QString& problem) {
        const auto [first, last] = displayRange();
        for (int n = first; n <= last && !screen_.connected(); ++n) {
            if (QFile::exists(u"/tmp/.X"_s + QString::number(n) + u"-lock"_s)) {
                continue;
            }
            number_ = n;
            xvfb_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            xvfb_.start(executable(u"Xvfb"_s), {display(), u"-screen"_s, u"0"_s,
                                                QString::number(kScreenWidth) + u"x"_s +
                                                    QString::number(kScreenHeight) + u"x24"_s,
                                                u"-nolisten"_s, u"tcp"_s, u"-noreset"_s});
            if (!xvfb_.waitForStarted(10000)) {
                continue;
            }
            // Up once it takes connections; gone when the number was taken after all.
            (void)QTest::qWaitFor(
                [&] { return xvfb_.state() != QProcess::Running || screen_.connect(display()); },
                15000);
            if (!screen_.connected()) {
                xvfb_.kill();
                xvfb_.waitForFinished(2000);
            }
        }
        if (!screen_.connected()) {
            problem = u"no X server could be started on the displays tried"_s;
            return false;
        }
        if (windowManager_) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(u"DISPLAY"_s, display());
            wm_.setProcessEnvironment(env);
            wm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            wm_.start(executable(u"openbox"_s), {u"--sm-disable"_s});
            if (!QTest::qWaitFor([&] { return screen_.hasWindowManager(); }, 15000)) {
                problem = u"openbox did not start"_s;
                return false;
            }
        }
        return true;
    }

    void startProgram(const QString& dataDir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, display());
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        env.insert(u"QUORVEL_DATA"_s, dataDir);
        env.remove(u"WAYLAND_DISPLAY"_s);
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
        // Another build of the program may be tried (QUORVEL_DESKTOP_PROGRAM).
        program_.start(qEnvironmentVariable("QUORVEL_DESKTOP_PROGRAM",
                                            QStringLiteral(QUORVEL_BIN_DIR) + u"/quorvel"_s),
                       {});
    }

    // Runs xdotool on this display (keys and the pointer through the XTEST extension,
    // as a real keyboard and mouse would).
    void xdotool(const QStringList& args) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, display());
        tool.setProcessEnvironment(env);
        tool.start(executable(u"xdotool"_s), args);
        tool.waitForFinished(10000);
    }
    void key(const QString& name) { xdotool({u"key"_s, name}); }
    void pointTo(QPoint at) {
        xdotool({u"mousemove"_s, QString::number(at.x()), QString::number(at.y())});
    }
    void click(QPoint at, int button = 1) {
        pointTo(at);
        xdotool({u"click"_s, QString::number(button)});
    }

    // The program's shown windows.
    QList<XWindowInfo> windows() { return screen_.windowsOf(program_.processId()); }

    // The first shown window of the program that `test` accepts and that was not among
    // `before`; waits up to `ms`.
    std::optional<XWindowInfo> newWindow(const QList<XWindowInfo>& before,
                                         const std::function<bool(const XWindowInfo&)>& test,
                                         int ms = 10000) {
        std::optional<XWindowInfo> found;
        (void)QTest::qWaitFor(
            [&] {
                for (const XWindowInfo& w : windows()) {
                    const bool old =
                        std::any_of(before.begin(), before.end(),
                                    [&](const XWindowInfo& b) { return b.id == w.id; });
                    if (!old && test(w)) {
                        found = w;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }

private:
    bool windowManager_;
    int number_ = 0;
    QProcess xvfb_;
    QProcess wm_;
    QProcess program_;
    X11Screen screen_;
};

}  // namespace

class TestDesktop : public QObject {
    Q_OBJECT

    QString shotDir_;
    QStringList problems_;
    QString mode_;

    // Saves the screen for a look, and records a problem when the window or pop-up
    // `what` shows mostly black.
    void checkNotBlack(Desktop& d, const QString& what, const QRect& area, const QString& shot) {
        // A new window is drawn a moment after it maps: black until then, and for good
        // when it is drawn where the screen does not show it.
        QImage image;
        (void)QTest::qWaitFor(
            [&] {
                image = d.screen().grabScreen();
                return blackShare(image, area) <= kMostlyBlack;
            },
            3000);
        image.save(shotDir_ + u"/desktop-"_s + mode_ + u"-"_s + shot + u".png"_s);
        const double share = blackShare(image, area);
        if (share > kMostlyBlack) {
            problems_.append(what + u" is black on the screen ("_s +
                             QString::number(qRound(share * 100)) + u"% of it)"_s);
        }
    }

    void checkFocus(Desktop& d, XWindowId main, const QString& when) {
        // The window manager hands the focus over a little after a window closes: wait
        // for it to settle on the program's window.
        (void)QTest::qWaitFor([&] { return d.screen().isWithin(d.screen().focus(), main); }, 3000);
        const XWindowId focus = d.screen().focus();
        if (!d.screen().isWithin(focus, main)) {
            problems_.append(u"the keyboard focus left the main window "_s + when +
                             u" (focus on window 0x"_s + QString::number(focus, 16) + u")"_s);
        }
    }

    QString prepareData(const QString& dir) {
        const MailUser user = TestEnv::newUser(u"desktop"_s);
        TestEnv::deliver(user, htmlMessage(user.email));
        const DiagRun added = runDiag(
            {u"add-account"_s, u"--data"_s, dir, u"--email"_s, user.email, u"--name"_s,
             u"Тест Десктопов"_s, u"--login"_s, user.login, u"--imap"_s,
             TestEnv::host() + u":"_s + QString::number(TestEnv::port("IMAPS_PORT")) + u":ssl"_s,
             u"--smtp"_s,
             TestEnv::host() + u":"_s + QString::number(TestEnv::port("SUBMISSION_PORT")) +
                 u":starttls"_s,
             u"--allow-bad-certificate"_s},
            user.password.toUtf8() + "\n");
        if (added.exitCode != 0) {
            return QString::fromUtf8(added.err);
        }
        const QString accountId = QString::fromUtf8(added.out.trimmed());
        // Every sender in «Важное», and a message waiting in the outbox (sent next year),
        // so the sidebar offers the outbox dialog.
        AppSettings settings;
        settings.screenerOn = false;
        JsonOut s;
        settings.writeJson(s);
        Storage::writeJsonFile(dir + u"/settings.json"_s, s.bytes());
        OutgoingMail mail;
        mail.id = u"dsk001"_s;
        mail.accountId = accountId;
        mail.to = {Addr(u"Пётр"_s, u"petr@example.org"_s)};
        mail.subject = u"Напоминание о встрече"_s;
        mail.text = u"Завтра в 10:00."_s;
        mail.sendAt = QDateTime::currentDateTime().addYears(1).toMSecsSinceEpoch();
        JsonOut o;
        o.startArray();
        mail.writeJson(o);
        o.endArray();
        Storage::writeJsonFile(dir + u"/outbox.json"_s, o.bytes());
        return {};
    }

private Q_SLOTS:
    void initTestCase() {
        QV_REQUIRE_TESTENV();
        for (const QString& tool : {u"Xvfb"_s, u"openbox"_s, u"xdotool"_s}) {
            if (executable(tool).isEmpty()) {
                if (qEnvironmentVariableIsSet("QUORVEL_REQUIRE_TESTENV")) {
                    QFAIL(qPrintable(tool + u" is missing (./dev.sh deps installs it)"_s));
                }
                QSKIP(qPrintable(tool + u" is missing"_s));
            }
        }
        shotDir_ = screenshotDir();
    }

    void realDisplay_data() {
        QTest::addColumn<bool>("windowManager");
        QTest::newRow("no window manager") << false;
        QTest::newRow("openbox") << true;
    }

    void realDisplay() {
        QFETCH(bool, windowManager);
        mode_ = windowManager ? u"openbox"_s : u"bare"_s;
        problems_.clear();
        QTemporaryDir data;
        const QString failed = prepareData(data.path());
        QVERIFY2(failed.isEmpty(), qPrintable(failed));

        Desktop d(windowManager);
        QString problem;
        QVERIFY2(d.start(problem), qPrintable(problem));
        d.startProgram(data.path());
        QVERIFY2(d.program().waitForStarted(10000), "the program did not start");

        // The main window shows and gets drawn.
        std::optional<XWindowInfo> main;
        (void)QTest::qWaitFor(
            [&] {
                for (const XWindowInfo& w : d.windows()) {
                    if (!w.overrideRedirect && w.title.startsWith(u"Quorvel"_s) &&
                        w.rect.width() > 1000) {
                        main = w;
                    }
                }
                return main.has_value();
            },
            30000);
        QVERIFY2(main, "the main window did not show");
        const XWindowId mainId = main->id;
        const QRect area = main->rect;
        QVERIFY(QTest::qWaitFor(
            [&] { return blackShare(d.screen().grabScreen(), area) < kMostlyBlack; }, 15000));
        // Without a window manager nobody gives the new window the focus: the user
        // clicks into it.
        d.click(area.topLeft() + QPoint(area.width() / 2, area.height() - 30));
        checkFocus(d, mainId, u"after the start"_s);

        // The refresh button's tooltip (the button shows once the first pass is done).
        const QPoint refresh = area.topLeft() + QPoint(Sidebar::kWidth - 14 - 17, 16 + 17);
        std::optional<XWindowInfo> tip;
        (void)QTest::qWaitFor(
            [&] {
                const QList<XWindowInfo> before = d.windows();
                d.pointTo(refresh + QPoint(0, 60));
                d.pointTo(refresh);
                tip = d.newWindow(
                    before,
                    [](const XWindowInfo& w) {
                        return w.overrideRedirect && w.rect.height() < 60 && w.rect.width() < 300;
                    },
                    2500);
                return tip.has_value();
            },
            40000);
        if (!tip) {
            problems_.append(u"the refresh button's tooltip did not show"_s);
        } else {
            checkNotBlack(d, u"the refresh button's tooltip"_s, tip->rect, u"tooltip"_s);
        }
        d.pointTo(area.topLeft() + QPoint(area.width() / 2, area.height() - 30));

        // The outbox dialog, from the sidebar's entry under the views.
        {
            const QList<XWindowInfo> before = d.windows();
            const int outboxRow = kOutboxTileTop + NavTile::kHeight / 2;
            d.click(area.topLeft() + QPoint(Sidebar::kWidth / 2, outboxRow));
            const std::optional<XWindowInfo> dialog = d.newWindow(before, [](const XWindowInfo& w) {
                return !w.overrideRedirect && w.rect.width() > 200;
            });
            if (!dialog) {
                problems_.append(u"the outbox dialog did not open"_s);
            } else {
                checkNotBlack(d, u"the outbox dialog"_s, dialog->rect, u"outbox"_s);
                d.key(u"Escape"_s);
                (void)QTest::qWaitFor([&] { return !d.screen().window(dialog->id); }, 5000);
            }
        }
        // Without a window manager nobody hands the focus back when a dialog closes:
        // the user clicks into the window again.
        if (!windowManager) {
            d.click(area.topLeft() + QPoint(area.width() / 2, area.height() - 30));
        }
        checkFocus(d, mainId, u"before the first message opens"_s);

        // The first message: J selects it and the reader shows its body.
        QElapsedTimer opening;
        opening.start();
        d.key(u"j"_s);
        QRect body;
        const bool shown = QTest::qWaitFor(
            [&] {
                body = bodyColourIn(d.screen().grabScreen(), area);
                return !body.isEmpty();
            },
            30000);
        const qint64 openMs = opening.elapsed();
        qInfo("first message on the screen %lld ms after J (%s)", openMs, qPrintable(mode_));
        if (!shown) {
            problems_.append(u"the first message's body never showed"_s);
        }
        checkNotBlack(d, u"the main window with the first message"_s, area, u"message"_s);
        if (!d.screen().window(mainId)) {
            problems_.append(
                u"the main window was re-created when the first message opened (its X window "
                u"is gone)"_s);
        }
        checkFocus(d, mainId, u"after the first message opened"_s);

        // The body's menu.
        if (shown) {
            const QList<XWindowInfo> before = d.windows();
            d.click(body.center(), 3);
            const std::optional<XWindowInfo> menu = d.newWindow(before, [](const XWindowInfo& w) {
                return w.overrideRedirect && w.rect.height() > 40;
            });
            if (!menu) {
                problems_.append(u"the body's menu did not open"_s);
            } else {
                checkNotBlack(d, u"the body's menu"_s, menu->rect, u"menu"_s);
                d.key(u"Escape"_s);
                (void)QTest::qWaitFor([&] { return !d.screen().window(menu->id); }, 5000);
            }
        }

        // The editor (C) and its send-later picker.
        if (!windowManager) {
            d.click(area.topLeft() + QPoint(area.width() / 2, area.height() - 30));
        }
        {
            const QList<XWindowInfo> before = d.windows();
            d.key(u"c"_s);
            const std::optional<XWindowInfo> editor = d.newWindow(before, [](const XWindowInfo& w) {
                return !w.overrideRedirect && w.rect.width() > 500;
            });
            if (!editor) {
                problems_.append(u"the editor did not open"_s);
            } else {
                checkNotBlack(d, u"the editor"_s, editor->rect.adjusted(24, 24, -24, -24),
                              u"compose"_s);
                QImage image;
                (void)QTest::qWaitFor(
                    [&] {
                        image = d.screen().grabScreen();
                        return sendLaterButton(image, editor->rect).has_value();
                    },
                    5000);
                // "Отправить" is the filled button at the bottom left; the clock button
                // beside it sends later.
                const QPoint later = sendLaterButton(image, editor->rect)
                                         .value_or(editor->rect.bottomLeft() + QPoint(190, -38));
                const QList<XWindowInfo> withEditor = d.windows();
                d.click(later);
                const std::optional<XWindowInfo> picker =
                    d.newWindow(withEditor, [](const XWindowInfo& w) {
                        return !w.overrideRedirect && w.rect.width() > 200;
                    });
                if (!picker) {
                    problems_.append(u"the send-later picker did not open"_s);
                } else {
                    checkNotBlack(d, u"the send-later picker"_s, picker->rect, u"send-later"_s);
                    d.key(u"Escape"_s);
                    (void)QTest::qWaitFor([&] { return !d.screen().window(picker->id); }, 5000);
                }
                d.key(u"Escape"_s);
                (void)QTest::qWaitFor([&] { return !d.screen().window(editor->id); }, 5000);
            }
        }
        if (!d.screen().window(mainId)) {
            problems_.append(u"the main window's X window changed"_s);
        }
        if (windowManager) {
            checkFocus(d, mainId, u"after the editor closed"_s);
        }
        checkNotBlack(d, u"the main window at the end"_s, area, u"end"_s);

        QVERIFY2(problems_.isEmpty(), qPrintable(problems_.join(u"; "_s)));
    }

private:
    // The sidebar's outbox entry, from the top of the window: the header (16 + 34 + 10),
    // the "Написать" row, four views, "Мои стопки" and five more views.
    static constexpr int kOutboxTileTop = 527 - NavTile::kHeight / 2;

    // Just right of the filled "Отправить" button at the bottom of the editor.
    static std::optional<QPoint> sendLaterButton(const QImage& image, const QRect& editor) {
        const QColor primary = ColorScheme::fromSeed(kSeedColor, false).primary;
        auto isPrimary = [&](QRgb p) {
            return qAbs(qRed(p) - primary.red()) < 10 && qAbs(qGreen(p) - primary.green()) < 10 &&
                   qAbs(qBlue(p) - primary.blue()) < 10;
        };
        QRect button;
        for (int y = editor.bottom() - 90; y < editor.bottom(); ++y) {
            for (int x = editor.left(); x < editor.left() + editor.width() / 2; ++x) {
                if (image.rect().contains(x, y) && isPrimary(image.pixel(x, y))) {
                    button |= QRect(x, y, 1, 1);
                }
            }
        }
        if (button.width() < 40 || button.height() < 20) {
            return std::nullopt;
        }
        return QPoint(button.right() + 12 + 16, button.center().y());
    }
};

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
