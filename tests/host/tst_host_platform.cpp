#include <QtTest>
#include <string>

#include "host_platform.h"

using namespace quorvel::host;

Q_DECLARE_METATYPE(std::u16string)
Q_DECLARE_METATYPE(std::string)

// The host's start-up decisions, the same on every platform.
class TestHostPlatform : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scalesTheWindowByDpi_data() {
        QTest::addColumn<int>("dpi");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("100 %") << 96 << 60 << 40 << 1440 << 860;
        QTest::newRow("125 %") << 120 << 75 << 50 << 1800 << 1075;
        QTest::newRow("150 %") << 144 << 90 << 60 << 2160 << 1290;
        QTest::newRow("200 %") << 192 << 120 << 80 << 2880 << 1720;
        QTest::newRow("175 %, rounded") << 168 << 105 << 70 << 2520 << 1505;
        QTest::newRow("odd DPI rounds to nearest") << 97 << 61 << 40 << 1455 << 869;
        QTest::newRow("unknown DPI is 96") << 0 << 60 << 40 << 1440 << 860;
    }

    void scalesTheWindowByDpi() {
        QFETCH(int, dpi);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, width);
        QFETCH(int, height);
        const WindowRect device = scaleToDpi(kMainWindowRect, dpi);
        QCOMPARE(device.x, x);
        QCOMPARE(device.y, y);
        QCOMPARE(device.width, width);
        QCOMPARE(device.height, height);
    }

    void convertsArguments_data() {
        QTest::addColumn<std::u16string>("utf16");
        QTest::addColumn<std::string>("utf8");
        QTest::newRow("empty") << std::u16string() << std::string();
        QTest::newRow("ascii") << std::u16string(u"--data=C:\\Mail")
                               << std::string("--data=C:\\Mail");
        QTest::newRow("Cyrillic") << std::u16string(u"Письма") << std::string("Письма");
        QTest::newRow("three-byte") << std::u16string(u"€ — ✓") << std::string("€ — ✓");
        QTest::newRow("surrogate pair") << std::u16string(u"a😀b") << std::string("a😀b");
        QTest::newRow("unpaired high surrogate")
            << std::u16string{u'a', char16_t(0xD83D), u'b'} << std::string();
        QTest::newRow("high surrogate at the end")
            << std::u16string{u'a', char16_t(0xD83D)} << std::string();
        QTest::newRow("unpaired low surrogate")
            << std::u16string{char16_t(0xDE00), u'a'} << std::string();
        QTest::newRow("swapped pair")
            << std::u16string{char16_t(0xDE00), char16_t(0xD83D)} << std::string();
    }

    void convertsArguments() {
        QFETCH(std::u16string, utf16);
        QFETCH(std::string, utf8);
        QCOMPARE(argumentToUtf8(utf16), utf8);
    }

    void readsAtMost32767Units() {
        const std::u16string exact(kMaxArgumentUnits, u'ж');
        QCOMPARE(argumentToUtf8(exact).size(), kMaxArgumentUnits * 2);

        std::u16string longer(kMaxArgumentUnits + 10, u'x');
        longer[kMaxArgumentUnits + 2] = char16_t(0xDC00);  // beyond the limit: never read
        QCOMPARE(argumentToUtf8(longer), std::string(kMaxArgumentUnits, 'x'));

        // A pair that straddles the limit is dropped whole; the argument stays valid.
        std::u16string straddling(kMaxArgumentUnits - 1, u'y');
        straddling += u"😀";
        QCOMPARE(straddling.size(), kMaxArgumentUnits + 1);
        QCOMPARE(argumentToUtf8(straddling), std::string(kMaxArgumentUnits - 1, 'y'));
    }

    void decidesTheTitleBar_data() {
        QTest::addColumn<int>("value");     // -1: value missing
        QTest::addColumn<int>("expected");  // -1: leave alone, 1: dark, 0: light
        QTest::newRow("missing") << -1 << -1;
        QTest::newRow("0: dark apps") << 0 << 1;
        QTest::newRow("1: light apps") << 1 << 0;
        QTest::newRow("other value") << 2 << 0;
    }

    void decidesTheTitleBar() {
        QFETCH(int, value);
        QFETCH(int, expected);
        const std::optional<std::uint32_t> input =
            value < 0 ? std::nullopt : std::optional<std::uint32_t>(std::uint32_t(value));
        const std::optional<bool> dark = darkTitleBar(input);
        QCOMPARE(dark.has_value(), expected >= 0);
        if (dark) {
            QCOMPARE(*dark, expected == 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestHostPlatform)
#include "tst_host_platform.moc"
