#include "core/spell/spell_checker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <hunspell.hxx>

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

struct Dictionaries::Dictionary {
    QString language;
    std::unique_ptr<Hunspell> hunspell;
    QByteArray encoding;  // the dictionary's own charset

    std::string encode(const QString& word) const {
        if (encoding.isEmpty() || encoding == "UTF-8") {
            return word.toStdString();
        }
        QStringEncoder encoder(encoding.constData());
        if (!encoder.isValid()) {
            return word.toStdString();
        }
        const QByteArray bytes = encoder(word);
        return encoder.hasError() ? std::string() : bytes.toStdString();
    }
    QString decode(const std::string& bytes) const {
        if (encoding.isEmpty() || encoding == "UTF-8") {
            return QString::fromStdString(bytes);
        }
        QStringDecoder decoder(encoding.constData());
        return decoder.isValid() ? QString(decoder(QByteArray::fromStdString(bytes)))
                                 : QString::fromStdString(bytes);
    }
};

Dictionaries::~Dictionaries() = default;

QStringList Dictionaries::defaultLanguages() {
    return {u"ru_RU"_s, u"en_US"_s};
}

QStringList Dictionaries::searchDirs() {
    QStringList dirs;
    if (QCoreApplication::instance() != nullptr) {
        dirs.append(QCoreApplication::applicationDirPath() + u"/dictionaries"_s);
    }
    dirs.append(u"/usr/share/hunspell"_s);
    dirs.append(u"/usr/share/myspell/dicts"_s);
    dirs.append(u"/usr/share/myspell"_s);
    return dirs;
}

std::shared_ptr<Dictionaries> Dictionaries::load(const QStringList& dirs,
                                                 const QStringList& languages) {
    auto out = std::make_shared<Dictionaries>();
    for (const QString& language : languages) {
        for (const QString& dir : dirs) {
            const QString aff = QDir(dir).filePath(language + u".aff"_s);
            const QString dic = QDir(dir).filePath(language + u".dic"_s);
            if (!QFile::exists(aff) || !QFile::exists(dic)) {
                continue;
            }
            auto d = std::make_unique<Dictionary>();
            d->language = language;
            d->hunspell = std::make_unique<Hunspell>(QFile::encodeName(aff).constData(),
                                                     QFile::encodeName(dic).constData());
            d->encoding = QByteArray::fromStdString(d->hunspell->get_dict_encoding()).toUpper();
            out->dictionaries_.push_back(std::move(d));
            break;
        }
    }
    return out;
}

QStringList Dictionaries::languages() const {
    QStringList out;
    for (const auto& d : dictionaries_) {
        out.append(d->language);
    }
    return out;
}

bool Dictionaries::knows(const QString& word) const {
    for (const auto& d : dictionaries_) {
        const std::string encoded = d->encode(word);
        if (!encoded.empty() && d->hunspell->spell(encoded)) {
            return true;
        }
    }
    return false;
}

QStringList Dictionaries::suggestions(const QString& word) const {
    // The dictionary of the word's alphabet first: Cyrillic words get Russian answers.
    const bool cyrillic = std::any_of(word.begin(), word.end(),
                                      [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
    QList<const Dictionary*> order;
    for (const auto& d : dictionaries_) {
        const bool russian = d->language.startsWith(u"ru"_s);
        if (russian == cyrillic) {
            order.prepend(d.get());
        } else {
            order.append(d.get());
        }
    }
    QStringList out;
    for (const Dictionary* d : order) {
        const std::string encoded = d->encode(word);
        if (encoded.empty()) {
            continue;
        }
        for (const std::string& s : d->hunspell->suggest(encoded)) {
            const QString suggestion = d->decode(s);
            if (!suggestion.isEmpty() && !out.contains(suggestion)) {
                out.append(suggestion);
            }
        }
    }
    return out;
}

SpellChecker::SpellChecker(std::shared_ptr<const Dictionaries> dictionaries, QStringList personal)
    : dictionaries_(std::move(dictionaries)) {
    for (const QString& w : personal) {
        if (!w.trimmed().isEmpty()) {
            personal_.insert(w.trimmed());
        }
    }
}

bool SpellChecker::isCorrect(const QString& word) const {
    if (!available() || personal_.contains(word) || dictionaries_->knows(word)) {
        return true;
    }
    // Hyphenated words are right when every part is ("кто-нибудь" is, "e-mail" may be).
    if (word.contains(u'-')) {
        const QStringList parts = word.split(u'-', Qt::SkipEmptyParts);
        return std::all_of(parts.begin(), parts.end(), [this](const QString& part) {
            return personal_.contains(part) || dictionaries_->knows(part);
        });
    }
    return false;
}

QStringList SpellChecker::suggestions(const QString& word, int max) const {
    if (!available()) {
        return {};
    }
    QStringList all = dictionaries_->suggestions(word);
    if (all.size() > max) {
        all.resize(max);
    }
    return all;
}

void SpellChecker::addWord(const QString& word) {
    if (!word.trimmed().isEmpty()) {
        personal_.insert(word.trimmed());
    }
}

QStringList SpellChecker::personalWords() const {
    QStringList out(personal_.begin(), personal_.end());
    out.sort();
    return out;
}

QList<WordSpan> SpellChecker::words(const QString& text) {
    // Runs of anything but white space; each is judged as a whole before its letters.
    static const QRegularExpression token(u"\\S+"_s,
                                          QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression letters(u"[\\p{L}\\p{M}]+(?:['’\\-][\\p{L}\\p{M}]+)*"_s,
                                            QRegularExpression::UseUnicodePropertiesOption);
    QList<WordSpan> out;
    auto it = token.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch run = it.next();
        const QString piece = run.captured();
        if (piece.contains(u'@') || piece.contains(u"://"_s) || piece.startsWith(u"www."_s) ||
            std::any_of(piece.begin(), piece.end(), [](QChar c) { return c.isDigit(); })) {
            continue;
        }
        auto words = letters.globalMatch(piece);
        while (words.hasNext()) {
            const QRegularExpressionMatch m = words.next();
            const QString word = m.captured();
            if (word.size() < 2 || word == word.toUpper()) {
                continue;
            }
            out.append({run.capturedStart() + m.capturedStart(), m.capturedLength()});
        }
    }
    return out;
}

QList<WordSpan> SpellChecker::misspelt(const QString& text) const {
    QList<WordSpan> out;
    if (!available() || text.startsWith(u'>')) {
        return out;
    }
    for (const WordSpan& span : words(text)) {
        if (!isCorrect(text.mid(span.start, span.length))) {
            out.append(span);
        }
    }
    return out;
}

}  // namespace quorvel
