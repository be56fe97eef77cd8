#include "app/quorvel_app.h"

#include <QVBoxLayout>

#include "app/theme.h"
#include "core/store/mail_store.h"
#include "ui/home/home_page.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

QuorvelApp::QuorvelApp(MailStore* store, ThemeController* theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {
    setObjectName(u"root"_s);
    scope_ = new StoreScope(store, this);
    snacks_ = new SnackHost(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new PageStack(this);
    layout->addWidget(pages_);
    home_ = new HomePage(pages_);
    pages_->push(home_);
    StoreScope::of(this, [this] { rebuild(); });
    rebuild();
}

MailStore* QuorvelApp::store() const {
    return scope_->store();
}

void QuorvelApp::rebuild() {
    if (theme_ != nullptr && store() != nullptr) {
        theme_->setSetting(store()->settings.theme);
    }
}

}  // namespace quorvel
