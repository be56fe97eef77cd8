#include "app/entry.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWidget>

#include "app/theme.h"
#include "ui/home/brand_mark.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/snack.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel::app {

namespace {

QPointer<ThemeController> theme;

// Qt's own texts of its standard controls (calendar, dialog buttons) in Russian; shipped
// next to the program on Windows, in Qt's directory elsewhere.
void loadControlTranslations() {
    auto* translator = new QTranslator(qApp);
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QStringList places{
        QCoreApplication::applicationDirPath() + u"/translations"_s,
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
    };
    for (const QString& place : places) {
        if (translator->load(russian, u"qtbase"_s, u"_"_s, place)) {
            QCoreApplication::installTranslator(translator);
            return;
        }
    }
    delete translator;
}

}  // namespace

void run(QWidget* window, const StartOptions& options) {
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    loadControlTranslations();

    theme = new ThemeController(window, options.systemPrefersDark);
    window->setWindowIcon(BrandMark::icon());

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* root = new QWidget(window);
    root->setObjectName(u"root"_s);
    new SnackHost(root);
    auto* rootLayout = new QVBoxLayout(root);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->addWidget(new EmptyState(BrandMark::icon(), u"Quorvel"_s, {}, nullptr, root));
    layout->addWidget(root);
}

void systemThemeChanged() {
    if (theme != nullptr) {
        theme->systemThemeChanged();
    }
}

}  // namespace quorvel::app
