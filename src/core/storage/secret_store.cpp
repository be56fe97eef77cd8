#include "core/storage/secret_store.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>

#include "core/errors.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <class J>
std::unique_ptr<J, JobDeleter> makeJob(const QString& service, const QString& name) {
    std::unique_ptr<J, JobDeleter> job(new J(service));
    job->setAutoDelete(false);
    job->setKey(name);
    job->setInsecureFallback(false);
    return job;
}

// A job may report synchronously from start() (no bus, for one); the first
// connection catches that case, the awaited one every later report.
QCoro::Task<> finish(QKeychain::Job* job) {
    bool done = false;
    auto conn = QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done = true; });
    job->start();
    if (!done) {
        co_await qCoro(job, &QKeychain::Job::finished);
    }
    QObject::disconnect(conn);
}

[[noreturn]] void raise(const QKeychain::Job& job, const QString& what) {
    // The entry name is safe to show; the value never appears in an error.
    throw SecretStoreError(
        u"Защищённое хранилище паролей недоступно (%1): %2"_s.arg(what, job.errorString()));
}

}  // namespace

SecureSecretStore::SecureSecretStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> SecureSecretStore::read(const QString& name) const {
    auto job = makeJob<QKeychain::ReadPasswordJob>(service_, name);
    co_await finish(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        raise(*job, u"чтение «%1»"_s.arg(name));
    }
    co_return job->textData();
}

QCoro::Task<> SecureSecretStore::write(const QString& name, const QString& value) const {
    auto job = makeJob<QKeychain::WritePasswordJob>(service_, name);
    job->setTextData(value);
    co_await finish(job.get());
    if (job->error() != QKeychain::NoError) {
        raise(*job, u"запись «%1»"_s.arg(name));
    }
}

QCoro::Task<> SecureSecretStore::remove(const QString& name) const {
    auto job = makeJob<QKeychain::DeletePasswordJob>(service_, name);
    co_await finish(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        raise(*job, u"удаление «%1»"_s.arg(name));
    }
}

}  // namespace quorvel
