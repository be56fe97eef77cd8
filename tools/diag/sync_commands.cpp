// quorvel-diag sync  and  quorvel-diag watch: the store headless on a data directory,
// with the passwords from the Secret Service, synchronising as the program does.

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QHash>

#include "core/mail_engine/imap_idler.h"
#include "core/models/json.h"
#include "core/search/body_index.h"
#include "core/store/mail_store.h"
#include "diag.h"

namespace quorvel::diag {
namespace {

using namespace Qt::Literals::StringLiterals;

struct Options {
    QString data;
    QString account;  // empty: every account
};

std::optional<Options> parseOptions(const char* command, const QStringList& args,
                                    bool accountOption) {
    QCommandLineParser parser;
    parser.addOption({u"data"_s, u"data directory"_s, u"dir"_s});
    if (accountOption) {
        parser.addOption({u"account"_s, u"address of one account"_s, u"email"_s});
    }
    const QString name = QString::fromLatin1(command);
    if (!parser.parse(QStringList{name} + args) || parser.value(u"data"_s).isEmpty() ||
        !parser.positionalArguments().isEmpty()) {
        writeStderr(
            name + u": --data DIR is needed"_s +
            (parser.errorText().isEmpty() ? QString() : u" ("_s + parser.errorText() + u')'));
        return std::nullopt;
    }
    Options o;
    o.data = parser.value(u"data"_s);
    if (accountOption) {
        o.account = parser.value(u"account"_s).trimmed();
    }
    return o;
}

// A store on the directory that does nothing by itself: the command drives it.
std::unique_ptr<MailStore> openStore(const QString& dir, bool push) {
    auto store = std::make_unique<MailStore>(Storage(dir), SecureSecretStore());
    store->autoStart = false;
    store->push = push;
    runTask(store->init());
    return store;
}

QString emailOf(const MailStore& store, const QString& accountId) {
    const AccountPtr a = store.account(accountId);
    return a ? a->email : accountId;
}

void writeLine(JsonOut& out) {
    writeStdout(out.bytes() + '\n');
}

// Runs the passes of `accounts` side by side and waits for all of them.
QCoro::Task<> syncAll(MailStore* store, QList<AccountPtr> accounts) {
    std::vector<QCoro::Task<>> running;
    for (const AccountPtr& a : accounts) {
        running.push_back(store->refreshAccount(a, true));
    }
    for (QCoro::Task<>& t : running) {
        co_await std::move(t);
    }
}

// Writes what the passes changed, as the program would 400 ms later.
QCoro::Task<> saveAll(MailStore* store, QStringList cacheKeys) {
    for (const QString& key : cacheKeys) {
        co_await store->_saveCache(key);
    }
    co_await store->_save(u"contacts"_s);
}

const DiagCommand syncCommand(
    "sync",
    "sync --data DIR [--account EMAIL]\n"
    "                             synchronises every account (or one) once, as a pass\n"
    "                             does, then downloads and indexes the bodies for reading\n"
    "                             offline; one JSON line per folder, then a summary",
    [](const QStringList& args) {
        const std::optional<Options> options = parseOptions("sync", args, true);
        if (!options) {
            return 2;
        }
        std::unique_ptr<MailStore> store = openStore(options->data, false);
        QList<AccountPtr> accounts;
        for (const AccountPtr& a : store->accounts) {
            if (options->account.isEmpty() ||
                a->email.compare(options->account, Qt::CaseInsensitive) == 0) {
                accounts.append(a);
            }
        }
        if (accounts.isEmpty()) {
            writeStderr(options->account.isEmpty() ? u"sync: the data directory has no account"_s
                                                   : u"sync: no account "_s + options->account);
            store->dispose();
            return 2;
        }
        int folders = 0;
        qint64 headers = 0;
        qint64 bytes = 0;
        QStringList keys;
        MailStore* s = store.get();
        store->onFolderSynced = [&, s](const FolderSyncReport& r) {
            ++folders;
            headers += r.headers;
            bytes += r.bytesRead;
            keys.append(cacheKey(r.accountId, r.folderPath));
            JsonOut out;
            out.startObject();
            out.key("type");
            out.string("folder");
            out.key("account");
            out.string(emailOf(*s, r.accountId));
            out.key("folder");
            out.string(r.folderPath);
            out.key("headers");
            out.integer(r.headers);
            out.key("added");
            out.integer(r.result.added.size());
            out.key("removed");
            out.integer(r.result.removed);
            out.key("changed");
            out.integer(r.result.changed);
            out.key("firstFill");
            out.boolean(r.firstFill);
            out.key("bytes");
            out.integer(r.bytesRead);
            out.key("seconds");
            out.real(double(r.ms) / 1000.0);
            out.endObject();
            writeLine(out);
        };
        QElapsedTimer timer;
        timer.start();
        runTask(syncAll(s, accounts));
        // The bodies for reading without a connection, indexed, so that a search right
        // after finds them.
        runTask(s->downloadOffline());
        runTask(s->bodyIndex->flush());
        const double seconds = double(timer.elapsed()) / 1000.0;
        keys.removeDuplicates();
        runTask(saveAll(s, keys));

        JsonOut out;
        out.startObject();
        out.key("type");
        out.string("summary");
        out.key("accounts");
        out.integer(accounts.size());
        out.key("folders");
        out.integer(folders);
        out.key("headers");
        out.integer(headers);
        out.key("bytes");
        out.integer(bytes);
        out.key("seconds");
        out.real(seconds);
        out.key("offline");
        out.startObject();
        out.key("downloaded");
        out.integer(s->offline.done);
        out.key("wanted");
        out.integer(s->offline.total);
        out.endObject();
        out.key("errors");
        out.startObject();
        int failed = 0;
        for (const AccountPtr& a : accounts) {
            if (store->errors.contains(a->id)) {
                out.key(a->email);
                out.string(store->errors.value(a->id));
                ++failed;
            }
        }
        out.endObject();
        out.endObject();
        writeLine(out);
        store->dispose();
        return failed == 0 ? 0 : 1;
    });

const DiagCommand watchCommand(
    "watch",
    "watch --data DIR           synchronises every account once, then stays connected:\n"
    "                             one JSON line when an account's push connection idles\n"
    "                             (or its server has none), one per new message as push\n"
    "                             delivers it; runs until interrupted",
    [](const QStringList& args) {
        const std::optional<Options> options = parseOptions("watch", args, false);
        if (!options) {
            return 2;
        }
        std::unique_ptr<MailStore> store = openStore(options->data, true);
        if (store->accounts.isEmpty()) {
            writeStderr(u"watch: the data directory has no account"_s);
            store->dispose();
            return 2;
        }
        MailStore* s = store.get();
        QHash<QString, bool> told;  // what was last said of each account's push
        store->onPushState = [s, &told](const QString& id, bool idling) {
            const std::shared_ptr<ImapIdler> idler = s->idlers.value(id);
            const bool none = idler && idler->state() == ImapIdler::State::unsupported;
            if (!idling && !none) {
                told.remove(id);  // lost for now: the next "watching" line tells it is back
                return;
            }
            if (told.value(id, !idling) == idling) {
                return;
            }
            told.insert(id, idling);
            JsonOut out;
            out.startObject();
            out.key("type");
            out.string(idling ? "watching" : "no-push");
            out.key("account");
            out.string(emailOf(*s, id));
            out.endObject();
            writeLine(out);
        };
        store->onFolderSynced = [s](const FolderSyncReport& r) {
            if (!r.byPush) {
                return;
            }
            for (const HeaderPtr& h : r.result.added) {
                JsonOut out;
                out.startObject();
                out.key("type");
                out.string("message");
                out.key("account");
                out.string(emailOf(*s, r.accountId));
                out.key("folder");
                out.string(h->folderPath);
                out.key("uid");
                out.integer(h->uid);
                out.key("from");
                out.string(h->from.email);
                out.key("subject");
                out.string(h->subject);
                out.key("date");
                out.integer(h->date);
                out.endObject();
                writeLine(out);
            }
        };
        runTask(syncAll(s, store->accounts));
        for (const AccountPtr& a : store->accounts) {
            if (store->errors.contains(a->id)) {
                writeStderr(a->email + u": "_s + store->errors.value(a->id));
            }
        }
        QEventLoop forever;
        forever.exec();
        return 0;
    });

}  // namespace
}  // namespace quorvel::diag
