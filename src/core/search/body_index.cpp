// The body index: its schema, the writer's batches, tombstones and rebuilds, searches.

#include "core/search/body_index.h"

#include <qcoro/qcorofuture.h>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include "core/search/sqlite_db.h"
#include "core/search/word_forms.h"

namespace quorvel {

using namespace sqlite;

namespace {

constexpr int kSchemaVersion = 2;
// Writes of one transaction: enough to make a commit cheap per message, few enough that
// a crash loses little.
constexpr int kBatch = 256;
// A transaction is committed after this long even when its batch is not through, so a
// crash loses little and searches see new rows soon.
constexpr qint64 kCommitAfterMs = 250;
// Keys of addMissing looked at in one write.
constexpr qsizetype kSlice = 64;
// Ids grow with the message's date, so the newest hits come first straight from the
// full-text index: the date in minutes times this, plus a counter within the minute (a
// busier minute goes on into the next one's ids). The index stores each id as the
// difference to the one before it, so ids close together keep it small.
constexpr qint64 kIdsPerMinute = 16;

// msg holds one row per message and body its words, tied together by msg.id = body.rowid. body is
// contentless: the texts cannot be read back from it, so an emptied index must be fed again from
// outside. detail=column records the column of a word but not its position, which rules out phrase
// queries. gone is NULL for a live row, a positive time for one that adopt() may take up again,
// and a negative time for one it may not.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS msg("
    " id INTEGER PRIMARY KEY, account TEXT NOT NULL, folder TEXT NOT NULL,"
    " validity INTEGER NOT NULL, uid INTEGER NOT NULL, message_id TEXT,"
    " date INTEGER NOT NULL, subject TEXT NOT NULL, gone INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS msg_key ON msg(account, folder, validity, uid);"
    "CREATE INDEX IF NOT EXISTS msg_mid ON msg(account, message_id) WHERE message_id IS NOT NULL;"
    "CREATE VIRTUAL TABLE IF NOT EXISTS body USING fts5(subject, people, text, files,"
    " content='', detail=column, tokenize='quorvel remove_diacritics 2');";

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// An empty file that only the owner may read and write: SQLite gives its -wal and -shm
// files the same permissions.
void createOwnerOnly(const QString& path) {
    // The file has to exist with its permissions before SQLite opens it, since SQLite would
    // otherwise create it with default ones. Setting them again below also covers a file that was
    // there already.
    QFile file(path);
    if (!file.exists()) {
        file.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner);
        file.close();
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

void removeFiles(const QString& path) {
    // The side files must go with the main one: a -wal left behind belongs to the deleted database
    // and must not meet its successor.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile::remove(path + QLatin1String(suffix));
    }
}

// Writer and reader both connect through here, because a custom tokenizer is known only to the
// connection it was registered on and the schema names one. The busy timeout lets a connection
// wait up to five seconds for the other's lock instead of failing at once.
DbPtr openIndexDb(const QString& path, bool create) {
    DbPtr db = openDb(path, create);
    sqlite3_busy_timeout(db.get(), 5000);
    registerWordForms(db.get());
    return db;
}

}  // namespace

// The writer's connection and statements; used on the writer thread only.
struct BodyIndex::Writer {
    // Has to stay the first member: recreate() keeps the connection and drops the statements with
    // Writer{std::move(w.db)}, which fills the members in order.
    DbPtr db;
    std::unique_ptr<Statement> find, insertMsg, insertBody, maxId, idTaken, markGone, markKey,
        findGone, rekey;

    // Needs the tables to exist, as SQLite compiles a statement against the current schema; so it
    // runs after kSchema, and again after each recreate() that obtained a connection.
    void prepare() {
        sqlite3* d = db.get();
        find = std::make_unique<Statement>(
            d, "SELECT id FROM msg WHERE account=?1 AND folder=?2 AND validity=?3 AND uid=?4");
        insertMsg = std::make_unique<Statement>(
            d,
            "INSERT INTO msg(id, account, folder, validity, uid, message_id, date, subject)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        insertBody = std::make_unique<Statement>(
            d, "INSERT INTO body(rowid, subject, people, text, files) VALUES(?1, ?2, ?3, ?4, ?5)");
        maxId =
            std::make_unique<Statement>(d, "SELECT max(id) FROM msg WHERE id BETWEEN ?1 AND ?2");
        idTaken = std::make_unique<Statement>(d, "SELECT 1 FROM msg WHERE id=?1");
        markGone = std::make_unique<Statement>(
            d,
            "UPDATE msg SET gone=?5 WHERE account=?1 AND folder=?2 AND validity=?3 AND uid=?4"
            " AND gone IS NULL");
        findGone = std::make_unique<Statement>(
            d,
            "SELECT id FROM msg WHERE account=?1 AND message_id=?2 AND gone>0"
            " ORDER BY gone DESC LIMIT 1");
        rekey = std::make_unique<Statement>(
            d, "UPDATE msg SET folder=?2, validity=?3, uid=?4, gone=NULL WHERE id=?1");
    }

    // Finds gone rows as well as live ones, since a gone row still occupies its key in the unique
    // index msg_key.
    std::optional<qint64> idOf(const IndexKey& key) {
        find->bind(1, key.accountId).bind(2, key.folderPath).bind(3, key.uidValidity);
        find->bind(4, key.uid);
        std::optional<qint64> id;
        if (find->step()) {
            id = find->int64(0);
        }
        // A statement that is not reset keeps its read open and refuses new bindings, so the value
        // is taken out first and the reset comes before returning.
        find->reset();
        return id;
    }

    // Example: a date of 1,700,000,000,000 ms is minute 28,333,333, so base is 453,333,328 and the
    // minute owns the ids up to 453,333,343. The first message gets base, later ones the highest
    // id in that range plus one. Dates before 1970 all count as minute 0.
    qint64 freeId(qint64 dateMs) {
        const qint64 base = qMax<qint64>(0, dateMs / 60000) * kIdsPerMinute;
        maxId->bind(1, base).bind(2, base + kIdsPerMinute - 1);
        qint64 id = base;
        // max() always returns one row, and its value is NULL when the minute has no message yet.
        if (maxId->step() && !maxId->isNull(0)) {
            id = maxId->int64(0) + 1;
        }
        maxId->reset();
        // Matters only when the minute is full: with 453,333,343 taken, the search goes on at
        // 453,333,344, which a message of the next minute may already hold, and steps up until an
        // id is free.
        for (;; ++id) {
            idTaken->bind(1, id);
            const bool taken = idTaken->step();
            idTaken->reset();
            if (!taken) {
                return id;
            }
        }
    }

    void insert(const IndexedMessage& m) {
        // A key that is already present, even as a gone row, makes this a no-op; the stored words
        // are not updated.
        if (idOf(m.key)) {
            return;
        }
        const qint64 id = freeId(m.date);
        insertMsg->bind(1, id).bind(2, m.key.accountId).bind(3, m.key.folderPath);
        insertMsg->bind(4, m.key.uidValidity).bind(5, m.key.uid);
        // NULL keeps messages without a Message-ID out of the partial index msg_mid, and findGone
        // cannot match them, so two such messages are never taken for one another.
        if (m.messageId.isEmpty()) {
            insertMsg->bindNull(6);
        } else {
            insertMsg->bind(6, m.messageId);
        }
        insertMsg->bind(7, m.date).bind(8, m.subject);
        insertMsg->run();
        // Must use the same id as the msg row, because searches join the two tables on it.
        insertBody->bind(1, id).bind(2, m.subject).bind(3, m.people).bind(4, m.text);
        insertBody->bind(5, m.files);
        insertBody->run();
    }

    // Only the msg row is marked; the words stay in body and searches filter them out through the
    // join. "gone IS NULL" in the statement keeps the first time when a key is removed twice.
    void gone(const IndexKey& key) {
        markGone->bind(1, key.accountId).bind(2, key.folderPath).bind(3, key.uidValidity);
        markGone->bind(4, key.uid).bind(5, nowMs());
        markGone->run();
    }

    // Follows a moved message without reading its body again: the most recently gone row of the
    // same account and Message-ID gets the new folder, validity and uid and becomes live, while
    // its id, and with it the indexed words, stays. The removal therefore has to be queued before
    // the adoption; in the other order no gone row is found and nothing happens.
    void adopt(const IndexKey& key, const QString& messageId) {
        if (messageId.isEmpty() || idOf(key)) {
            return;
        }
        findGone->bind(1, key.accountId).bind(2, messageId);
        std::optional<qint64> id;
        if (findGone->step()) {
            id = findGone->int64(0);
        }
        findGone->reset();
        if (id) {
            rekey->bind(1, *id).bind(2, key.folderPath).bind(3, key.uidValidity).bind(4, key.uid);
            rekey->run();
        }
    }
};

// The search connection; used under readerMutex_ only.
struct BodyIndex::Reader {
    DbPtr db;
};

BodyIndex::BodyIndex(QString filePath, QObject* parent)
    : QObject(parent),
      path_(std::move(filePath)),
      writer_(std::make_unique<Writer>()),
      reader_(std::make_unique<Reader>()) {
    // One thread per pool keeps the jobs in order: the writer's connection never sees two threads
    // at once and flush() can rely on its place in the queue. An expiry of -1 keeps an idle thread
    // alive.
    writerPool_.setMaxThreadCount(1);
    writerPool_.setExpiryTimeout(-1);
    readerPool_.setMaxThreadCount(1);
    readerPool_.setExpiryTimeout(-1);
    // Queued first, so the file is opened on the writer thread ahead of other writes and the
    // constructor does not wait for the disk.
    enqueue([this](Writer&) { openWriter(); });
}

BodyIndex::~BodyIndex() {
    // The order matters. The flag refuses new writes and ends the running batch after its current
    // operation, the new generation interrupts a running search, and clearing the queue drops what
    // has not begun. Both pools must be idle before the connections are closed, since their jobs
    // use this object.
    stopping_ = true;
    ++searchGeneration_;
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }
    writerPool_.waitForDone();
    readerPool_.waitForDone();
    std::lock_guard lock(readerMutex_);
    reader_->db.reset();
    writer_->db.reset();
}

void BodyIndex::openWriter() {
    Writer& w = *writer_;
    w = Writer{};
    try {
        createOwnerOnly(path_);
        w.db = openIndexDb(path_, true);
        exec(w.db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        const qint64 version = scalar(w.db.get(), "PRAGMA user_version");
        // Version 0 is a file just created. Another unknown number is treated like damage, so the
        // handler below deletes the file.
        if (version != 0 && version != kSchemaVersion) {
            throw SqliteError(SQLITE_CORRUPT, "unknown index version");
        }
        exec(w.db.get(), kSchema);
        exec(w.db.get(), "PRAGMA user_version=2");
        w.prepare();
        const qint64 goneRows =
            scalar(w.db.get(), "SELECT count(*) FROM msg WHERE gone IS NOT NULL");
        const qint64 liveRows = scalar(w.db.get(), "SELECT count(*) FROM msg WHERE gone IS NULL");
        // Gone rows are cleared only by emptying the whole index, so that waits until they are
        // numerous both in absolute terms and against the live ones: with 40,000 live rows it
        // takes more than 10,000 gone ones, and more than compactAfter.
        if (goneRows > compactAfter && goneRows > liveRows / 4) {
            recreate(false);
        }
    } catch (const SqliteError&) {
        recreate(true);
    }
}

// Makes the index empty and new: a damaged file is deleted, a sound one emptied and
// vacuumed (so what left it is gone from the disk too).
void BodyIndex::recreate(bool damaged) {
    Writer& w = *writer_;
    {
        std::lock_guard lock(readerMutex_);
        reader_->db.reset();
        bool emptied = false;
        if (!damaged && w.db) {
            try {
                // Drops the prepared statements but keeps the connection, as they refer to tables
                // about to disappear. The checkpoint with TRUNCATE then clears the -wal file,
                // where old pages could otherwise remain.
                w = Writer{std::move(w.db)};
                exec(w.db.get(),
                     "DROP TABLE IF EXISTS body; DROP TABLE IF EXISTS msg; VACUUM;"
                     " PRAGMA wal_checkpoint(TRUNCATE);");
                emptied = true;
            } catch (const SqliteError&) {
            }
        }
        if (!emptied) {
            w = Writer{};
            removeFiles(path_);
        }
    }
    try {
        if (!w.db) {
            createOwnerOnly(path_);
            w.db = openIndexDb(path_, true);
            exec(w.db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        }
        exec(w.db.get(), kSchema);
        exec(w.db.get(), "PRAGMA user_version=2");
        w.prepare();
    } catch (const SqliteError&) {
        w = Writer{};  // unusable (no room, no rights): writes are dropped
    }
    Q_EMIT rebuilt();
}

void BodyIndex::enqueue(Op op) {
    bool start = false;
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(op));
        // At most one drain job exists: draining_ is set under the same lock that guards the
        // queue, and operations queued while it is true are picked up by the running job.
        if (!draining_) {
            draining_ = true;
            start = true;
        }
    }
    if (start) {
        writerPool_.start([this] { drain(); });
    }
}

void BodyIndex::drain() {
    for (;;) {
        std::vector<Op> batch;
        {
            std::lock_guard lock(queueMutex_);
            while (!queue_.empty() && batch.size() < size_t(kBatch)) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            // Finding the queue empty and clearing draining_ happen under one lock, so an
            // operation queued right after this starts a new drain and is not left lying.
            if (batch.empty()) {
                draining_ = false;
                return;
            }
        }
        Writer& w = *writer_;
        bool inTransaction = false;
        QElapsedTimer began;
        for (Op& op : batch) {
            if (stopping_) {
                break;
            }
            try {
                // Checked between operations only, so one long operation can exceed the limit.
                // Until a commit the reader's connection does not see the new rows.
                if (inTransaction && w.db && began.elapsed() >= kCommitAfterMs) {
                    exec(w.db.get(), "COMMIT");
                    inTransaction = false;
                }
                // The first operation, openWriter(), still finds no connection and so runs outside
                // a transaction, as switching to WAL mode requires.
                if (w.db && !inTransaction && op) {
                    exec(w.db.get(), "BEGIN");
                    inTransaction = true;
                    began.start();
                }
                op(w);
            } catch (const SqliteError& e) {
                if (e.damaged()) {
                    inTransaction = false;
                    recreate(true);
                }
                // Anything else loses this one write; the next start indexes it again.
            }
            // The opening and a rebuild replace the connection: they run on their own.
            if (!w.db) {
                inTransaction = false;
            }
        }
        if (inTransaction && w.db) {
            try {
                exec(w.db.get(), "COMMIT");
            } catch (const SqliteError& e) {
                // A failed commit can leave the transaction open, which would make the next BEGIN
                // fail. The rollback gives up what was not yet committed; its own result is
                // ignored because there may be nothing left to undo.
                sqlite3_exec(w.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                if (e.damaged()) {
                    recreate(true);
                }
            }
        }
    }
}

// Counts waiting operations only: a batch already taken out by drain() is not included.
qsizetype BodyIndex::queued() {
    std::lock_guard lock(queueMutex_);
    return qsizetype(queue_.size());
}

void BodyIndex::add(IndexedMessage message) {
    enqueue([message = std::move(message)](Writer& w) {
        if (w.db) {
            w.insert(message);
        }
    });
}

void BodyIndex::addIfMissing(IndexKey key, std::function<std::optional<IndexedMessage>()> make) {
    enqueue([key = std::move(key), make = std::move(make)](Writer& w) {
        if (!w.db) {
            return;
        }
        // A gone row counts too: the message left, or a move will take it up.
        if (w.idOf(key)) {
            return;
        }
        // make() runs on the writer thread, and only for a key without a row, so an expensive body
        // is not read in vain. The key given here replaces whatever key the message carries.
        if (std::optional<IndexedMessage> message = make()) {
            message->key = key;
            w.insert(*message);
        }
    });
}

struct BodyIndex::MissingBatch {
    qsizetype count = 0;
    std::function<IndexKey(qsizetype)> keyAt;
    std::function<std::optional<IndexedMessage>(qsizetype)> make;
};

void BodyIndex::addMissing(qsizetype count, std::function<IndexKey(qsizetype)> keyAt,
                           std::function<std::optional<IndexedMessage>(qsizetype)> make) {
    if (count <= 0) {
        return;
    }
    // The callbacks are shared by all slices through one const batch and live until the last slice
    // has run; they are called on the writer thread.
    addMissingFrom(std::make_shared<const MissingBatch>(
                       MissingBatch{count, std::move(keyAt), std::move(make)}),
                   0);
}

void BodyIndex::addMissingFrom(std::shared_ptr<const MissingBatch> batch, qsizetype from) {
    enqueue([this, batch, from](Writer& w) {
        if (!w.db) {
            return;
        }
        // With a count of 150 the slices are 0 to 63, 64 to 127 and 128 to 149. Each queues the
        // next at the end of the queue, so writes that arrived meanwhile get their turn in
        // between. Queuing from here cannot deadlock, as drain() holds no lock while an operation
        // runs.
        const qsizetype end = qMin(batch->count, from + kSlice);
        for (qsizetype i = from; i < end; ++i) {
            const IndexKey key = batch->keyAt(i);
            if (w.idOf(key)) {
                continue;
            }
            if (std::optional<IndexedMessage> message = batch->make(i)) {
                message->key = key;
                w.insert(*message);
            }
        }
        if (end < batch->count) {
            addMissingFrom(batch, end);
        }
    });
}

void BodyIndex::remove(QList<IndexKey> keys) {
    enqueue([keys = std::move(keys)](Writer& w) {
        if (w.db) {
            for (const IndexKey& key : keys) {
                w.gone(key);
            }
        }
    });
}

void BodyIndex::dropFolder(QString accountId, QString folderPath, std::optional<qint64> keep) {
    enqueue(
        [accountId = std::move(accountId), folderPath = std::move(folderPath), keep](Writer& w) {
            if (!w.db) {
                return;
            }
            // Rows of an old UIDVALIDITY are gone for good (a negative time): the server
            // no longer vouches that its messages are any of the new ones. Those of a folder
            // that left may turn up elsewhere (a rename) and be taken up.
            Statement st(w.db.get(),
                         "UPDATE msg SET gone=?4 WHERE account=?1 AND folder=?2 AND gone IS NULL"
                         " AND (?3 IS NULL OR validity<>?3)");
            // keep is the UIDVALIDITY that stays: with 7, rows of validity 5 get a negative time
            // and rows of 7 are untouched. Without it the whole folder gets a positive time, which
            // findGone accepts.
            st.bind(1, accountId).bind(2, folderPath).bind(4, keep ? -nowMs() : nowMs());
            if (keep) {
                st.bind(3, *keep);
            } else {
                st.bindNull(3);
            }
            st.run();
        });
}

void BodyIndex::dropAccount(QString accountId) {
    enqueue([this, accountId = std::move(accountId)](Writer& w) {
        if (!w.db) {
            return;
        }
        Statement st(w.db.get(), "SELECT count(*) FROM msg WHERE account=?1");
        st.bind(1, accountId);
        const bool any = st.step() && st.int64(0) > 0;
        st.reset();
        if (any) {
            // Its words are in the full-text index, which cannot forget a row by itself:
            // the index is made anew from the other accounts' bodies.
            exec(w.db.get(), "COMMIT");
            recreate(false);
            if (writer_->db) {
                exec(writer_->db.get(), "BEGIN");
            }
        }
    });
}

void BodyIndex::adopt(IndexKey key, QString messageId) {
    enqueue([key = std::move(key), messageId = std::move(messageId)](Writer& w) {
        if (w.db) {
            w.adopt(key, messageId);
        }
    });
}

QCoro::Task<> BodyIndex::flush() {
    // The writer runs one job at a time, in order: this one comes after the drain that
    // holds everything queued so far.
    std::function<void()> nothing = [] {
    };
    // Slices that addMissing() queues from within the drain are covered too, since the drain ends
    // only on an empty queue.
    co_await QtConcurrent::run(&writerPool_, std::move(nothing));
}

std::optional<QList<BodyHit>> BodyIndex::runSearch(const QByteArray& match, int limit,
                                                   quint64 generation) {
    // nullopt means the search was overtaken or the index is closing; an empty list means nothing
    // was found or the index is not readable at the moment. The generation is compared after the
    // lock is obtained, so a search that became outdated while waiting ends before touching the
    // file.
    std::lock_guard lock(readerMutex_);
    if (stopping_ || generation != searchGeneration_) {
        return std::nullopt;
    }
    QList<BodyHit> hits;
    try {
        if (!reader_->db) {
            if (!QFileInfo::exists(path_)) {
                return hits;
            }
            reader_->db = openIndexDb(path_, false);
        }
        sqlite3* db = reader_->db.get();
        // A newer search stops this one between two steps of the engine.
        struct Stop {
            BodyIndex* index;
            quint64 generation;
        } stop{this, generation};
        // Called about every 1000 steps of SQLite's virtual machine; a non-zero result aborts the
        // statement, which arrives below as an interrupted error. It points at a local variable,
        // so it must be removed on both ways out before the connection is used again.
        sqlite3_progress_handler(
            db, 1000,
            [](void* p) -> int {
                auto* s = static_cast<Stop*>(p);
                return s->index->searchGeneration_ != s->generation || s->index->stopping_;
            },
            &stop);
        // Descending rowid is newest first because freeId() derives ids from dates, so no separate
        // sort by date is needed. The join leaves out gone messages, whose words are still in
        // body.
        Statement st(db,
                     "SELECT m.account, m.folder, m.validity, m.uid, m.date, m.subject"
                     " FROM body JOIN msg m ON m.id=body.rowid"
                     " WHERE body MATCH ?1 AND m.gone IS NULL ORDER BY body.rowid DESC LIMIT ?2");
        st.bind(1, match).bind(2, qint64(limit));
        while (st.step()) {
            hits.append(BodyHit{IndexKey{st.text(0), st.text(1), st.int64(2), st.int64(3)},
                                st.int64(4), st.text(5)});
        }
        st.reset();
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
    } catch (const SqliteError& e) {
        if (reader_->db) {
            sqlite3_progress_handler(reader_->db.get(), 0, nullptr, nullptr);
        }
        if (e.interrupted()) {
            return std::nullopt;
        }
        // Not ready yet, or being made anew: nothing found this time.
        reader_->db.reset();
        return QList<BodyHit>();
    }
    return hits;
}

std::optional<QList<BodyHit>> BodyIndex::searchNow(const QString& query, int limit) {
    const std::optional<QByteArray> match = ftsQuery(query);
    if (!match) {
        return QList<BodyHit>();
    }
    // Runs on the calling thread and may wait there for readerMutex_; raising the generation makes
    // a search in progress give way.
    return runSearch(*match, limit, ++searchGeneration_);
}

QCoro::Task<std::optional<QList<BodyHit>>> BodyIndex::search(QString query, int limit) {
    // Raised before the work is queued, so an older search stops at once and this one becomes
    // outdated as soon as another begins, even while still waiting for the reader thread.
    const quint64 generation = ++searchGeneration_;
    const std::optional<QByteArray> match = ftsQuery(query);
    if (!match) {
        co_return QList<BodyHit>();
    }
    std::function<std::optional<QList<BodyHit>>()> work = [this, m = *match, limit, generation] {
        return runSearch(m, limit, generation);
    };
    co_return co_await QtConcurrent::run(&readerPool_, std::move(work));
}

// Reads committed rows only, so a write still queued or in an open transaction counts as absent;
// awaiting flush() first settles that. It is not tied to the search generation, so later searches
// do not cancel it. A read error also answers false and closes the connection, to be opened afresh
// next time.
QCoro::Task<bool> BodyIndex::contains(IndexKey key) {
    std::function<bool()> work = [this, key] {
        std::lock_guard lock(readerMutex_);
        try {
            if (!reader_->db) {
                reader_->db = openIndexDb(path_, false);
            }
            Statement st(reader_->db.get(),
                         "SELECT 1 FROM msg WHERE account=?1 AND folder=?2 AND validity=?3"
                         " AND uid=?4 AND gone IS NULL");
            st.bind(1, key.accountId).bind(2, key.folderPath).bind(3, key.uidValidity);
            st.bind(4, key.uid);
            return st.step();
        } catch (const SqliteError&) {
            reader_->db.reset();
            return false;
        }
    };
    co_return co_await QtConcurrent::run(&readerPool_, std::move(work));
}

// Counts live rows through the reader's connection; 0 stands for an empty index as well as for one
// that cannot be read.
QCoro::Task<qint64> BodyIndex::count() {
    std::function<qint64()> work = [this] {
        std::lock_guard lock(readerMutex_);
        try {
            if (!reader_->db) {
                reader_->db = openIndexDb(path_, false);
            }
            return scalar(reader_->db.get(), "SELECT count(*) FROM msg WHERE gone IS NULL");
        } catch (const SqliteError&) {
            reader_->db.reset();
            return qint64(0);
        }
    };
    co_return co_await QtConcurrent::run(&readerPool_, std::move(work));
}

}  // namespace quorvel
