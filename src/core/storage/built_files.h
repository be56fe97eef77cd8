#pragma once

// Files of the data directory in a binary form, beside Storage's JSON files: read
// mapped, written whole and crash-safely, and moved over from an earlier JSON form.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "core/storage/storage.h"

namespace quorvel {

namespace storage_detail {
// The file's bytes as they are, mapped where possible (an empty file gives size 0);
// false when the file cannot be read. What `use` raises passes through.
bool withMappedBytes(const QString& fullPath, const std::function<void(const char*, size_t)>& use);
}  // namespace storage_detail

// What `parse` makes of the mapped bytes of the file, else of its ".bak" when `parse`
// raises for the file or the file cannot be read; none when the file is absent or
// neither gives a value. Never raises.
template <class T>
std::optional<T> readMappedFile(const QString& fullPath,
                                const std::function<T(const char* data, size_t size)>& parse) {
    std::optional<T> result;
    auto attempt = [&](const QString& path) {
        result.reset();
        try {
            return storage_detail::withMappedBytes(
                path, [&](const char* data, size_t size) { result = parse(data, size); });
        } catch (const std::exception&) {
            result.reset();
            return false;
        }
    };
    if (!storage_detail::fileExists(fullPath) || attempt(fullPath)) {
        return result;
    }
    const QString backup = fullPath + QStringLiteral(".bak");
    if (!storage_detail::fileExists(backup) || !attempt(backup)) {
        result.reset();
    }
    return result;
}

// The same on a background thread, for a file relative to the data directory.
template <class T>
QCoro::Task<std::optional<T>> readMappedAs(const Storage& storage, const QString& relative,
                                           std::function<T(const char* data, size_t size)> parse) {
    return storage_detail::valueOnReader<std::optional<T>>(
        [full = storage.path(relative), parse = std::move(parse)] {
            return readMappedFile<T>(full, parse);
        });
}

// Writes what `build` gives (run on the writer thread, so that a large file is made
// there) crash-safely as Storage::writeJson does: ".tmp" synced, the previous version
// kept as ".bak", an atomic rename. Raises FileError.
QCoro::Task<> writeBuilt(const Storage& storage, const QString& relative,
                         std::function<QByteArray()> build);

// Moves a file to a new form: writes what `build` gives as writeBuilt does, reads the
// file back, and only when its bytes are those written and `check` accepts them removes
// `replaced` and its ".bak" (true). All on the writer thread, in order with the writes
// queued before and after. Raises FileError when the file cannot be written or the old
// one not removed; a file that does not read back leaves `replaced` in place (false).
QCoro::Task<bool> writeReplacing(const Storage& storage, const QString& relative,
                                 std::function<QByteArray()> build, const QString& replaced,
                                 std::function<bool(const char* data, size_t size)> check);

}  // namespace quorvel
