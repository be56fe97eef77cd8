#include <QtTest>

#include "core/classifier/classifier.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

Q_DECLARE_METATYPE(quorvel::Box)

// Which box a sender lands in: rules, known people, the screener, the suggestion.
class TestClassifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void effectiveBox_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("isList");
        QTest::addColumn<QStringList>("rules");  // "key=box"
        QTest::addColumn<QStringList>("known");
        QTest::addColumn<bool>("screenerOn");
        QTest::addColumn<Box>("expected");

        const QStringList none;
        QTest::newRow("address rule beats domain rule")
            << u"Ann@Shop.example"_s << u"hi"_s << false
            << QStringList{u"ann@shop.example=paper"_s, u"@shop.example=feed"_s} << none << true
            << Box::paper;
        QTest::newRow("domain rule")
            << u"news@shop.example"_s << u"hi"_s << false << QStringList{u"@shop.example=feed"_s}
            << none << true << Box::feed;
        QTest::newRow("blocked rule holds for a known person")
            << u"friend@mail.example"_s << u"hi"_s << false
            << QStringList{u"friend@mail.example=blocked"_s}
            << QStringList{u"friend@mail.example"_s} << true << Box::blocked;
        QTest::newRow("domain feed rule holds for a known person")
            << u"friend@mail.example"_s << u"hi"_s << false << QStringList{u"@mail.example=feed"_s}
            << QStringList{u"friend@mail.example"_s} << true << Box::feed;
        QTest::newRow("known person goes to imbox")
            << u"Friend@Mail.example"_s << u"заказ"_s << true << none
            << QStringList{u"friend@mail.example"_s} << true << Box::imbox;
        QTest::newRow("unknown waits in the screener")
            << u"stranger@x.example"_s << u"hi"_s << false << none << none << true << Box::screener;
        QTest::newRow("screener off: suggestion decides")
            << u"noreply@x.example"_s << u"hi"_s << false << none << none << false << Box::feed;
        QTest::newRow("screener off: a screener rule still holds")
            << u"noreply@x.example"_s << u"hi"_s << false
            << QStringList{u"noreply@x.example=screener"_s} << none << false << Box::screener;
        QTest::newRow("address without @ is its own domain key")
            << u"localonly"_s << u"hi"_s << false << QStringList{u"@localonly=paper"_s} << none
            << true << Box::paper;
    }

    void effectiveBox() {
        QFETCH(QString, from);
        QFETCH(QString, subject);
        QFETCH(bool, isList);
        QFETCH(QStringList, rules);
        QFETCH(QStringList, known);
        QFETCH(bool, screenerOn);
        QFETCH(Box, expected);
        MailHeader h;
        h.from = Addr(QString(), from);
        h.subject = subject;
        h.isList = isList;
        SenderRules map;
        for (const QString& r : rules) {
            const QStringList kv = r.split(u'=');
            map.insert(kv[0], *boxFromName(kv[1]));
        }
        const Box got = quorvel::effectiveBox(
            h, [&known](const QString& a) { return known.contains(a); }, map, screenerOn);
        QCOMPARE(valueName(got), valueName(expected));
    }

    void suggestBox_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("isList");
        QTest::addColumn<Box>("expected");
        QTest::newRow("receipt word beats the list mark")
            << u"Магазин"_s << u"shop@x.example"_s << u"Ваш ЗАКАЗ №5"_s << true << Box::paper;
        QTest::newRow("receipt word in the display name")
            << u"Электронный чек"_s << u"a@x.example"_s << u"hi"_s << false << Box::paper;
        QTest::newRow("noreply is a newsletter")
            << QString() << u"noreply@x.example"_s << u"hello"_s << false << Box::feed;
        QTest::newRow("newsroom is a person")
            << QString() << u"newsroom@x.example"_s << u"hello"_s << false << Box::imbox;
        QTest::newRow("news. separator")
            << QString() << u"news.letter@x.example"_s << u"hello"_s << false << Box::feed;
        QTest::newRow("billing is paper")
            << QString() << u"billing@x.example"_s << u"hello"_s << false << Box::paper;
        QTest::newRow("sender local part in capitals")
            << QString() << u"INVOICE@x.example"_s << u"hello"_s << false << Box::paper;
        QTest::newRow("list mark")
            << QString() << u"anna@x.example"_s << u"hello"_s << true << Box::feed;
        QTest::newRow("a person") << u"Anna"_s << u"anna@x.example"_s << u"привет"_s << false
                                  << Box::imbox;
        QTest::newRow("whole address is the local part without @")
            << QString() << u"orders"_s << u"hello"_s << false << Box::paper;
    }

    void suggestBox() {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, subject);
        QFETCH(bool, isList);
        QFETCH(Box, expected);
        MailHeader h;
        h.from = Addr(name, email);
        h.subject = subject;
        h.isList = isList;
        QCOMPARE(valueName(quorvel::suggestBox(h)), valueName(expected));
    }
};

QTEST_GUILESS_MAIN(TestClassifier)
#include "tst_classifier.moc"
