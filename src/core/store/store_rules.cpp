// Sender boxes: the classifier bound to the store's rules, known addresses and the
// screener setting.

#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

// Works out the box of a message by giving effectiveBox the sender rules, the screener setting and
// a test for known addresses, and edits those rules. Each edit lower-cases the address first, so
// one sender has one rule however it is written, then schedules a save and notifies.
Box MailStore::boxOf(const MailHeader& header) const {
    return effectiveBox(
        header, [this](const QString& a) { return isKnown(a); }, rules, settings.screenerOn);
}

bool MailStore::isKnown(const QString& lowerAddress) const {
    return sentTo.contains(lowerAddress) || _isMine(lowerAddress);
}

bool MailStore::_isMine(const QString& lowerAddress) const {
    for (const AccountPtr& a : accounts) {
        if (a->email.toLower() == lowerAddress) {
            return true;
        }
    }
    return false;
}

void MailStore::decideSender(const QString& address, Box box) {
    rules.insert(address.toLower(), box);
    _saveSoon(u"rules"_s);
    notify();
}

void MailStore::forgetSender(const QString& address) {
    rules.remove(address.toLower());
    _saveSoon(u"rules"_s);
    notify();
}

void MailStore::restoreSenderRules(const QHash<QString, std::optional<Box>>& before) {
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        // An empty value records that the sender had no rule, so restoring it removes the present
        // one.
        if (it.value()) {
            rules.insert(it.key().toLower(), *it.value());
        } else {
            rules.remove(it.key().toLower());
        }
    }
    _saveSoon(u"rules"_s);
    notify();
}

}  // namespace quorvel
