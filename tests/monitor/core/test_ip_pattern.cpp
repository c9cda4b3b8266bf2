// The address check and the line forms of the IP list editors.
#include <QtTest>

#include "monitor/core/ip_pattern.h"

using namespace kovra::monitor;

// Registering IPRangeType lets it serve as a QTest data column.
Q_DECLARE_METATYPE(IPRangeType)

class IPPatternTest : public QObject {
  Q_OBJECT
 private slots:
  void isIPPattern_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("wide") << "10.128.*.*" << true;
    QTest::newRow("plain") << "192.168.0.1" << true;
    QTest::newRow("all stars") << "*.*.*.*" << true;
    QTest::newRow("bounds") << "0.0.0.255" << true;
    QTest::newRow("leading zeros") << "010.001.000.001" << true;
    QTest::newRow("surrounding blanks") << "  10.0.0.1 " << true;
    QTest::newRow("text after the fourth dot ignored") << "1.2.3.4.5" << true;
    QTest::newRow("anything after the fourth dot") << "1.2.3.4.x-y" << true;
    QTest::newRow("part missing") << "10.128.3" << false;
    QTest::newRow("trailing dot, empty fourth part") << "10.128.3." << false;
    QTest::newRow("out of range") << "256.1.1.1" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << "   " << false;
    QTest::newRow("empty middle part") << "10..0.1" << false;
    QTest::newRow("star with digits") << "10.1*.0.1" << false;
    QTest::newRow("sign") << "+1.2.3.4" << false;
    QTest::newRow("blank inside") << "1.2.3.4 5" << false;
    // An overlong number must be rejected rather than wrap into the 0–255 range.
    QTest::newRow("huge number") << "99999999999999999999.1.1.1" << false;
    QTest::newRow("range line is not an address") << "10.0.0.1-10.0.0.9" << false;
    QTest::newRow("mask line is not an address") << "10.0.0.0:255.0.0.0" << false;
  }
  void isIPPattern() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QCOMPARE(IsIPPattern(text), ok);
  }

  // Parts are joined with dots and lose leading zeros. Four empty parts give an empty string
  // rather than "...", but any other empty part stays empty in place.
  void addressText_data() {
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("text");
    QTest::newRow("leading zeros dropped") << QStringList{"010", "001", "000", "001"} << "10.1.0.1";
    QTest::newRow("all empty") << QStringList{"", "", "", ""} << "";
    QTest::newRow("one empty part stays empty") << QStringList{"10", "", "0", "1"} << "10..0.1";
    QTest::newRow("stars kept") << QStringList{"10", "128", "*", "*"} << "10.128.*.*";
    QTest::newRow("only the last part") << QStringList{"", "", "", "7"} << "...7";
  }
  void addressText() {
    QFETCH(QStringList, parts);
    QFETCH(QString, text);
    AddressParts p{parts[0], parts[1], parts[2], parts[3]};
    QCOMPARE(AddressText(p), text);
  }

  // Typed text is trimmed and non-digits are dropped ("1a.b2" gives "1", "2"). A star survives
  // only when wildcard is true and otherwise leaves an empty part. At most four parts are kept,
  // each cut to three characters ("1234" gives "123").
  void splitTyped_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("wildcard");
    QTest::addColumn<QStringList>("parts");
    QTest::newRow("whole address") << "192.168.10.1" << false << QStringList{"192", "168", "10", "1"};
    QTest::newRow("blanks and a fifth part") << " 1.2.3.4.5 " << false << QStringList{"1", "2", "3", "4"};
    QTest::newRow("letters dropped") << "1a.b2" << false << QStringList{"1", "2"};
    QTest::newRow("star only where allowed") << "10.*" << false << QStringList{"10", ""};
    QTest::newRow("star on the wide page") << "10.*" << true << QStringList{"10", "*"};
    QTest::newRow("long part cut") << "1234" << false << QStringList{"123"};
  }
  void splitTyped() {
    QFETCH(QString, typed);
    QFETCH(bool, wildcard);
    QFETCH(QStringList, parts);
    QCOMPARE(SplitTypedAddress(typed, wildcard), parts);
  }

  // The line is built even when it cannot be added. Standard joins the two fields with ':',
  // Special with '-', and Single and Wide use the first field only. Wide accepts a starless
  // address, and Special does not check the order of its ends.
  void rangeLines_data() {
    QTest::addColumn<IPRangeType>("type");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("canAdd");
    QTest::addColumn<QString>("line");
    QTest::newRow("standard") << IPRangeType::Standard << "10.128.0.0" << "255.255.0.0" << true
                              << "10.128.0.0:255.255.0.0";
    QTest::newRow("standard without mask") << IPRangeType::Standard << "10.128.0.0" << "" << false
                                           << "10.128.0.0:";
    QTest::newRow("single") << IPRangeType::Single << "10.128.3.24" << "" << true << "10.128.3.24";
    QTest::newRow("single incomplete") << IPRangeType::Single << "10.128.3." << "" << false << "10.128.3.";
    QTest::newRow("wide") << IPRangeType::Wide << "10.128.*.*" << "" << true << "10.128.*.*";
    QTest::newRow("wide without a star is accepted") << IPRangeType::Wide << "10.1.2.3" << "" << true
                                                     << "10.1.2.3";
    QTest::newRow("special") << IPRangeType::Special << "10.128.1.1" << "10.128.3.50" << true
                             << "10.128.1.1-10.128.3.50";
    QTest::newRow("special reversed is accepted") << IPRangeType::Special << "10.0.0.9" << "10.0.0.5" << true
                                                  << "10.0.0.9-10.0.0.5";
    QTest::newRow("special without end") << IPRangeType::Special << "10.0.0.9" << "" << false << "10.0.0.9-";
  }
  void rangeLines() {
    QFETCH(IPRangeType, type);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, canAdd);
    QFETCH(QString, line);
    // Each row checks both the add rule and the line text for the same inputs.
    QCOMPARE(CanAddIPRange(type, first, second), canAdd);
    QCOMPARE(IPRangeLine(type, first, second), line);
  }
};

QTEST_GUILESS_MAIN(IPPatternTest)
#include "test_ip_pattern.moc"
