#pragma once

#include <QString>

namespace quorvel {

// An attachment's name as a file name of its own: no path separators and none of the
// characters Windows refuses, and never a name that points at a directory.
QString attachmentFileName(const QString& name);

}  // namespace quorvel
