#include "ui/compose/spelling.h"

#include <qcoro/qcorofuture.h>
#include <QFuture>
#include <QPointer>
#include <QTextCharFormat>
#include <QtConcurrent/QtConcurrentRun>

#include "core/store/mail_store.h"
#include "ui/widgets/color_scheme.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

SpellHighlighter::SpellHighlighter(std::shared_ptr<SpellChecker> checker, QTextDocument* document)
    : QSyntaxHighlighter(document), checker_(std::move(checker)) {
    setObjectName(u"spellHighlighter"_s);
}

void SpellHighlighter::highlightBlock(const QString& text) {
    if (!checker_) {
        return;
    }
    QTextCharFormat wrong;
    wrong.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
    wrong.setUnderlineColor(colorScheme().error);
    for (const WordSpan& span : checker_->misspelt(text)) {
        setFormat(int(span.start), int(span.length), wrong);
    }
}

QCoro::Task<std::shared_ptr<const Dictionaries>> sharedDictionaries() {
    static QFuture<std::shared_ptr<const Dictionaries>> loading;
    static bool started = false;
    if (!started) {
        started = true;
        std::function<std::shared_ptr<const Dictionaries>()> load = [] {
            return std::shared_ptr<const Dictionaries>(
                Dictionaries::load(Dictionaries::searchDirs(), Dictionaries::defaultLanguages()));
        };
        loading = QtConcurrent::run(std::move(load));
    }
    QFuture<std::shared_ptr<const Dictionaries>> mine = loading;
    co_return co_await mine;
}

QCoro::Task<std::shared_ptr<SpellChecker>> spellCheckerFor(MailStore* store) {
    const QPointer<MailStore> s(store);
    std::shared_ptr<const Dictionaries> dictionaries = co_await sharedDictionaries();
    QStringList personal;
    if (s != nullptr) {
        const std::optional<QString> text =
            co_await s->storage.readText(QString::fromUtf16(kPersonalWordsFile));
        if (text) {
            personal = text->split(u'\n', Qt::SkipEmptyParts);
        }
    }
    co_return std::make_shared<SpellChecker>(std::move(dictionaries), std::move(personal));
}

QCoro::Task<> savePersonalWords(MailStore* store, QStringList words) {
    if (store == nullptr) {
        co_return;
    }
    try {
        co_await store->storage.writeText(QString::fromUtf16(kPersonalWordsFile),
                                          words.join(u'\n') + u'\n');
    } catch (const std::exception&) {
        // The word stays known for this session; the file is written again with the next one.
    }
}

}  // namespace quorvel
