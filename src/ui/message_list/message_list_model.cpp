#include "ui/message_list/message_list_model.h"

#include "core/store/mail_store.h"
#include "ui/actions/choosers.h"
#include "ui/message_list/list_date.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Ids of the rows that are not messages: the addresses of these tags.
const char kNewLabel = 'n';
const char kSeenLabel = 's';
const char kChips = 'c';
const char kLoadOlder = 'o';
const char kServerSearch = 'q';
const char kBodyLabel = 'b';
const char kEmpty = 'e';

MessageListItem tagged(const char* tag, ListItemKind kind) {
    MessageListItem item;
    item.id = tag;
    item.kind = kind;
    return item;
}

MessageListItem messageItem(const QList<HeaderPtr>& messages, qsizetype source) {
    MessageListItem item;
    item.header = messages[source].get();
    item.id = item.header;
    item.kind = ListItemKind::message;
    item.source = int(source);
    return item;
}

// The store sorts by date and leaves the order of equal dates open: put them in one
// fixed order, so that a change elsewhere in the list does not swap their rows.
void fixTies(QList<HeaderPtr>& messages) {
    for (qsizetype i = 0; i + 1 < messages.size();) {
        qsizetype end = i + 1;
        while (end < messages.size() && messages[end]->date == messages[i]->date) {
            ++end;
        }
        if (end - i > 1) {
            std::sort(messages.begin() + i, messages.begin() + end,
                      [](const HeaderPtr& a, const HeaderPtr& b) {
                          return std::less<const MailHeader*>()(a.get(), b.get());
                      });
        }
        i = end;
    }
}

}  // namespace

MessageListModel::MessageListModel(QObject* parent) : KeyedListModel(parent) {}

void MessageListModel::setStore(MailStore* store) {
    store_ = store;
    built_ = false;
}

bool MessageListModel::refresh() {
    if (store_ == nullptr) {
        if (!items_.empty()) {
            resetItems({});
        }
        messages_.clear();
        return true;
    }
    QList<HeaderPtr> messages;
    QList<BodyMatch> matches;
    ListExtras extras;
    std::vector<MessageListItem> next = build(messages, matches, extras);
    // The headers of the rows still shown stay alive in `messages_` until the rows have
    // moved to the new list.
    const QList<HeaderPtr> previous = std::exchange(messages_, messages);
    matches_ = std::move(matches);
    extras_ = std::move(extras);
    if (!built_ || store_->view != view_) {
        view_ = store_->view;
        built_ = true;
        resetItems(std::move(next));
        return true;
    }
    updateItems(std::move(next));
    return false;
}

std::vector<MessageListItem> MessageListModel::build(QList<HeaderPtr>& messages,
                                                     QList<BodyMatch>& matches,
                                                     ListExtras& extras) const {
    const MailStore& store = *store_;
    const ViewSpec& view = store.view;
    std::vector<MessageListItem> items;
    if (view.kind == ViewKind::screener) {
        return items;  // the screener shows cards instead
    }
    messages = store.messagesFor(view);
    if (view.kind != ViewKind::snoozed) {
        fixTies(messages);
    }
    items.reserve(size_t(messages.size()) + 4);

    bool chips = false;
    if (view.kind == ViewKind::imbox) {
        qsizetype unread = 0;
        for (const HeaderPtr& h : messages) {
            unread += h->seen ? 0 : 1;
        }
        if (unread > 0) {
            MessageListItem label = tagged(&kNewLabel, ListItemKind::groupLabel);
            label.count = int(unread);
            items.push_back(label);
            for (qsizetype i = 0; i < messages.size(); ++i) {
                if (!messages[i]->seen) {
                    items.push_back(messageItem(messages, i));
                }
            }
        }
        if (unread < messages.size()) {
            items.push_back(tagged(&kSeenLabel, ListItemKind::groupLabel));
            for (qsizetype i = 0; i < messages.size(); ++i) {
                if (messages[i]->seen) {
                    items.push_back(messageItem(messages, i));
                }
            }
        }
        const QHash<ViewKind, int> counts = store.allCounts();
        extras.replyLater = counts.value(ViewKind::replyLater);
        extras.setAside = counts.value(ViewKind::setAside);
        chips = extras.replyLater > 0 || extras.setAside > 0;
    } else {
        for (qsizetype i = 0; i < messages.size(); ++i) {
            items.push_back(messageItem(messages, i));
        }
    }

    const bool loadOlder = view.kind == ViewKind::folder && view.accountId && view.folderPath &&
                           store.canLoadOlder(*view.accountId, *view.folderPath);
    if (view.kind == ViewKind::search) {
        // After the header matches, the messages whose text matched.
        matches = store.bodyMatchesBeside(view, messages);
        if (!matches.isEmpty()) {
            MessageListItem label = tagged(&kBodyLabel, ListItemKind::groupLabel);
            label.count = int(matches.size());
            items.push_back(label);
            for (qsizetype i = 0; i < matches.size(); ++i) {
                messages.append(matches[i].header);
                MessageListItem item = messageItem(messages, messages.size() - 1);
                item.match = int(i);
                items.push_back(item);
            }
        }
        extras.searching = store.searching;
        extras.searchText = !store.serverResults ? u"Искать на серверах (Enter)"_s
                                                 : u"На серверах найдено: "_s +
                                                       QString::number(store.serverResults->size());
        items.push_back(tagged(&kServerSearch, ListItemKind::serverSearch));
        return items;
    }
    if (messages.isEmpty()) {
        extras.empty = emptyState(store, view);
        items.push_back(tagged(&kEmpty, ListItemKind::emptyState));
    }
    if (chips) {
        items.push_back(tagged(&kChips, ListItemKind::chips));
    }
    if (loadOlder) {
        items.push_back(tagged(&kLoadOlder, ListItemKind::loadOlder));
    }
    return items;
}

const QString& MessageListModel::snippetAt(int row) const {
    const MessageListItem& item = items_[size_t(row)];
    if (item.match >= 0 && item.match < matches_.size()) {
        return matches_[item.match].snippet;
    }
    return item.header->snippet;
}

HeaderPtr MessageListModel::headerAt(int row) const {
    if (row < 0 || row >= int(items_.size()) || items_[size_t(row)].source < 0) {
        return nullptr;
    }
    return messages_.value(items_[size_t(row)].source);
}

bool MessageListModel::isSnoozed(int row) const {
    const MailHeader* h = items_[size_t(row)].header;
    return h != nullptr && store_ != nullptr && store_->metaOf(*h).isSnoozed(store_->clock.now());
}

QString MessageListModel::itemText(int row) const {
    const MessageListItem& item = items_[size_t(row)];
    switch (item.kind) {
        case ListItemKind::groupLabel: {
            const QString label = item.id == &kNewLabel    ? u"Новое для вас"_s
                                  : item.id == &kBodyLabel ? u"В тексте писем"_s
                                                           : u"Просмотренное"_s;
            return item.count >= 0 ? label + u" · "_s + QString::number(item.count) : label;
        }
        case ListItemKind::chips: {
            QStringList parts;
            if (extras_.replyLater > 0) {
                parts.append(u"Ответить позже · "_s + QString::number(extras_.replyLater));
            }
            if (extras_.setAside > 0) {
                parts.append(u"Отложено · "_s + QString::number(extras_.setAside));
            }
            return parts.join(u", "_s);
        }
        case ListItemKind::loadOlder:
            return u"Загрузить более старые"_s;
        case ListItemKind::serverSearch:
            return extras_.searchText;
        case ListItemKind::emptyState:
            return extras_.empty.title;
        case ListItemKind::message:
            break;
    }
    return {};
}

MessageRow MessageListModel::row(int row) const {
    MessageRow out;
    if (row < 0 || row >= int(items_.size()) || store_ == nullptr) {
        return out;
    }
    const MessageListItem& item = items_[size_t(row)];
    if (item.kind != ListItemKind::message) {
        return out;
    }
    const MailStore& store = *store_;
    const MailHeader& h = *item.header;
    const qint64 now = store.clock.now();
    const std::optional<FolderInfo> sentFolder = store.folderByRole(h.accountId, FolderRole::sent);
    out.sent = sentFolder && sentFolder->path == h.folderPath;
    if (out.sent) {
        QStringList names;
        for (const Addr& a : h.to) {
            names.append(a.display());
        }
        out.name = u"Кому: "_s + names.join(u", "_s);
    } else if (!h.from.name.isEmpty()) {
        out.name = h.from.name;
    } else if (!h.from.email.isEmpty()) {
        out.name = h.from.email;
    } else {
        out.name = u"(без отправителя)"_s;
    }
    const Addr& face = out.sent && !h.to.isEmpty() ? h.to.first() : h.from;
    out.avatarName = face.name;
    out.avatarEmail = face.email;
    out.unread = !h.seen;

    const LocalMeta meta = store.metaOf(h);
    const bool snoozed = meta.isSnoozed(now);
    if (h.hasAttachments) {
        out.marks.append(RowMark::attachment);
    }
    if (h.flagged) {
        out.marks.append(RowMark::flagged);
    }
    if (meta.replyLater) {
        out.marks.append(RowMark::replyLater);
    }
    if (snoozed) {
        out.marks.append(RowMark::snoozed);
    }
    if (!meta.note.isEmpty()) {
        out.marks.append(RowMark::note);
    }
    out.date =
        formatListDate(QDateTime::fromMSecsSinceEpoch(h.date), QDateTime::fromMSecsSinceEpoch(now));
    if (store.accounts.size() > 1) {
        if (AccountPtr account = store.account(h.accountId)) {
            out.accountDot = accountColor(account->colorIndex);
        }
    }
    out.answered = h.answered;
    out.subject = h.subject.isEmpty() ? u"(без темы)"_s : h.subject;
    out.snippet = h.snippet;
    if (item.match >= 0 && item.match < matches_.size()) {
        out.snippet = matches_[item.match].snippet;
        out.snippetMarks = matches_[item.match].marks;
    }
    if (snoozed) {
        out.snoozeText =
            u"Вернётся "_s + formatFullDate(QDateTime::fromMSecsSinceEpoch(*meta.snoozeUntil));
    }
    out.preview = view_.kind == ViewKind::feed;
    out.selected = store.selectedKey && *store.selectedKey == h.key();
    return out;
}

int MessageListModel::rowOfKey(const QString& key) const {
    // Compare the parts before building any key: most rows differ in their UID.
    const qsizetype bar = key.lastIndexOf(u'|');
    bool ok = false;
    const qint64 uid = bar < 0 ? 0 : QStringView(key).mid(bar + 1).toLongLong(&ok);
    if (!ok) {
        return -1;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
        const MailHeader* h = items_[i].header;
        if (h != nullptr && h->uid == uid && h->key() == key) {
            return int(i);
        }
    }
    return -1;
}

int MessageListModel::rowOfKind(ListItemKind kind) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].kind == kind) {
            return int(i);
        }
    }
    return -1;
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const int r = index.row();
    const MessageListItem& item = items_[size_t(r)];
    switch (role) {
        case KindRole:
            return int(item.kind);
        case HeaderRole:
            return item.header != nullptr ? QVariant::fromValue(headerAt(r)) : QVariant();
        case KeyRole:
            return item.header != nullptr ? QVariant(item.header->key()) : QVariant();
        case CountRole:
            return item.count;
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            if (item.kind == ListItemKind::message) {
                const MessageRow m = row(r);
                return role == Qt::DisplayRole
                           ? m.subject
                           : QString(m.name + u", "_s + m.subject + u", "_s + m.date);
            }
            if (item.kind == ListItemKind::emptyState && !extras_.empty.subtitle.isEmpty()) {
                return QString(itemText(r) + u". "_s + extras_.empty.subtitle);
            }
            return itemText(r);
        default:
            break;
    }
    return {};
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(KindRole, "kind");
    names.insert(HeaderRole, "header");
    names.insert(KeyRole, "key");
    names.insert(CountRole, "count");
    return names;
}

QString MessageListModel::folderLabel(const MailStore& store, const QString& accountId,
                                      const QString& path) {
    for (const FolderInfo& f : store.folders.value(accountId)) {
        if (f.path == path) {
            return quorvel::folderLabel(f);
        }
    }
    return path;
}

QString MessageListModel::title(const MailStore& store, const ViewSpec& view) {
    switch (view.kind) {
        case ViewKind::search:
            return u"Поиск: «"_s + view.query.value_or(QString()) + u"»"_s;
        case ViewKind::folder: {
            const QString accountId = view.accountId.value_or(QString());
            QString text = folderLabel(store, accountId, view.folderPath.value_or(QString()));
            if (store.accounts.size() > 1) {
                if (AccountPtr account = store.account(accountId)) {
                    text += u" · "_s + account->email;
                }
            }
            return text;
        }
        default:
            return viewLabel(view.kind);
    }
}

ListEmptyState MessageListModel::emptyState(const MailStore& store, const ViewSpec& view) {
    switch (view.kind) {
        case ViewKind::imbox:
            return {Glyph::important,
                    store.isSyncing() ? u"Загружаем почту…"_s : u"В «Важном» пусто"_s,
                    store.countFor(ViewKind::screener) >= 1
                        ? u"Загляните в «Отсеиватель»: там новые отправители ждут решения."_s
                        : u"Здесь будут письма от людей, которых вы знаете."_s};
        case ViewKind::feed:
            return {Glyph::newspaper, u"Рассылок нет"_s,
                    u"Новости, акции и уведомления сервисов будут здесь — без лишнего шума."_s};
        case ViewKind::paper:
            return {Glyph::receipt, u"Чеков нет"_s,
                    u"Квитанции, заказы, билеты и подтверждения будут собираться здесь."_s};
        case ViewKind::replyLater:
            return {Glyph::reply, u"Нечего отвечать"_s,
                    u"Нажмите «Ответить позже» (L) на письме — и оно будет ждать здесь."_s};
        case ViewKind::setAside:
            return {Glyph::pin, u"Ничего не отложено"_s,
                    u"Отложите письмо, которое понадобится позже: билет, адрес, код."_s};
        case ViewKind::snoozed:
            return {Glyph::alarm, u"Напоминаний нет"_s,
                    u"«Напомнить» (H) скрывает письмо и возвращает его в нужное время."_s};
        case ViewKind::flagged:
            return {Glyph::star, u"Помеченных писем нет"_s, {}};
        case ViewKind::allInbox:
        case ViewKind::folder:
            return {Glyph::inboxes, u"Писем нет"_s, {}};
        case ViewKind::screener:
        case ViewKind::search:
            break;
    }
    return {};
}

}  // namespace quorvel
