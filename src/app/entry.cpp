#include "app/entry.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWidget>

#include "app/quit_guard.h"
#include "app/quorvel_app.h"
#include "app/store_entry.h"
#include "app/theme.h"
#include "app/window_place.h"
#include "core/errors.h"
#include "core/store/mail_store.h"
#include "ui/home/brand_mark.h"
#include "ui/widgets/snack.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel::app {

namespace {

QPointer<ThemeController> theme;

// Qt's own texts of its standard controls (file dialogs, calendar, dialog buttons) in
// Russian: in a "translations" folder beside the program where a Windows bundle keeps
// them, in Qt's own directory (Debian: qt6-translations-l10n), and last in the
// program's folder itself. A bundle made by windeployqt holds them combined into
// "qt_ru.qm".
void loadControlTranslations() {
    auto* translator = new QTranslator(qApp);
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QStringList places{
        QCoreApplication::applicationDirPath() + u"/translations"_s,
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QCoreApplication::applicationDirPath(),
    };
    for (const QString& place : places) {
        for (const QString& name : {u"qtbase"_s, u"qt"_s}) {
            if (translator->load(russian, name, u"_"_s, place)) {
                QCoreApplication::installTranslator(translator);
                return;
            }
        }
    }
    delete translator;
}

// Loads the saved state; the screens show a progress ring until it is in.
QCoro::Task<> initStore(QPointer<MailStore> store, QPointer<QuorvelApp> root) {
    QString failure;
    try {
        co_await store->init();
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure.isEmpty() && root != nullptr) {
        showSnack(root, failure, {}, {}, 6);
    }
}

}  // namespace

void run(QWidget* window, const StartOptions& options) {
    QCoreApplication::setApplicationName(u"Quorvel"_s);
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    loadControlTranslations();

    theme = new ThemeController(window, options.systemPrefersDark);
    window->setWindowIcon(BrandMark::icon());

    // The store lives as long as the window that shows it; closing the window first
    // finishes (or keeps) what the user started.
    MailStore* store = createStore(window);
    keepWindowPlace(window, store->storage);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* root = new QuorvelApp(store, theme, window);
    layout->addWidget(root);
    new QuitGuard(window, store, root);

    // Loading starts on the first turn of the event loop: run() always returns with the
    // screens built and in their loading state, however fast the reads come back.
    QTimer::singleShot(0, store, [store = QPointer(store), root = QPointer(root)] {
        QCoro::Task<> loading = initStore(store, root);
        Q_UNUSED(loading);
    });
}

void systemThemeChanged() {
    if (theme != nullptr) {
        theme->systemThemeChanged();
    }
}

}  // namespace quorvel::app
