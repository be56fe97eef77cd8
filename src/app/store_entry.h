#pragma once

#include <QObject>

namespace quorvel {

class MailStore;

// The entry routine's store part: the data directory (QUORVEL_DATA, when set, names it),
// the secret store and the store itself. The caller shows the UI, then awaits init().
MailStore* createStore(QObject* parent = nullptr);

}  // namespace quorvel
