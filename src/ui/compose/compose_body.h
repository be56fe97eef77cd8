#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QUrl>
#include <memory>

class QMenu;
class QMimeData;

namespace quorvel {

class SpellChecker;
class SpellHighlighter;

// The body field of the compose page. Files dropped or pasted into it are attached
// instead of having their addresses typed into the text.
class ComposeBody : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit ComposeBody(QWidget* parent = nullptr);

    // The file addresses `data` carries (local or not); empty when it carries none.
    static QList<QUrl> fileUrls(const QMimeData* data);

    // Replaces the whole text in one step that Undo takes back.
    void replaceAll(const QString& text);

    // Underlines misspelt words from now on; the context menu offers corrections.
    void setSpellChecker(std::shared_ptr<SpellChecker> checker);
    SpellChecker* spellChecker() const;
    // The context menu for a click at `pos`: for a misspelt word its corrections and
    // "Добавить в словарь" first, then the usual editing commands. The caller owns it.
    QMenu* createSpellMenu(const QPoint& pos);

Q_SIGNALS:
    void filesDropped(const QList<QUrl>& urls);
    // The user added `word` to the personal list.
    void wordAdded(const QString& word);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    std::shared_ptr<SpellChecker> checker_;
    SpellHighlighter* highlighter_ = nullptr;
};

}  // namespace quorvel
