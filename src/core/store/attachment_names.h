#pragma once

#include <QString>

namespace quorvel {

// An attachment's name as a file name of its own: no path separators, none of the
// characters or names Windows refuses (device names, control characters, trailing dots,
// overlong names), and never a name that points at a directory.
QString attachmentFileName(const QString& name);

}  // namespace quorvel
