/*
 * Edits the plain text of a message, marks misspelt words and tells files apart from text when
 * something is dropped or pasted. Mime data goes through fileUrls: if it holds file addresses they
 * leave by the filesDropped signal, otherwise the base class inserts it. Spelling is off until
 * setSpellChecker gets a checker that is available; the highlighter it then creates is also the
 * sign createSpellMenu goes by.
 */
#include "ui/compose/compose_body.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>

#include "core/spell/spell_checker.h"
#include "ui/compose/spelling.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

ComposeBody::ComposeBody(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(u"composeBody"_s);
    setPlaceholderText(u"Текст письма"_s);
    setAccessibleName(u"Текст письма"_s);
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
}

// Web and mail links, and addresses with no scheme, do not count as files, so pasting them still
// types text. Other schemes pass even when not local; the receiver decides what to do with them.
QList<QUrl> ComposeBody::fileUrls(const QMimeData* data) {
    QList<QUrl> out;
    if (data == nullptr || !data->hasUrls()) {
        return out;
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile() || (!url.scheme().isEmpty() && url.scheme() != u"http"_s &&
                                  url.scheme() != u"https"_s && url.scheme() != u"mailto"_s)) {
            out.append(url);
        }
    }
    return out;
}

void ComposeBody::replaceAll(const QString& text) {
    // Editing through a cursor keeps the undo history, which setPlainText would clear. The edit
    // block joins the removal and the insertion into one undo step.
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
}

void ComposeBody::setSpellChecker(std::shared_ptr<SpellChecker> checker) {
    // The old highlighter goes before its checker is replaced. With a null or unavailable checker
    // the pointer stays null, which turns spelling off.
    delete highlighter_;
    highlighter_ = nullptr;
    checker_ = std::move(checker);
    if (checker_ && checker_->available()) {
        highlighter_ = new SpellHighlighter(checker_, document());
        // At once, not on the next turn: the text already there is marked before it shows.
        highlighter_->rehighlight();
    }
}

SpellChecker* ComposeBody::spellChecker() const {
    return highlighter_ != nullptr ? checker_.get() : nullptr;
}

QMenu* ComposeBody::createSpellMenu(const QPoint& pos) {
    QMenu* menu = createStandardContextMenu(pos);
    menu->setObjectName(u"bodyMenu"_s);
    if (spellChecker() == nullptr) {
        return menu;
    }
    const QTextCursor at = cursorForPosition(pos);
    const QTextBlock block = at.block();
    const QString text = block.text();
    const qsizetype column = at.positionInBlock();
    for (const WordSpan& span : checker_->misspelt(text)) {
        // Both ends count, so a click just after the last letter still finds the word: a span at 4
        // of length 3 matches columns 4 to 7.
        if (column < span.start || column > span.start + span.length) {
            continue;
        }
        const QString word = text.mid(span.start, span.length);
        // Spans count from the start of the block, cursors from the start of the document: a block
        // at 20 and a span at 4 give 24.
        const int from = block.position() + int(span.start);
        const int length = int(span.length);
        // The first standard command; everything below is inserted in front of it, which keeps the
        // suggestions in order.
        QAction* before = menu->actions().value(0);
        const QStringList options = checker_->suggestions(word);
        for (const QString& option : options) {
            auto* use = new QAction(option, menu);
            QFont bold = use->font();
            bold.setBold(true);
            use->setFont(bold);
            // The range is fixed when the menu is built, so it fits only while the text stays
            // unedited until the choice.
            connect(use, &QAction::triggered, this, [this, from, length, option] {
                QTextCursor cursor(document());
                cursor.setPosition(from);
                cursor.setPosition(from + length, QTextCursor::KeepAnchor);
                cursor.insertText(option);
            });
            menu->insertAction(before, use);
        }
        if (options.isEmpty()) {
            auto* none = new QAction(u"Нет вариантов"_s, menu);
            none->setEnabled(false);
            menu->insertAction(before, none);
        }
        auto* add = new QAction(u"Добавить в словарь"_s, menu);
        add->setObjectName(u"addToDictionary"_s);
        connect(add, &QAction::triggered, this, [this, word] {
            checker_->addWord(word);
            if (highlighter_ != nullptr) {
                highlighter_->rehighlight();
            }
            Q_EMIT wordAdded(word);
        });
        menu->insertAction(before, add);
        menu->insertSeparator(before);
        break;
    }
    return menu;
}

void ComposeBody::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createSpellMenu(event->pos());
    // exec returns once the menu has closed, so the menu can be deleted right after it.
    menu->exec(event->globalPos());
    delete menu;
}

// Qt asks this before it takes a drop or paste; file data has to be accepted here to reach
// insertFromMimeData.
bool ComposeBody::canInsertFromMimeData(const QMimeData* source) const {
    return !fileUrls(source).isEmpty() || QPlainTextEdit::canInsertFromMimeData(source);
}

void ComposeBody::insertFromMimeData(const QMimeData* source) {
    const QList<QUrl> files = fileUrls(source);
    if (!files.isEmpty()) {
        Q_EMIT filesDropped(files);
        return;
    }
    QPlainTextEdit::insertFromMimeData(source);
}

}  // namespace quorvel
