#pragma once

// MailStore: the one application state object. It owns the accounts, one IMAP
// session per account, folder lists, header caches, local metadata, sender rules,
// contacts, the outbox, the settings, the current view and selection, pending
// undoable actions and recently opened bodies, and the timers that drive
// synchronisation, snooze wake-ups and the outbox. Every change a screen can see is
// followed by the changed() signal.
//
// Its operations live in one source file per concern: store_lifecycle.cpp (start-up,
// saving, accounts, settings, timers), store_sync.cpp (synchronisation, caches,
// contacts), store_rules.cpp (sender boxes), store_views.cpp (views, counters,
// search, threads, local metadata), store_actions.cpp (undoable moves, flags),
// store_bodies.cpp (message bodies), store_index.cpp (the body index, body search and
// bodies for reading offline), store_outbox.cpp (outbox, drafts) and store_ai.cpp (the
// AI key).

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/classifier/classifier.h"
#include "core/mail_engine/credentials.h"
#include "core/models/models.h"
#include "core/oauth/provider.h"
#include "core/storage/secret_store.h"
#include "core/storage/storage.h"
#include "core/store/completion.h"

namespace quorvel {

class ImapSession;
class ImapIdler;
class BodyIndex;
class AiClient;
struct MailBody;
struct MailAttachment;
namespace mime {
class Message;
}

// A map that keeps the order in which its keys were first inserted. Its revision
// changes with every access that may change it (any non-const one).
template <class K, class V>
class OrderedMap {
public:
    bool contains(const K& key) const { return index_.contains(key); }
    V* find(const K& key) {
        ++revision_;
        auto it = index_.constFind(key);
        return it == index_.constEnd() ? nullptr : &entries_[size_t(*it)].second;
    }
    const V* find(const K& key) const {
        auto it = index_.constFind(key);
        return it == index_.constEnd() ? nullptr : &entries_[size_t(*it)].second;
    }
    V& operator[](const K& key) {
        ++revision_;
        if (V* v = find(key)) {
            return *v;
        }
        index_.insert(key, qsizetype(entries_.size()));
        entries_.emplace_back(key, V{});
        return entries_.back().second;
    }
    void insert(const K& key, V value) { (*this)[key] = std::move(value); }
    bool remove(const K& key) {
        return removeIf([&key](const K& k, const V&) { return k == key; }) > 0;
    }
    template <class Pred>
    int removeIf(Pred pred) {
        ++revision_;
        const size_t before = entries_.size();
        std::erase_if(entries_, [&pred](const auto& e) { return pred(e.first, e.second); });
        if (entries_.size() != before) {
            reindex();
        }
        return int(before - entries_.size());
    }
    void clear() {
        ++revision_;
        entries_.clear();
        index_.clear();
    }
    qsizetype size() const { return qsizetype(entries_.size()); }
    bool isEmpty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() {
        ++revision_;
        return entries_.begin();
    }
    auto end() {
        ++revision_;
        return entries_.end();
    }
    quint64 revision() const { return revision_; }

private:
    void reindex() {
        index_.clear();
        for (size_t i = 0; i < entries_.size(); ++i) {
            index_.insert(entries_[i].first, qsizetype(i));
        }
    }
    std::vector<std::pair<K, V>> entries_;
    QHash<K, qsizetype> index_;
    quint64 revision_ = 0;
};

struct ViewIndex;

// One undecided sender of the screener.
struct ScreenerEntry {
    QString email;  // lower-cased
    QString name;
    int count = 0;
    HeaderPtr latest;
    Box suggested = Box::screener;
};

// What an undoable action does when its delay is over.
enum class ActionKind { deleteMessages, archive, spam, moveTo };

// An undoable move or delete waiting out its delay.
struct PendingAction {
    QString id;
    QString label;
    QList<HeaderPtr> headers;
    QTimer* timer = nullptr;  // owned by the store
    ActionKind kind = ActionKind::moveTo;
    QString target;  // the folder of a moveTo
    // UIDVALIDITY of each concerned folder (by cache key) when the action was asked
    // for: a UID means the same message only as long as it holds.
    QHash<QString, std::optional<qint64>> validity;
    // The server could not be reached when the action ran (or it is left from the last
    // run): it waits, without a timer, for the next pass of its account, and is kept in
    // "pending.json" meanwhile.
    bool kept = false;
};
using PendingPtr = std::shared_ptr<PendingAction>;

// The store's sense of time. "Now" can be fixed in tests; the durations of the
// store's timers are real Qt timers whose lengths tests may shorten.
struct StoreClock {
    std::optional<qint64> fixedNow;  // ms since epoch
    std::chrono::milliseconds saveDelay{400};
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds minute{60000};  // unit of syncMinutes
    std::chrono::milliseconds second{1000};   // unit of the undo delay
    std::chrono::milliseconds sentCopyDelay{3000};
    // A delivery that failed for want of a connection is tried again by itself after
    // sendRetry, the pause doubling with each failure up to sendRetryMax.
    std::chrono::milliseconds sendRetry{30 * 1000};
    std::chrono::milliseconds sendRetryMax{15 * 60 * 1000};
    // Push: one IDLE lasts at most idleLimit; after idleQuiet without a word from the
    // server the link is probed; a lost push connection is made again after a pause
    // from pushRetry doubling up to pushRetryMax.
    std::chrono::milliseconds idleLimit{25 * 60 * 1000};
    std::chrono::milliseconds idleQuiet{4 * 60 * 1000};
    std::chrono::milliseconds pushRetry{1000};
    std::chrono::milliseconds pushRetryMax{5 * 60 * 1000};

    qint64 now() const;
};

// One finished folder synchronisation, as the diagnostic program reports it.
struct FolderSyncReport {
    QString accountId;
    QString folderPath;
    SyncResult result;
    int headers = 0;  // cached headers afterwards
    bool firstFill = false;
    bool byPush = false;   // started by the server's push, not by a pass
    qint64 bytesRead = 0;  // what the account's connection received meanwhile
    qint64 ms = 0;
};

// A message whose text matched a search, with a snippet around the first match and the
// matched words in it (start and length in UTF-16 code units).
struct BodyMatch {
    HeaderPtr header;
    QString snippet;
    QList<std::pair<int, int>> marks;
};

// The background download of bodies for reading without a connection.
struct OfflineProgress {
    int done = 0;   // bodies on disk among the wanted ones
    int total = 0;  // bodies the setting wants
    bool running = false;
};

class MailStore : public QObject {
    Q_OBJECT

public:
    MailStore(Storage storage, SecureSecretStore secrets, QObject* parent = nullptr);
    ~MailStore() override;

    // ---- fields (screens read them; changes go through the operations) ----
    Storage storage;
    SecureSecretStore secrets;
    QList<AccountPtr> accounts;
    QHash<QString, std::shared_ptr<ImapSession>> sessions;
    QHash<QString, QList<FolderInfo>> folders;
    OrderedMap<QString, CachePtr> caches;
    OrderedMap<QString, LocalMeta> meta;
    SenderRules rules;
    OrderedMap<QString, QString> contactNames;
    OrderedMap<QString, bool> sentTo;  // a set in insertion order
    QList<std::shared_ptr<OutgoingMail>> outbox;
    AppSettings settings;
    ViewSpec view = ViewSpec::of(ViewKind::imbox);
    std::optional<QString> selectedKey;
    QHash<QString, QString> errors;
    QSet<QString> syncing;
    std::optional<QList<HeaderPtr>> serverResults;
    bool searching = false;
    OrderedMap<QString, PendingPtr> pending;
    QHash<QString, std::shared_ptr<mime::Message>> mimeCache;
    QHash<QString, std::shared_ptr<MailBody>> bodyCache;
    QStringList bodyOrder;
    std::function<void(const QList<HeaderPtr>&)> onNewMail;
    std::function<void(const QString&)> onNotice;
    QTimer* syncTimer = nullptr;
    QTimer* tickTimer = nullptr;
    QHash<QString, QTimer*> saveTimers;
    bool loaded = false;
    QHash<QString, std::shared_ptr<Completion>> refreshing;
    // When each account's folders were last listed (ms since epoch). Not saved: every
    // start lists them again at the first pass.
    QHash<QString, qint64> foldersListedAt;
    QSet<QString> sending;
    StoreClock clock;
    // Push connections by account id: for accounts whose server offers IDLE, started
    // after the account's first successful pass; a change they report synchronises the
    // inbox as a pass does.
    QHash<QString, std::shared_ptr<ImapIdler>> idlers;
    // init() starts the timers (synchronisation, the one-second tick) and the first
    // pass; with this off the store does nothing by itself (the diagnostic program
    // drives it).
    bool autoStart = true;
    // Push connections are made.
    bool push = true;
    // Each successful pass is followed by the download of the bodies that the
    // offlineDays setting wants (the program turns it on; tools and tests call
    // downloadOffline themselves).
    bool offlineAfterPass = false;
    // Every finished folder synchronisation; and whether an account's push connection
    // idles (true) or is lost or stopped (false).
    std::function<void(const FolderSyncReport&)> onFolderSynced;
    std::function<void(const QString& accountId, bool idling)> onPushState;
    // Providers that sign users in with OAuth2, by id: the built-in table with the
    // client IDs of this build and of the per-user "oauth-clients.json" (read by init()).
    // Tests point a provider at the loopback authorization server by replacing its entry
    // here: the one place where endpoints may be changed.
    QHash<QString, oauth::Provider> oauthProviders = oauth::builtInProviders();
    // The access tokens of the OAuth2 accounts, made when first needed.
    QHash<QString, std::shared_ptr<oauth::TokenSource>> tokenSources;

    bool isSyncing() const { return !syncing.isEmpty(); }
    bool isSyncingAccount(const QString& id) const { return syncing.contains(id); }

    // ---- lifecycle, saving, accounts, settings (store_lifecycle.cpp) ----
    QCoro::Task<> init();
    void dispose();
    // Quitting. finishBeforeQuit carries out every pending action now and delivers the
    // outbox entries that only wait out their undo delay, and waits for them (and for
    // deliveries and actions already under way) at most `limit`. shutdown then, without
    // waiting for the network: keeps what is still pending or under way in
    // "pending.json" for the next start, writes every save still waiting for its
    // debounce, and disposes the store. The program calls shutdown once, last.
    bool hasWorkBeforeQuit() const;
    QCoro::Task<> finishBeforeQuit(std::chrono::milliseconds limit);
    void shutdown();
    void _saveSoon(const QString& section);
    QCoro::Task<> _save(QString section);
    // The file and the JSON text of a save section; none for a section that saves
    // nothing (an unknown one, a cache the store does not hold, a removed account's).
    std::optional<std::pair<QString, QByteArray>> _sectionJson(const QString& section);
    QCoro::Task<> _saveCache(QString cacheKey);
    static QString _cacheFile(const QString& accountId, const QString& folderPath);
    AccountPtr account(const QString& id) const;
    // The first account with this address, in any letter case.
    AccountPtr accountByEmail(const QString& email) const;
    QCoro::Task<std::optional<QString>> password(QString id) const;
    // What the account signs in with: its password, or its provider's tokens. Raises
    // MailError when there is no password, SignInExpiredError when an OAuth2 account has
    // no usable sign-in, MailError when its provider has no client ID in this build.
    QCoro::Task<Credentials> credentials(AccountPtr account);
    std::shared_ptr<oauth::TokenSource> _tokenSource(const AccountConfig& account);
    // True for an OAuth2 account whose provider refused its stored sign-in: the account
    // keeps everything and shows «Войти снова».
    bool needsSignIn(const QString& id) const;
    // Adds an account that has just signed in (the browser flow gave `grant`): the refresh
    // token goes to the secret store, the access token to the account's token source.
    QCoro::Task<> addOAuthAccount(AccountPtr account, oauth::Grant grant);
    // «Войти снова»: a new sign-in for an existing OAuth2 account. Its caches, decisions
    // and queued mail stay; the account is synchronised and its outbox sent again.
    QCoro::Task<> signInAgain(QString id, oauth::Grant grant);
    QCoro::Task<> addAccount(AccountPtr account, QString password);
    QCoro::Task<> updateAccount(AccountPtr account, QString password);
    QCoro::Task<> removeAccount(QString id);
    void updateSettings(const std::function<void(AppSettings&)>& change);
    void _restartSyncTimer();
    void _onTick();
    // Proves an account's IMAP login and SMTP settings; nothing is stored.
    static QCoro::Task<> verifyAccount(AccountConfig account, Credentials credentials);

    // ---- synchronisation, caches, contacts (store_sync.cpp) ----
    QCoro::Task<> refreshAll();
    QCoro::Task<> refreshAccount(AccountPtr account, bool full = false);
    QCoro::Task<std::shared_ptr<ImapSession>> _session(AccountPtr account);
    QCoro::Task<> _refresh(AccountPtr account, bool full);
    // Lists the account's folders (roles found anew), keeps the counts of folders still
    // there, forgets the caches of folders the server no longer has, saves the list.
    QCoro::Task<> _listFolders(AccountPtr account, std::shared_ptr<ImapSession> session);
    QCoro::Task<> _syncFolder(AccountPtr account, std::shared_ptr<ImapSession> session,
                              QString folderPath, bool notify = false, bool byPush = false);
    // Push: starts the account's push connection when it has none (or one on another
    // folder); stops it; a change it reported synchronises the inbox (a change during
    // that synchronisation runs it once more afterwards).
    QCoro::Task<> _startPush(AccountPtr account);
    void _stopPush(const QString& accountId);
    void _onPush(const QString& accountId);
    QCoro::Task<> _pushSync(QString accountId);
    QCoro::Task<CachePtr> _loadCache(QString accountId, QString folderPath);
    std::optional<FolderInfo> folderByRole(const QString& accountId, FolderRole role) const;
    QString inboxPath(const QString& accountId) const;
    QCoro::Task<> openFolder(QString accountId, QString folderPath);
    void setView(const ViewSpec& spec);
    void select(const HeaderPtr& header);
    QCoro::Task<> loadOlder(QString accountId, QString folderPath);
    bool canLoadOlder(const QString& accountId, const QString& folderPath) const;
    QCoro::Task<> searchOnServer(QString text);
    void _learnContacts(const QList<HeaderPtr>& headers, bool isSent);
    QList<std::pair<QString, QString>> suggestContacts(const QString& text) const;

    // ---- sender boxes (store_rules.cpp) ----
    Box boxOf(const MailHeader& header) const;
    bool isKnown(const QString& lowerAddress) const;
    bool _isMine(const QString& lowerAddress) const;
    void decideSender(const QString& address, Box box);
    void forgetSender(const QString& address);
    // Puts back the rules senders had before a decision (none: no rule), in one save;
    // the undo of "Заблокировать отправителя" and of "Принять все предложения".
    void restoreSenderRules(const QHash<QString, std::optional<Box>>& before);

    // ---- views, counters, search, threads, local metadata (store_views.cpp) ----
    QList<HeaderPtr> messagesFor(const ViewSpec& spec) const;
    int countFor(ViewKind kind) const;
    // All sidebar counters in one pass over the caches.
    QHash<ViewKind, int> allCounts() const;
    QList<ScreenerEntry> screenerEntries() const;
    // Decides every screener sender as suggested; gives the rules they had before.
    QHash<QString, std::optional<Box>> acceptAllSuggestions();
    QList<HeaderPtr> searchLocal(const QString& query) const;
    QList<HeaderPtr> threadOf(const MailHeader& header) const;
    LocalMeta metaOf(const MailHeader& header) const;
    static QString metaKey(const MailHeader& header);
    void snooze(const HeaderPtr& header, std::optional<qint64> until);
    void setReplyLater(const HeaderPtr& header, bool on);
    void setAside(const HeaderPtr& header, bool on);
    void setNote(const HeaderPtr& header, const QString& text);
    HeaderPtr findByKey(const std::optional<QString>& key) const;
    void _setMeta(const MailHeader& header, const std::function<void(LocalMeta&)>& change);
    // What the views keep between calls (see store_views.cpp); dropping it changes no
    // answer, only makes the next call slower.
    ViewIndex& _viewIndex() const;
    void _dropViewIndex() const { viewIndex_.reset(); }

    // ---- undoable moves, deletes, flags (store_actions.cpp) ----
    PendingPtr deleteMessages(QList<HeaderPtr> headers);
    PendingPtr archive(QList<HeaderPtr> headers);
    PendingPtr spam(QList<HeaderPtr> headers);
    PendingPtr moveTo(QList<HeaderPtr> headers, QString folderPath);
    void undo(const QString& actionId);
    // Defers an action of `kind` (`target` is the folder of a moveTo).
    PendingPtr _defer(ActionKind kind, QList<HeaderPtr> headers, QString target = {});
    // Runs a pending action now (its delay is over, or the program quits).
    QCoro::Task<> _fire(QString actionId);
    // The work of an action on some of its headers. Headers whose work is done, or whose
    // folder the server has given new UIDs since the action was asked for, leave the
    // action's list as they go; a failure leaves the rest in it.
    QCoro::Task<> _moveNow(PendingPtr action, QList<HeaderPtr> headers, QString targetPath);
    QCoro::Task<> _deleteNow(PendingPtr action, QList<HeaderPtr> headers);
    QCoro::Task<> _archiveNow(PendingPtr action, QList<HeaderPtr> headers);
    QCoro::Task<> _spamNow(PendingPtr action, QList<HeaderPtr> headers);
    // Carries out the kept actions and flag changes of an account (after its pass).
    QCoro::Task<> _retryKept(AccountPtr account);
    // Removes the messages with these UIDs from a cache and saves it soon.
    void _dropFromCache(const QString& key, const QList<qint64>& uids);
    // Sets a folder's `total` and `unseen` from its cache, when both are held; true when
    // they changed.
    bool _recountFolder(const QString& accountId, const QString& folderPath);
    QCoro::Task<QString> _archivePath(AccountPtr account);
    QCoro::Task<> setSeen(HeaderPtr header, bool seen);
    QCoro::Task<> toggleFlag(HeaderPtr header);
    // Sends a flag change that the header already shows. When the server refuses,
    // the flags go back to the value the server holds (with `rollBack`; without it the
    // local value stays) once no other change of them is under way.
    // When the server cannot be reached, the change is kept (shown, saved in
    // "pending.json") and sent again after the account's next pass.
    QCoro::Task<> _serverFlags(HeaderPtr header, QStringList flags, bool add, bool rollBack = true);

    // ---- message bodies and attachments (store_bodies.cpp) ----
    QCoro::Task<std::shared_ptr<MailBody>> loadBody(HeaderPtr header);
    std::shared_ptr<mime::Message> mimeOf(const MailHeader& header) const;
    static QString plainTextOf(const MailBody& body);
    QCoro::Task<std::optional<QByteArray>> attachmentBytes(HeaderPtr header,
                                                           MailAttachment attachment);
    QCoro::Task<QStringList> exportAttachments(HeaderPtr header);
    QString _bodyFile(const MailHeader& header) const;

    // ---- the body index, body search, offline bodies (store_index.cpp) ----
    // The local full-text index of the downloaded bodies ("index.sqlite"); made by init().
    std::shared_ptr<BodyIndex> bodyIndex;
    // Body matches of the search view's query (bodyQuery), newest first; those already
    // among the header matches are left out by the view, not here.
    QString bodyQuery;
    QList<BodyMatch> bodyMatches;
    OfflineProgress offline;
    void _openIndex();
    // Indexes the bodies on disk of a cache's messages that the index does not hold.
    void _indexCatchUp(const QString& cacheKey);
    void _indexBody(const MailHeader& header, std::shared_ptr<const MailBody> body);
    // The same from the message's source, parsed on the index's worker.
    void _indexSource(const MailHeader& header, QByteArray source);
    // After a folder synchronisation: expunged messages and a new UIDVALIDITY leave the
    // index, messages that arrived take up the rows of moved ones.
    void _indexAfterSync(const QString& cacheKey, const SyncResult& result,
                         std::optional<qint64> validityBefore);
    void _indexRemove(const QString& cacheKey, const QList<qint64>& uids);
    // Searches the bodies for the query off the UI thread; a newer call wins. The results
    // land in bodyMatches, followed by changed().
    QCoro::Task<> searchBodies(QString query);
    // The body matches the search view `spec` shows after `shown` (its header matches):
    // those of its query that are neither among them nor hidden by a pending action.
    QList<BodyMatch> bodyMatchesBeside(const ViewSpec& spec, const QList<HeaderPtr>& shown) const;
    // The body matches of a query, with their snippets; none when a newer search started.
    QCoro::Task<std::optional<QList<BodyMatch>>> _bodySearch(QString query, int limit = 50);
    // Downloads, newest first, the bodies the offlineDays setting wants of the synchronised
    // folders, and indexes them. One runs at a time; a second call joins it.
    QCoro::Task<> downloadOffline();
    QCoro::Task<> _downloadOffline();
    // Bytes the body files take on disk; removing them (the index with them).
    QCoro::Task<qint64> offlineBytes();
    QCoro::Task<> clearOfflineBodies();

    // ---- outbox and drafts (store_outbox.cpp) ----
    std::shared_ptr<OutgoingMail> queueSend(std::shared_ptr<OutgoingMail> mail,
                                            std::optional<qint64> sendAt = std::nullopt);
    std::shared_ptr<OutgoingMail> cancelSend(const QString& id);
    void retrySend(const QString& id);
    QCoro::Task<> processOutbox();
    QCoro::Task<> _deliver(std::shared_ptr<OutgoingMail> mail);
    // Entries of the account that wait to be tried again by themselves are due now (a
    // pass, a start: the connection may be back).
    void _sendWaitingNow(const QString& accountId);
    // The pause before the next attempt after `failures` such failures in a row.
    qint64 _sendRetryDelay(int failures) const;
    QCoro::Task<> _saveToSent(AccountPtr account, std::shared_ptr<mime::Message> message);
    // True when the draft is on the server.
    QCoro::Task<bool> saveDraft(std::shared_ptr<OutgoingMail> mail);
    QCoro::Task<> deleteDraft(HeaderPtr header);

    // ---- the AI assistant's key (store_ai.cpp) ----
    QCoro::Task<> setAiKey(QString text);
    QCoro::Task<bool> hasAiKey();
    QCoro::Task<std::unique_ptr<AiClient>> aiClient();

Q_SIGNALS:
    // Something a screen can see has changed.
    void changed();

private:
    void notify() { Q_EMIT changed(); }
    void notice(const QString& text) {
        if (onNotice) {
            onNotice(text);
        }
    }
    // Lets a coroutine run to its end without anyone waiting for it.
    static void detach(QCoro::Task<> task);
    QCoro::Task<> _loadInitialCaches();
    // Reads and parses one folder's cache file on a background thread.
    QCoro::Task<std::optional<CachePtr>> _readCache(const QString& accountId,
                                                    const QString& folderPath) const;
    static QCoro::Task<> _closeSession(std::shared_ptr<ImapSession> session);
    void _applyMeta(const MailHeader& header, const std::function<void(LocalMeta&)>& change);
    QCoro::Task<> _writeFolders(QString accountId);
    void _rememberContact(const Addr& address, bool written);
    // After a folder synchronisation: flag changes still on their way to the server
    // win over the flags it brought, and a UIDVALIDITY change drops what named the
    // folder's messages by UID.
    void _afterFolderSync(const QString& cacheKey, std::optional<qint64> validityBefore);
    void _folderReset(const QString& cacheKey);
    QCoro::Task<> _runAction(PendingPtr action);
    // "pending.json": at quit every action not carried out and every kept flag change
    // (`all`), while running the kept ones only; the file goes when there are none. Never
    // touched before it has been read at start-up.
    void _persistPending(bool all = true);
    void _resumePending(const JsonValue& list);
    void _flushSaves();

    // One flag of one message with STORE commands on their way to the server.
    struct FlagChange {
        HeaderPtr header;
        bool server = false;  // what the server holds as far as is known
        bool wanted = false;  // what the user chose last
        int running = 0;
        // The server could not be reached: `wanted` is sent again after the next pass.
        bool kept = false;
        std::optional<qint64> validity;  // the folder's UIDVALIDITY when it was kept
    };
    using FlagKey = std::pair<const MailHeader*, QString>;
    void _beginFlagChange(const HeaderPtr& header, const QString& flag, bool value);
    // Returns true when the header's flag changed.
    // With `keep`, the change could not reach the server and stays wanted.
    bool _endFlagChange(const HeaderPtr& header, const QString& flag, bool value, bool applied,
                        bool keep = false);
    QCoro::Task<> _retryKeptFlags(QString accountId);

    bool disposed_ = false;
    // "pending.json" has been read at start-up: only from then on is it written.
    bool pendingRead_ = false;
    quint64 searchGeneration_ = 0;
    // Fired actions whose work is still running.
    OrderedMap<QString, PendingPtr> running_;
    // Sent copies on their way to the Sent folder.
    int filing_ = 0;
    // finishBeforeQuit has begun: Sent copies no longer wait for the server's own.
    bool quitting_ = false;
    std::map<FlagKey, FlagChange> flagChanges_;
    // Bumped by an account edit: a pass that started before it leaves no trace.
    QHash<QString, quint64> passGeneration_;
    QSet<QString> pushSyncing_;
    QSet<QString> pushAgain_;
    mutable std::shared_ptr<ViewIndex> viewIndex_;
    quint64 bodySearchGeneration_ = 0;
    // The buffer the last cache save encoded into, kept while saves follow one another:
    // writing into memory the process has not touched before costs as much as encoding.
    // Let go a while after the last save (cacheRoomTimer_).
    QByteArray cacheRoom_;
    QTimer* cacheRoomTimer_ = nullptr;
    std::shared_ptr<Completion> offlineRun_;
};

// The body file of a message in a folder of that UIDVALIDITY, relative to the data
// directory ("bodies/…/V_uid.eml").
QString bodyFileFor(const QString& accountId, const QString& folderPath, qint64 uidValidity,
                    qint64 uid);

// Subject without any chain of reply/forward prefixes, lower-cased.
QString normalizeSubject(const QString& subject);

}  // namespace quorvel
