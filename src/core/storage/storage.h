#pragma once

// The data directory: JSON files written crash-safely, cached message sources and
// scratch directories. Storage is the only code that touches it. Operations take
// paths relative to the directory with "/" between their own components.
//
// File work runs on one background writer thread, in the order it was requested,
// so two writes of the same file never interleave and the UI thread never waits
// for the disk.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/models/json.h"

namespace quorvel {

class Storage {
public:
    // Locates and creates the data directory: `overrideDir` (the value of QUORVEL_DATA)
    // when given, else the per-user application data directory joined with "data".
    // An empty override counts as none.
    static Storage open(const std::optional<QString>& overrideDir);
    // The value of the environment variable QUORVEL_DATA, none when it is not set.
    static std::optional<QString> dataDirOverride();
    // Uses `dir` directly (created when missing). The directory and everything in it is
    // made owner-only (Linux, macOS), existing entries too.
    explicit Storage(QString dir);

    const QString& dir() const { return dir_; }
    // dir + the platform's separator + relative path.
    QString path(const QString& relative) const;

    // The decoded JSON value, or none when the file is absent, or it and its ".bak"
    // are unreadable. Never raises.
    QCoro::Task<std::shared_ptr<JsonDocument>> readJson(const QString& relative) const;

    // Reads and converts on the background thread; `convert` gets the decoded value
    // (never null) and may raise, which gives none. Use it for large files.
    template <class T>
    QCoro::Task<std::optional<T>> readJsonAs(const QString& relative,
                                             std::function<T(const JsonValue&)> convert) const;

    // Like readJsonAs, for readers that take the JSON text itself, such as
    // FolderCache::fromJsonText: the file is mapped, not copied, and no document is built;
    // `data[size]` is a NUL.
    // `parse` raises JsonSyntaxError for text that is not JSON, which moves on to ".bak"
    // exactly as readJson does; any other error it raises gives none.
    template <class T>
    QCoro::Task<std::optional<T>> readJsonTextAs(
        const QString& relative, std::function<T(const char* data, size_t size)> parse) const;

    // Writes compact JSON crash-safely: ".tmp" written and synced, old target kept
    // as ".bak", atomic rename, directory synced. Raises FileError.
    QCoro::Task<> writeJson(const QString& relative, QByteArray json) const;
    // The same for a large record: `write` runs on the writer thread and its JSON reaches
    // the file through a small buffer, never as one piece in memory. Whatever `write`
    // needs must be its own (a copy), since the caller goes on at once.
    QCoro::Task<> writeJsonStreamed(const QString& relative,
                                    std::function<void(JsonOut& out)> write) const;

    QCoro::Task<std::optional<QString>> readText(const QString& relative) const;
    // The file's bytes, or none when it does not exist.
    QCoro::Task<std::optional<QByteArray>> readBytes(const QString& relative) const;
    // Creates missing parents and replaces the file as a whole (through ".tmp" and a
    // rename, so a crash leaves the old or the new file, never a cut-off one).
    QCoro::Task<> writeText(const QString& relative, QString text) const;
    QCoro::Task<> writeBytes(const QString& relative, QByteArray bytes) const;
    // Many (relative path, bytes) files, each replaced as writeBytes does, with one wait
    // for the disk for all of them: for bulk downloads. Which were written; a file that
    // failed (no room, no rights) is left as it was.
    QCoro::Task<QList<bool>> writeBytesMany(QList<std::pair<QString, QByteArray>> files) const;
    QCoro::Task<> deleteFile(const QString& relative) const;
    QCoro::Task<> deleteDir(const QString& relative) const;
    // Creates "tmp" + separator + name when missing and returns its full path.
    QCoro::Task<QString> tempDir(const QString& name) const;

    // The same, waiting on the calling thread until the file is written (after the
    // writes queued before it): for the last saves when the program quits.
    void writeJsonNow(const QString& relative, const QByteArray& json) const;
    void deleteFileNow(const QString& relative) const;

    // Synchronous forms, for the background thread and for tools.
    static std::shared_ptr<JsonDocument> readJsonFile(const QString& fullPath);
    template <class T>
    static std::optional<T> readJsonTextFile(
        const QString& fullPath, const std::function<T(const char* data, size_t size)>& parse);
    static void writeJsonFile(const QString& fullPath, const QByteArray& json);  // FileError
    static void writeJsonFileStreamed(const QString& fullPath,
                                      const std::function<void(JsonOut& out)>& write);

private:
    QString dir_;
};

// A name from a message (an attachment's) as a file name that every supported system
// can create: no path separators, control characters or characters Windows refuses,
// no trailing dots or spaces, no device name (CON, NUL, COM1…), at most 250 characters
// and 250 UTF-8 bytes (the limit is 255, and ".tmp" must fit beside it) with the
// extension kept. An empty result becomes "вложение".
QString safeFileName(const QString& name);

// The file-name form of a folder path: cleaned to [A-Za-z0-9_-], cut to 40
// characters, then "_" and the FNV-1a hash of the path's UTF-8 bytes in hex.
QString safeName(const QString& text);

namespace storage_detail {
// Runs `work` on the writer thread; an error text it returns is raised as FileError.
QCoro::Task<> runOnWriter(std::function<QString()> work);
QCoro::Task<> runOnReader(std::function<void()> work);

// Hands the bytes of the file to `use` (mapped where possible), followed by a NUL;
// false when the file cannot be read. What `use` raises passes through.
bool fileExists(const QString& fullPath);
bool withFileBytes(const QString& fullPath, const std::function<void(const char*, size_t)>& use);

// Awaits `work`, then gives what it left in `result`.
template <class T>
QCoro::Task<T> valueAfter(QCoro::Task<> work, std::shared_ptr<T> result) {
    co_await std::move(work);
    co_return std::move(*result);
}

// What `work` returns, computed on a reader thread. Not a coroutine itself: the lambda
// below must not be built inside a co_await expression (GCC 12 destroys such a
// temporary twice).
template <class T>
QCoro::Task<T> valueOnReader(std::function<T()> work) {
    auto result = std::make_shared<T>();
    QCoro::Task<> done = runOnReader([result, work = std::move(work)] { *result = work(); });
    return valueAfter(std::move(done), std::move(result));
}

// The parsed document; JsonSyntaxError when the text is not JSON.
std::shared_ptr<JsonDocument> parseJsonOrRaise(const char* data, size_t size);
}  // namespace storage_detail

template <class T>
std::optional<T> Storage::readJsonTextFile(
    const QString& fullPath, const std::function<T(const char* data, size_t size)>& parse) {
    std::optional<T> result;
    // True when the file was read and its text was JSON (whatever its shape).
    auto attempt = [&](const QString& path) {
        result.reset();
        try {
            return storage_detail::withFileBytes(
                path, [&](const char* data, size_t size) { result = parse(data, size); });
        } catch (const JsonSyntaxError&) {
            return false;
        } catch (const std::exception&) {
            return true;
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

template <class T>
QCoro::Task<std::optional<T>> Storage::readJsonTextAs(
    const QString& relative, std::function<T(const char* data, size_t size)> parse) const {
    return storage_detail::valueOnReader<std::optional<T>>(
        [full = path(relative), parse = std::move(parse)] {
            return readJsonTextFile<T>(full, parse);
        });
}

template <class T>
QCoro::Task<std::optional<T>> Storage::readJsonAs(
    const QString& relative, std::function<T(const JsonValue&)> convert) const {
    return readJsonTextAs<T>(relative,
                             [convert = std::move(convert)](const char* data, size_t size) {
                                 return convert(*storage_detail::parseJsonOrRaise(data, size));
                             });
}

}  // namespace quorvel
