// Modified UTF-7 folder names: any wire form decodes, and a decoded name encodes to a
// wire form that decodes back to the same name.

#include <cstdint>
#include <cstdlib>

#include "core/imap/utf7.h"

using namespace quorvel::imap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView wire(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString name = decodeMailboxName(wire);
    if (decodeMailboxName(encodeMailboxName(name)) != name) {
        std::abort();
    }
    return 0;
}
