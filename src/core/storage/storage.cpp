#include "core/storage/storage.h"

#include "core/storage/built_files.h"

#include <qcoro/qcorofuture.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

std::filesystem::path fsPath(const QString& p) {
#ifdef Q_OS_WIN
    return std::filesystem::path(p.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(p).toStdString());
#endif
}

QString describe(const std::error_code& ec) {
    return QString::fromLocal8Bit(ec.message());
}

bool syncHandle(QFile& file) {
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_WIN
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

void syncDirectory([[maybe_unused]] const QString& dir) {
#ifndef Q_OS_WIN
    int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

// Everything the program creates in the data directory is for its user alone: on
// Windows the per-user profile's ACL sees to that, elsewhere the modes do.
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions kOwnerDir = kOwnerFile | QFile::ExeOwner;

// Creates `dir` with its missing parents, each new one owner-only.
bool makePath(const QString& dir) {
    const QFileInfo info(dir);
    if (info.isDir()) {
        return true;
    }
    const QString absolute = info.absoluteFilePath();
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !makePath(parent)) {
        return false;
    }
    return QDir().mkdir(absolute, kOwnerDir) || QFileInfo(absolute).isDir();
}

// Takes the group's and others' rights away from the data directory and from
// everything under it (a directory left by an earlier version or made by hand).
// Symbolic links are neither followed nor changed.
void tightenTree([[maybe_unused]] const QString& dir) {
#ifndef Q_OS_WIN
    namespace fs = std::filesystem;
    constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
    auto tighten = [](const fs::path& p, const fs::file_status& status) {
        std::error_code ec;
        if (!fs::is_symlink(status) && (status.permissions() & others) != fs::perms::none) {
            fs::permissions(p, others, fs::perm_options::remove | fs::perm_options::nofollow, ec);
        }
    };
    std::error_code ec;
    const fs::path root = fsPath(dir);
    tighten(root, fs::symlink_status(root, ec));
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        tighten(it->path(), it->symlink_status(ec));
    }
#endif
}

QString cannotWrite(const QString& fullPath, const QString& reason) {
    return u"Не удалось записать файл «%1»: %2."_s.arg(QDir::toNativeSeparators(fullPath), reason);
}

// What goes into a file: writes it into the open file, false when a write failed.
using FileContent = std::function<bool(QFile& file)>;

FileContent bytesContent(const QByteArray& bytes) {
    return [&bytes](QFile& file) {
        return file.write(bytes) == bytes.size();
    };
}

// Writes the content to `fullPath`, creating parents; the data reach the disk before this
// returns. Returns an error text naming `shownPath`, empty on success.
QString writeSynced(const QString& fullPath, const FileContent& content, const QString& shownPath) {
    const QString parent = QFileInfo(fullPath).absolutePath();
    if (!makePath(parent)) {
        return u"Не удалось создать папку «%1»."_s.arg(QDir::toNativeSeparators(parent));
    }
    QFile file(fullPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerFile)) {
        return cannotWrite(shownPath, file.errorString());
    }
    if (!content(file) || !syncHandle(file)) {
        QString err = file.errorString();
        file.close();
        return cannotWrite(shownPath, err);
    }
    file.close();
    return {};
}

QThreadPool& writerPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// The whole file, or none when it cannot be read.
std::optional<QByteArray> readWhole(const QString& fullPath) {
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

}  // namespace

namespace storage_detail {

bool fileExists(const QString& fullPath) {
    return QFileInfo::exists(fullPath);
}

namespace {

// The open file read into memory (a byte array, so followed by a NUL) and handed on.
bool useWholeFile(QFile& file, const std::function<void(const char*, size_t)>& use) {
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return false;
    }
    use(bytes.constData(), size_t(bytes.size()));
    return true;
}

}  // namespace

// A large file is mapped rather than read into a fresh buffer: its pages come straight
// from the file cache. Files are replaced by rename, never rewritten in place, so a
// mapping never sees a file change under it. The bytes are followed by a NUL: a file
// that does not end inside a page (of 4 KB or any multiple of it) has the zeros the
// system fills the rest of its last page with; any other is read into a byte array.
bool withFileBytes(const QString& fullPath, const std::function<void(const char*, size_t)>& use) {
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const qint64 size = file.size();
    if (size > 0 && size % 4096 != 0) {
        if (const uchar* mapped = file.map(0, size); mapped && mapped[size] == 0) {
            use(reinterpret_cast<const char*>(mapped), size_t(size));
            return true;
        }
    }
    return useWholeFile(file, use);
}

bool withMappedBytes(const QString& fullPath, const std::function<void(const char*, size_t)>& use) {
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const qint64 size = file.size();
    if (size == 0) {
        use("", 0);
        return true;
    }
    if (const uchar* mapped = file.map(0, size)) {
        use(reinterpret_cast<const char*>(mapped), size_t(size));
        return true;
    }
    return useWholeFile(file, use);
}

QCoro::Task<> runOnWriter(std::function<QString()> work) {
    QString error = co_await QtConcurrent::run(&writerPool(), std::move(work));
    if (!error.isEmpty()) {
        throw FileError(error);
    }
}

QCoro::Task<> runOnReader(std::function<void()> work) {
    co_await QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
}

std::shared_ptr<JsonDocument> parseJsonOrRaise(const char* data, size_t size) {
    std::shared_ptr<JsonDocument> doc = parseJson(data, size);
    if (!doc) {
        throw JsonSyntaxError(QString());
    }
    return doc;
}

}  // namespace storage_detail

std::optional<QString> Storage::dataDirOverride() {
    if (!qEnvironmentVariableIsSet("QUORVEL_DATA")) {
        return std::nullopt;
    }
    return qEnvironmentVariable("QUORVEL_DATA");
}

Storage Storage::open(const std::optional<QString>& overrideDir) {
    if (overrideDir && !overrideDir->isEmpty()) {
        return Storage(*overrideDir);
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return Storage(base + QDir::separator() + u"data"_s);
}

Storage::Storage(QString dir) : dir_(std::move(dir)) {
    makePath(dir_);
    // First on the writer thread, so that it is done before any file is written.
    (void)QtConcurrent::run(&writerPool(), [dir = dir_] { tightenTree(dir); });
}

QString Storage::path(const QString& relative) const {
    return dir_ + QDir::separator() + relative;
}

std::shared_ptr<JsonDocument> Storage::readJsonFile(const QString& fullPath) {
    return readJsonTextFile<std::shared_ptr<JsonDocument>>(fullPath,
                                                           &storage_detail::parseJsonOrRaise)
        .value_or(nullptr);
}

namespace {

// Replaces `fullPath` by `bytes` so that at every moment a complete version exists: the
// new content goes to ".tmp" and reaches the disk, then takes the target's name in one
// atomic rename. With `keepBackup` the previous version stays as ".bak".
void replaceFile(const QString& fullPath, const FileContent& content, bool keepBackup) {
    const QString tmp = fullPath + u".tmp"_s;
    QString error = writeSynced(tmp, content, fullPath);
    if (!error.isEmpty()) {
        throw FileError(error);
    }
    const auto target = fsPath(fullPath);
    std::error_code ec;
    if (keepBackup && std::filesystem::exists(target, ec)) {
        // Keep the previous version as ".bak". A hard link costs nothing and survives
        // the rename below; where links are not possible the file is copied. A failure
        // here only loses the backup.
        const auto backup = fsPath(fullPath + u".bak"_s);
        std::filesystem::remove(backup, ec);
        std::filesystem::create_hard_link(target, backup, ec);
        if (ec) {
            std::filesystem::copy_file(target, backup,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    std::filesystem::rename(fsPath(tmp), target, ec);
    if (ec) {
        throw FileError(cannotWrite(fullPath, describe(ec)));
    }
    syncDirectory(QFileInfo(fullPath).absolutePath());
}

}  // namespace

namespace {

// Many files at once, each as crash-safe as replaceFile but the disk waited for once:
// every ".tmp" is written, then all reach the disk together, then each takes its name.
QList<bool> writeAllThenSync(const QStringList& fullPaths,
                             const QList<std::pair<QString, QByteArray>>& files) {
    QList<bool> written(fullPaths.size(), false);
    std::vector<std::unique_ptr<QFile>> open;
    open.reserve(size_t(fullPaths.size()));
    QStringList dirOf;  // each file's directory
    dirOf.reserve(fullPaths.size());
    QSet<QString> made;  // the batch's files mostly share one directory: made once
    for (qsizetype i = 0; i < fullPaths.size(); ++i) {
        open.push_back(nullptr);
        dirOf.append(QFileInfo(fullPaths[i]).absolutePath());
        if (!made.contains(dirOf[i])) {
            if (!makePath(dirOf[i])) {
                continue;
            }
            made.insert(dirOf[i]);
        }
        auto file = std::make_unique<QFile>(fullPaths[i] + u".tmp"_s);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerFile)) {
            continue;
        }
        if (file->write(files[i].second) != files[i].second.size() || !file->flush()) {
            file->close();
            file->remove();
            continue;
        }
        written[i] = true;
        open.back() = std::move(file);
    }
#ifdef Q_OS_LINUX
    // One flush of the file system instead of one per file (each costs a journal commit).
    bool synced = false;
    for (const auto& file : open) {
        if (file) {
            synced = ::syncfs(file->handle()) == 0;
            break;
        }
    }
#else
    constexpr bool synced = false;
#endif
    QSet<QString> dirs;
    for (qsizetype i = 0; i < fullPaths.size(); ++i) {
        QFile* file = open[size_t(i)].get();
        if (!file) {
            continue;
        }
        if (!synced && !syncHandle(*file)) {
            written[i] = false;
        }
        file->close();
        std::error_code ec;
        if (written[i]) {
            std::filesystem::rename(fsPath(file->fileName()), fsPath(fullPaths[i]), ec);
        }
        if (!written[i] || ec) {
            written[i] = false;
            file->remove();
            continue;
        }
        dirs.insert(dirOf[i]);
    }
    for (const QString& dir : std::as_const(dirs)) {
        syncDirectory(dir);
    }
    return written;
}

}  // namespace

void Storage::writeJsonFile(const QString& fullPath, const QByteArray& json) {
    replaceFile(fullPath, bytesContent(json), true);
}

void Storage::writeJsonFileStreamed(const QString& fullPath,
                                    const std::function<void(JsonOut& out)>& write) {
    replaceFile(
        fullPath,
        [&write](QFile& file) {
            bool ok = true;
            JsonOut out;
            out.streamTo([&ok, &file](const char* data, qsizetype size) {
                ok = ok && file.write(data, size) == size;
            });
            write(out);
            out.flush();
            return ok;
        },
        true);
}

// The asynchronous operations below hand their work to a worker thread. None of them
// builds a lambda inside a co_await expression: GCC 12 destroys such a temporary twice.

namespace {

// Runs a throwing file operation on the writer thread; its FileError is raised to the
// awaiting coroutine.
QCoro::Task<> onWriter(std::function<void()> work) {
    return storage_detail::runOnWriter([work = std::move(work)]() -> QString {
        try {
            work();
        } catch (const FileError& e) {
            return e.message();
        }
        return {};
    });
}

}  // namespace

namespace {

// Runs `work` on the writer thread after everything queued before it, and waits.
void onWriterNow(const std::function<void()>& work) {
    const QString error = QtConcurrent::run(&writerPool(), [&work]() -> QString {
                              try {
                                  work();
                              } catch (const FileError& e) {
                                  return e.message();
                              }
                              return {};
                          }).result();
    if (!error.isEmpty()) {
        throw FileError(error);
    }
}

}  // namespace

void Storage::writeJsonNow(const QString& relative, const QByteArray& json) const {
    onWriterNow([&] { writeJsonFile(path(relative), json); });
}

void Storage::deleteFileNow(const QString& relative) const {
    onWriterNow([&] {
        QFile file(path(relative));
        if (file.exists() && !file.remove()) {
            throw FileError(u"Не удалось удалить файл «%1»: %2."_s.arg(
                QDir::toNativeSeparators(file.fileName()), file.errorString()));
        }
    });
}

QCoro::Task<std::shared_ptr<JsonDocument>> Storage::readJson(const QString& relative) const {
    return storage_detail::valueOnReader<std::shared_ptr<JsonDocument>>(
        [full = path(relative)] { return readJsonFile(full); });
}

QCoro::Task<std::optional<QString>> Storage::readText(const QString& relative) const {
    return storage_detail::valueOnReader<std::optional<QString>>(
        [full = path(relative)]() -> std::optional<QString> {
            if (std::optional<QByteArray> bytes = readWhole(full)) {
                return QString::fromUtf8(*bytes);
            }
            return std::nullopt;
        });
}

QCoro::Task<> Storage::writeJson(const QString& relative, QByteArray json) const {
    return onWriter([full = path(relative), json = std::move(json)] { writeJsonFile(full, json); });
}

QCoro::Task<> Storage::writeJsonStreamed(const QString& relative,
                                         std::function<void(JsonOut& out)> write) const {
    // `write` and what it holds are released on the writer thread, once the file is done.
    return onWriter([full = path(relative), write = std::move(write)]() mutable {
        auto release = qScopeGuard([&write] { write = nullptr; });
        writeJsonFileStreamed(full, write);
    });
}

QCoro::Task<> writeBuilt(const Storage& storage, const QString& relative,
                         std::function<QByteArray()> build) {
    // `build` and what it holds are released on the writer thread, once the file is done.
    return onWriter([full = storage.path(relative), build = std::move(build)]() mutable {
        auto release = qScopeGuard([&build] { build = nullptr; });
        const QByteArray bytes = build();
        replaceFile(full, bytesContent(bytes), true);
    });
}

QCoro::Task<bool> writeReplacing(const Storage& storage, const QString& relative,
                                 std::function<QByteArray()> build, const QString& replaced,
                                 std::function<bool(const char*, size_t)> check) {
    auto done = std::make_shared<bool>(false);
    QCoro::Task<> work =
        onWriter([full = storage.path(relative), old = storage.path(replaced),
                  build = std::move(build), check = std::move(check), done]() mutable {
            auto release = qScopeGuard([&] {
                build = nullptr;
                check = nullptr;
            });
            const QByteArray bytes = build();
            replaceFile(full, bytesContent(bytes), true);
            bool same = false;
            try {
                storage_detail::withMappedBytes(full, [&](const char* data, size_t size) {
                    same = QByteArrayView(data, qsizetype(size)) == QByteArrayView(bytes) &&
                           check(data, size);
                });
            } catch (const std::exception&) {
                same = false;
            }
            if (!same) {
                return;
            }
            for (const QString& gone : {old, QString(old + u".bak"_s)}) {
                QFile file(gone);
                if (file.exists() && !file.remove()) {
                    throw FileError(u"Не удалось удалить файл «%1»: %2."_s.arg(
                        QDir::toNativeSeparators(gone), file.errorString()));
                }
            }
            syncDirectory(QFileInfo(old).absolutePath());
            *done = true;
        });
    return storage_detail::valueAfter(std::move(work), std::move(done));
}

QCoro::Task<std::optional<QByteArray>> Storage::readBytes(const QString& relative) const {
    return storage_detail::valueOnReader<std::optional<QByteArray>>(
        [full = path(relative)] { return readWhole(full); });
}

QCoro::Task<> Storage::writeText(const QString& relative, QString text) const {
    return writeBytes(relative, text.toUtf8());
}

// A crash in the middle must not leave a cut-off file behind (a cached message source
// would be shown truncated for good), so the bytes go through ".tmp" and a rename too.
QCoro::Task<> Storage::writeBytes(const QString& relative, QByteArray bytes) const {
    return onWriter([full = path(relative), bytes = std::move(bytes)] {
        replaceFile(full, bytesContent(bytes), false);
    });
}

QCoro::Task<QList<bool>> Storage::writeBytesMany(
    QList<std::pair<QString, QByteArray>> files) const {
    auto written = std::make_shared<QList<bool>>();
    QStringList full;
    full.reserve(files.size());
    for (const auto& file : std::as_const(files)) {
        full.append(path(file.first));
    }
    QCoro::Task<> work = storage_detail::runOnWriter(
        [written, full = std::move(full), files = std::move(files)]() -> QString {
            *written = writeAllThenSync(full, files);
            return {};
        });
    return storage_detail::valueAfter(std::move(work), std::move(written));
}

QCoro::Task<> Storage::deleteFile(const QString& relative) const {
    return storage_detail::runOnWriter([full = path(relative)]() -> QString {
        QFile file(full);
        if (file.exists() && !file.remove()) {
            return u"Не удалось удалить файл «%1»: %2."_s.arg(QDir::toNativeSeparators(full),
                                                              file.errorString());
        }
        return {};
    });
}

QCoro::Task<> Storage::deleteDir(const QString& relative) const {
    return storage_detail::runOnWriter([full = path(relative)]() -> QString {
        QDir dir(full);
        if (dir.exists() && !dir.removeRecursively()) {
            return u"Не удалось удалить папку «%1»."_s.arg(QDir::toNativeSeparators(full));
        }
        return {};
    });
}

QCoro::Task<QString> Storage::tempDir(const QString& name) const {
    auto full = std::make_shared<QString>(path(u"tmp"_s + QDir::separator() + name));
    QCoro::Task<> work = storage_detail::runOnWriter([full]() -> QString {
        if (!makePath(*full)) {
            return u"Не удалось создать папку «%1»."_s.arg(QDir::toNativeSeparators(*full));
        }
        return {};
    });
    return storage_detail::valueAfter(std::move(work), std::move(full));
}

namespace {

// Names Windows keeps for devices, whatever the extension ("nul.txt" too).
bool isDeviceName(const QString& name) {
    static const QRegularExpression device(
        u"^(con|prn|aux|nul|conin\\$|conout\\$|(com|lpt)[0-9\u00b9\u00b2\u00b3])$"_s,
        QRegularExpression::CaseInsensitiveOption);
    const QString stem = name.section(u'.', 0, 0).trimmed();
    return device.match(stem).hasMatch();
}

// Cuts `name` to at most `units` UTF-16 units and `bytes` UTF-8 bytes, never inside a
// surrogate pair.
QString cutTo(const QString& name, qsizetype units, qsizetype bytes) {
    QString out;
    qsizetype used = 0;
    for (qsizetype i = 0; i < name.size();) {
        const qsizetype width = name[i].isHighSurrogate() && i + 1 < name.size() ? 2 : 1;
        const QStringView piece = QStringView(name).sliced(i, width);
        const qsizetype pieceBytes = piece.toUtf8().size();
        if (out.size() + width > units || used + pieceBytes > bytes) {
            break;
        }
        out += piece;
        used += pieceBytes;
        i += width;
    }
    return out;
}

}  // namespace

QString safeFileName(const QString& name) {
    // 255 is the limit of the file systems; the rest leaves room for the ".tmp" a
    // crash-safe write puts beside the file.
    constexpr qsizetype kMaxName = 250;
    QString cleaned;
    cleaned.reserve(name.size());
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool unsafe = u < 0x20 || u == 0x7f || QStringView(u"\\/:*?\"<>|").contains(c);
        cleaned.append(unsafe ? QChar(u'_') : c);
    }
    // Windows drops trailing dots and spaces, which could leave nothing or another name.
    while (!cleaned.isEmpty() && (cleaned.back() == u'.' || cleaned.back().isSpace())) {
        cleaned.chop(1);
    }
    while (!cleaned.isEmpty() && cleaned.front().isSpace()) {
        cleaned.remove(0, 1);
    }
    if (cleaned.isEmpty() || cleaned == u"."_s || cleaned == u".."_s) {
        return u"вложение"_s;
    }
    if (isDeviceName(cleaned)) {
        cleaned.prepend(u'_');
    }
    if (cleaned.size() > kMaxName || cleaned.toUtf8().size() > kMaxName) {
        // The extension stays when it is short; the rest of the name is cut.
        const qsizetype dot = cleaned.lastIndexOf(u'.');
        const QString extension =
            dot > 0 && cleaned.size() - dot <= 16 ? cleaned.mid(dot) : QString();
        const QString stem = cleaned.left(cleaned.size() - extension.size());
        cleaned = cutTo(stem, kMaxName - extension.size(), kMaxName - extension.toUtf8().size()) +
                  extension;
    }
    return cleaned;
}

QString safeName(const QString& text) {
    quint32 hash = 2166136261u;
    for (char byte : text.toUtf8()) {
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    QString cleaned;
    cleaned.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                        (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        cleaned.append(ok ? c : QChar(u'_'));
    }
    if (cleaned.size() > 40) {
        cleaned.truncate(40);
    }
    return cleaned + u'_' + QString::number(hash, 16);
}

}  // namespace quorvel
