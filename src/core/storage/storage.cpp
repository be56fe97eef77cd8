#include "core/storage/storage.h"

#include <qcoro/qcorofuture.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Writes `bytes` to `fullPath`, creating parents; with `sync` the data reach the disk
// before this returns. Returns an error text, empty on success.
QString writeFile(const QString& fullPath, const QByteArray& bytes, bool sync) {
    const QString parent = QFileInfo(fullPath).absolutePath();
    if (!QDir().mkpath(parent)) {
        return u"Не удалось создать папку «%1»"_s.arg(QDir::toNativeSeparators(parent));
    }
    QFile file(fullPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return u"Не удалось записать файл «%1»: %2"_s.arg(QDir::toNativeSeparators(fullPath),
                                                          file.errorString());
    }
    if (file.write(bytes) != bytes.size() || !(sync ? syncHandle(file) : file.flush())) {
        QString err = file.errorString();
        file.close();
        return u"Не удалось записать файл «%1»: %2"_s.arg(QDir::toNativeSeparators(fullPath), err);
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

std::shared_ptr<JsonDocument> parseFile(const QString& fullPath) {
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    return parseJson(file.readAll());
}

}  // namespace

namespace storage_detail {

QCoro::Task<> runOnWriter(std::function<QString()> work) {
    QString error = co_await QtConcurrent::run(&writerPool(), std::move(work));
    if (!error.isEmpty()) {
        throw FileError(error);
    }
}

QCoro::Task<> runOnReader(std::function<void()> work) {
    co_await QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
}

}  // namespace storage_detail

Storage Storage::open(const std::optional<QString>& overrideDir) {
    if (overrideDir && !overrideDir->isEmpty()) {
        return Storage(*overrideDir);
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return Storage(base + QDir::separator() + u"data"_s);
}

Storage::Storage(QString dir) : dir_(std::move(dir)) {
    QDir().mkpath(dir_);
}

QString Storage::path(const QString& relative) const {
    return dir_ + QDir::separator() + relative;
}

std::shared_ptr<JsonDocument> Storage::readJsonFile(const QString& fullPath) {
    if (!QFileInfo::exists(fullPath)) {
        return nullptr;
    }
    if (auto doc = parseFile(fullPath)) {
        return doc;
    }
    const QString backup = fullPath + u".bak"_s;
    if (QFileInfo::exists(backup)) {
        return parseFile(backup);
    }
    return nullptr;
}

void Storage::writeJsonFile(const QString& fullPath, const QByteArray& json) {
    const QString tmp = fullPath + u".tmp"_s;
    QString error = writeFile(tmp, json, true);
    if (!error.isEmpty()) {
        throw FileError(error);
    }
    const auto target = fsPath(fullPath);
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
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
        throw FileError(u"Не удалось сохранить файл «%1»: %2"_s.arg(
            QDir::toNativeSeparators(fullPath), describe(ec)));
    }
    syncDirectory(QFileInfo(fullPath).absolutePath());
}

QCoro::Task<std::shared_ptr<JsonDocument>> Storage::readJson(const QString& relative) const {
    auto result = std::make_shared<std::shared_ptr<JsonDocument>>();
    const QString full = path(relative);
    co_await storage_detail::runOnReader([full, result] { *result = readJsonFile(full); });
    co_return std::move(*result);
}

QCoro::Task<> Storage::writeJson(const QString& relative, QByteArray json) const {
    const QString full = path(relative);
    co_await storage_detail::runOnWriter([full, json = std::move(json)]() -> QString {
        try {
            writeJsonFile(full, json);
        } catch (const FileError& e) {
            return e.message();
        }
        return {};
    });
}

QCoro::Task<std::optional<QString>> Storage::readText(const QString& relative) const {
    auto result = std::make_shared<std::optional<QString>>();
    const QString full = path(relative);
    co_await storage_detail::runOnReader([full, result] {
        QFile file(full);
        if (file.open(QIODevice::ReadOnly)) {
            *result = QString::fromUtf8(file.readAll());
        }
    });
    co_return std::move(*result);
}

QCoro::Task<std::optional<QByteArray>> Storage::readBytes(const QString& relative) const {
    auto result = std::make_shared<std::optional<QByteArray>>();
    const QString full = path(relative);
    co_await storage_detail::runOnReader([full, result] {
        QFile file(full);
        if (file.open(QIODevice::ReadOnly)) {
            *result = file.readAll();
        }
    });
    co_return std::move(*result);
}

QCoro::Task<> Storage::writeText(const QString& relative, QString text) const {
    const QString full = path(relative);
    co_await storage_detail::runOnWriter(
        [full, text = std::move(text)] { return writeFile(full, text.toUtf8(), false); });
}

QCoro::Task<> Storage::writeBytes(const QString& relative, QByteArray bytes) const {
    const QString full = path(relative);
    co_await storage_detail::runOnWriter(
        [full, bytes = std::move(bytes)] { return writeFile(full, bytes, false); });
}

QCoro::Task<> Storage::deleteFile(const QString& relative) const {
    const QString full = path(relative);
    co_await storage_detail::runOnWriter([full]() -> QString {
        QFile file(full);
        if (file.exists() && !file.remove()) {
            return u"Не удалось удалить файл «%1»: %2"_s.arg(QDir::toNativeSeparators(full),
                                                             file.errorString());
        }
        return {};
    });
}

QCoro::Task<> Storage::deleteDir(const QString& relative) const {
    const QString full = path(relative);
    co_await storage_detail::runOnWriter([full]() -> QString {
        QDir dir(full);
        if (dir.exists() && !dir.removeRecursively()) {
            return u"Не удалось удалить папку «%1»"_s.arg(QDir::toNativeSeparators(full));
        }
        return {};
    });
}

QCoro::Task<QString> Storage::tempDir(const QString& name) const {
    const QString full = path(u"tmp"_s + QDir::separator() + name);
    co_await storage_detail::runOnWriter([full]() -> QString {
        if (!QDir().mkpath(full)) {
            return u"Не удалось создать папку «%1»"_s.arg(QDir::toNativeSeparators(full));
        }
        return {};
    });
    co_return full;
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
