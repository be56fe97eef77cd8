// quorvel-diag search: the local body index of a data directory, searched as the
// search view does.

#include <QCommandLineParser>

#include "core/models/json.h"
#include "core/search/body_index.h"
#include "core/store/mail_store.h"
#include "diag.h"

namespace quorvel::diag {
namespace {

using namespace Qt::Literals::StringLiterals;

const DiagCommand searchCommand(
    "search",
    "search --data DIR [--limit N] QUERY\n"
    "                             the messages whose text matches, newest first, as a JSON\n"
    "                             array of {account, folder, uid, date, subject, snippet}",
    [](const QStringList& args) {
        QCommandLineParser parser;
        parser.addOption({u"data"_s, u"data directory"_s, u"dir"_s});
        parser.addOption({u"limit"_s, u"most hits"_s, u"n"_s, u"50"_s});
        bool limitOk = false;
        if (!parser.parse(QStringList{u"search"_s} + args) || parser.value(u"data"_s).isEmpty() ||
            parser.positionalArguments().size() != 1 ||
            (parser.value(u"limit"_s).toInt(&limitOk), !limitOk)) {
            writeStderr(u"search: --data DIR and one QUERY are needed"_s);
            return 2;
        }
        auto store =
            std::make_unique<MailStore>(Storage(parser.value(u"data"_s)), SecureSecretStore());
        store->autoStart = false;
        store->push = false;
        runTask(store->init());
        // Bodies on disk that the index does not hold yet are indexed first.
        runTask(store->bodyIndex->flush());
        const std::optional<QList<BodyMatch>> found = runTask(store->_bodySearch(
            parser.positionalArguments().first(), parser.value(u"limit"_s).toInt()));
        JsonOut out;
        out.startArray();
        for (const BodyMatch& m : found.value_or(QList<BodyMatch>())) {
            const AccountPtr a = store->account(m.header->accountId);
            out.startObject();
            out.key("account");
            out.string(a ? a->email : m.header->accountId);
            out.key("folder");
            out.string(m.header->folderPath);
            out.key("uid");
            out.integer(m.header->uid);
            out.key("date");
            out.integer(m.header->date);
            out.key("subject");
            out.string(m.header->subject);
            out.key("snippet");
            out.string(m.snippet);
            out.endObject();
        }
        out.endArray();
        writeStdout(out.bytes() + '\n');
        store->dispose();
        return 0;
    });

}  // namespace
}  // namespace quorvel::diag
