#pragma once

// Texts read in bulk (the subjects, snippets and Message-IDs of a folder cache) share a
// few large blocks instead of taking an allocation of their own each: a text costs its
// characters and a terminating zero, not a block header, allocator overhead and the room
// a UTF-8 decoder reserves for the worst case.
//
// Each text is an ordinary QString that holds a reference to its block; a text that is
// changed detaches as any shared QString does. A block is freed with the last text that
// lies in it.

#include <QString>

namespace quorvel {

class TextPool {
public:
    // The same text as QString::fromUtf8(utf8, size).
    QString fromUtf8(const char* utf8, qsizetype size);

private:
    QStringPrivate block_;  // the pool's own reference to the block being filled
    qsizetype used_ = 0;
};

}  // namespace quorvel
