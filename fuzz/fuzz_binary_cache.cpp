// The binary folder cache reader: any bytes either read or raise FormatError, and what
// reads encodes to bytes that read back the same. Most inputs would fail the checksum
// before the reader looks further, so the checksum is also set right for a second read.

#include <QtEndian>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/models/binary_cache.h"

using namespace quorvel;

namespace {

void readAndCheck(const char* data, size_t size) {
    CachePtr cache;
    try {
        cache = readBinaryCache(QStringLiteral("a"), QStringLiteral("f"), data, size);
    } catch (const FormatError&) {
        return;
    }
    const QByteArray again = binaryCache(*cache);
    const CachePtr back = readBinaryCache(QStringLiteral("a"), QStringLiteral("f"),
                                          again.constData(), size_t(again.size()));
    if (toJsonBytes(*back) != toJsonBytes(*cache) || binaryCache(*back) != again) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    readAndCheck(bytes, size);
    if (size >= 24) {
        QByteArray fixed(bytes, qsizetype(size));
        const quint64 sum = qToLittleEndian(binaryCacheChecksum(fixed.constData() + 24, size - 24));
        std::memcpy(fixed.data() + 16, &sum, 8);
        readAndCheck(fixed.constData(), size);
    }
    return 0;
}
