#pragma once

// The local full-text index of message bodies: one SQLite file in the data directory
// (WAL, owner-only) with an FTS5 table of subject, people, text and attachment names,
// stemmed for Russian and English (word_forms.h). The index holds no text of its own
// beyond the subject: snippets are made from the body files.
//
// Every write is queued to one worker thread and applied in batched transactions; a
// search runs on a second worker with its own connection, and a newer search stops an
// older one. Rows are keyed by account, folder, UIDVALIDITY and UID. A row that leaves
// (expunge, UIDVALIDITY change) is kept as a tombstone that a move found later can take
// up again by Message-ID; when tombstones pile up, or the file is damaged, the index is
// made anew and rebuilt() asks the owner to feed it again.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel {

// Where one indexed copy of a message lies.
struct IndexKey {
    QString accountId;
    QString folderPath;
    qint64 uidValidity = 0;
    qint64 uid = 0;

    bool operator==(const IndexKey&) const = default;
};

// What is indexed of one message.
struct IndexedMessage {
    IndexKey key;
    QString messageId;
    qint64 date = 0;  // ms since epoch
    QString subject;
    QString people;  // names and addresses of the sender and the recipients
    QString text;    // the plain text of the body
    QString files;   // attachment names
};

struct BodyHit {
    IndexKey key;
    qint64 date = 0;
    QString subject;
};

class BodyIndex : public QObject {
    Q_OBJECT

public:
    // Opens (or creates) the index file on the worker; a file that cannot be used is
    // made anew there. Nothing here waits for the disk.
    explicit BodyIndex(QString filePath, QObject* parent = nullptr);
    // Finishes the write under way and drops what is still queued (it is indexed again
    // at the next start).
    ~BodyIndex() override;

    const QString& filePath() const { return path_; }

    // ---- writes, queued in order ----
    void add(IndexedMessage message);
    // Runs `make` on the worker when the key is not indexed yet (nor known as gone):
    // reading and parsing a body file belongs there. `make` may give none.
    void addIfMissing(IndexKey key, std::function<std::optional<IndexedMessage>()> make);
    // The same for `count` messages whose keys `keyAt` gives (`make` gets the same
    // position), both called on the worker: a folder of many thousand headers is handed
    // over without building anything for each on the calling thread, and the worker goes
    // through them a slice at a time, so other writes are not held up behind them.
    void addMissing(qsizetype count, std::function<IndexKey(qsizetype)> keyAt,
                    std::function<std::optional<IndexedMessage>(qsizetype)> make);
    // Expunged messages leave.
    void remove(QList<IndexKey> keys);
    // Every row of the folder whose UIDVALIDITY is not `keep` leaves (all with none: the
    // folder is gone). Rows that left with a UIDVALIDITY change are never taken up again.
    void dropFolder(QString accountId, QString folderPath, std::optional<qint64> keep);
    // Every row of the account goes, from the file too.
    void dropAccount(QString accountId);
    // A message that appeared at `key`: when a row of the same account and Message-ID
    // left before (a move), it is taken up under the new key instead of indexed again.
    void adopt(IndexKey key, QString messageId);

    // Writes queued and not taken up by the worker yet.
    qsizetype queued();
    // Resolves once every write queued before has been applied.
    QCoro::Task<> flush();

    // ---- reads ----
    // Newest first, at most `limit`. None when a newer search started meanwhile.
    QCoro::Task<std::optional<QList<BodyHit>>> search(QString query, int limit = 50);
    // Whether the key is indexed (and not gone): for checks and tests.
    QCoro::Task<bool> contains(IndexKey key);
    // Number of indexed messages (gone ones not counted).
    QCoro::Task<qint64> count();
    // The same, on the calling thread: for tools and tests.
    std::optional<QList<BodyHit>> searchNow(const QString& query, int limit = 50);

    // Gone rows beyond which (and beyond a quarter of the live ones) the index is made
    // anew at the next opening.
    qint64 compactAfter = 5000;

Q_SIGNALS:
    // The index was made anew (damaged, compacted, an account left): feed it again.
    void rebuilt();

private:
    struct Writer;
    struct Reader;
    using Op = std::function<void(Writer&)>;
    void enqueue(Op op);
    struct MissingBatch;
    void addMissingFrom(std::shared_ptr<const MissingBatch> batch, qsizetype from);
    void drain();
    void openWriter();
    void recreate(bool damaged);
    std::optional<QList<BodyHit>> runSearch(const QByteArray& match, int limit, quint64 generation);

    QString path_;
    QThreadPool writerPool_;
    QThreadPool readerPool_;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Reader> reader_;
    std::mutex queueMutex_;
    std::deque<Op> queue_;
    bool draining_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<quint64> searchGeneration_{0};
    // Held by a search while it uses its connection, and by the writer while it replaces
    // the file.
    std::mutex readerMutex_;
};

}  // namespace quorvel
