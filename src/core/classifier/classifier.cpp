#include "core/classifier/classifier.h"

#include <QRegularExpression>

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

QRegularExpression compiledIgnoringCase(const QString& pattern) {
    QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    re.optimize();
    return re;
}

// The three expressions, compiled once.
const QRegularExpression& _bulkSender() {
    static const auto re = compiledIgnoringCase(
        u"^(no-?reply|do-?not-?reply|noreply|news|newsletter|info|hello|mailer|notifications?|"
        u"notify|marketing|promo|digest|updates?|team|support|rassylka|subscribe|bounce)"
        u"[\\.\\-_+@]"_s);
    return re;
}

const QRegularExpression& _paperSender() {
    static const auto re = compiledIgnoringCase(
        u"(receipt|billing|invoice|orders?|payments?|tickets?|booking|чек|ofd|kassa|check)"_s);
    return re;
}

const QRegularExpression& _paperWords() {
    static const auto re = compiledIgnoringCase(
        u"(чек|квитанц|заказ|оплат|платеж|платёж|счёт|счет на|счет №|счёт №|билет|бронир|"
        u"подтвержден|подтверждение|доставк|выписк|транзакц|покупк|возврат|списан|зачислен|"
        u"электронный чек|кассов|receipt|invoice|order|payment|paid|ticket|booking|reservation|"
        u"confirmation|shipped|shipping|delivery|statement|transaction|purchase|refund)"_s);
    return re;
}

// "@" + the part after the last "@" (the whole address when it holds none).
QString domainRuleKey(const QString& lowerAddress) {
    const qsizetype at = lowerAddress.lastIndexOf(u'@');
    return u'@' + (at < 0 ? lowerAddress : lowerAddress.mid(at + 1));
}

}  // namespace

std::optional<Box> senderBox(const QString& address,
                             const std::function<bool(const QString&)>& isKnown,
                             const SenderRules& rules, bool screenerOn) {
    if (auto it = rules.constFind(address); it != rules.constEnd()) {
        return *it;
    }
    if (auto it = rules.constFind(domainRuleKey(address)); it != rules.constEnd()) {
        return *it;
    }
    if (isKnown(address)) {
        return Box::imbox;
    }
    if (screenerOn) {
        return Box::screener;
    }
    return std::nullopt;
}

Box effectiveBox(const MailHeader& header, const std::function<bool(const QString&)>& isKnown,
                 const SenderRules& rules, bool screenerOn) {
    if (std::optional<Box> box =
            senderBox(header.from.email.toLower(), isKnown, rules, screenerOn)) {
        return *box;
    }
    return suggestBox(header);
}

Box suggestBox(const MailHeader& header) {
    if (_paperWords().match(header.subject + u' ' + header.from.name).hasMatch()) {
        return Box::paper;
    }
    const QString& email = header.from.email;
    const qsizetype at = email.indexOf(u'@');
    if (_paperSender().match(at < 0 ? email : email.left(at)).hasMatch()) {
        return Box::paper;
    }
    if (header.isList) {
        return Box::feed;
    }
    if (_bulkSender().match(email.toLower() + u'@').hasMatch()) {
        return Box::feed;
    }
    return Box::imbox;
}

}  // namespace quorvel
