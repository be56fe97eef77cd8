#pragma once

// Looking into lists of headers as the IMAP tests do.

#include <QList>
#include <QString>

#include "core/models/models.h"

namespace quorvel::test {

inline QList<qint64> uidsOf(const QList<HeaderPtr>& headers) {
    QList<qint64> uids;
    for (const HeaderPtr& h : headers) {
        uids.append(h->uid);
    }
    return uids;
}

// The first header with that subject; none without one.
inline HeaderPtr bySubject(const QList<HeaderPtr>& headers, const QString& subject) {
    for (const HeaderPtr& h : headers) {
        if (h->subject == subject) {
            return h;
        }
    }
    return nullptr;
}

}  // namespace quorvel::test
