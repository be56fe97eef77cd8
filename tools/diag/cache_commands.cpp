// quorvel-diag cache-dump FILE: a binary folder cache as the JSON the cache files held
// before (for looking at one, and for tests that compare both forms).

#include <QFile>

#include "core/models/binary_cache.h"
#include "core/storage/built_files.h"
#include "diag.h"

namespace quorvel::diag {
namespace {

const DiagCommand cacheDump(
    "cache-dump", "cache-dump FILE             a binary folder cache -> its JSON form",
    [](const QStringList& args) {
        if (args.size() != 1) {
            writeStderr(QStringLiteral("cache-dump: one file expected"));
            return 2;
        }
        QByteArray json;
        try {
            const bool read =
                storage_detail::withMappedBytes(args[0], [&json](const char* data, size_t size) {
                    json = toJsonBytes(*readBinaryCache(QString(), QString(), data, size));
                });
            if (!read) {
                writeStderr(QStringLiteral("Не удалось прочитать файл «%1».").arg(args[0]));
                return 1;
            }
        } catch (const Error& e) {
            writeStderr(e.message());
            return 1;
        }
        writeStdout(json + '\n');
        return 0;
    });

}  // namespace
}  // namespace quorvel::diag
