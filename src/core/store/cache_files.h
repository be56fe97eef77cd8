#pragma once

#include <QString>

namespace quorvel {

// The JSON file earlier versions kept a folder's cache in (MailStore::_cacheFile is the
// binary one): read once, moved to the binary form and then removed.
QString jsonCacheFile(const QString& accountId, const QString& folderPath);

}  // namespace quorvel
