#pragma once

// Puts a sender into a box: the user's rules first (address, then domain), then
// people the user corresponds with, then the screener or a suggestion computed from
// the sender's address, the subject and the display name.

#include <QHash>
#include <QString>
#include <functional>

#include "core/models/models.h"

namespace quorvel {

using SenderRules = QHash<QString, Box>;

Box effectiveBox(const MailHeader& header, const std::function<bool(const QString&)>& isKnown,
                 const SenderRules& rules, bool screenerOn);

Box suggestBox(const MailHeader& header);

// The box decided by the sender's address alone (rules, known people, the screener),
// or none when the suggestion for the message decides. effectiveBox is this, or else
// suggestBox(header).
std::optional<Box> senderBox(const QString& lowerAddress,
                             const std::function<bool(const QString&)>& isKnown,
                             const SenderRules& rules, bool screenerOn);

}  // namespace quorvel
