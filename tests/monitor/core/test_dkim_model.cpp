// The DKIM page's list from a dkim.txt with good and bad lines: each line
// the server would skip says why, in the server's own words; the usable one
// shows "Yes" and no private key stays in the list; the sort proxy orders the rows; and
// the help line names the command the server's own help prints.
#include <QtTest>

#include <QProcess>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "monitor/core/dkim_model.h"

using namespace kovra;
using namespace kovra::monitor;

namespace {

// A private key as PEM: Ed25519, or RSA of `bits`.
QByteArray PemKey(bool ed25519, size_t bits = 0) {
  // The 512-bit RSA key is made to fall below the 1024-bit floor that e.example's expected problem
  // text names, while office.pem and outside.pem get Ed25519 keys.
  EVP_PKEY* key = ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  // The PEM text goes to a memory BIO, and BIO_get_mem_data points into that BIO's own buffer, so
  // the bytes are copied into the QByteArray before BIO_free releases it.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, int(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// QVERIFY only returns from this helper, so a failed open marks the test failed while the caller
// goes on to write the next file.
void Write(const QString& path, const QByteArray& text) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

}  // namespace

class DkimModelTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  // The trailing slash is part of the root handed to Load; dkim.txt and the DKIM folder sit
  // directly under it.
  std::string Root() const { return (dir.path() + QLatin1Char('/')).toStdString(); }
  // Takes any QAbstractItemModel so the same reader serves both the source model and the sort
  // proxy.
  QString Cell(const QAbstractItemModel& m, int row, int column, int role = Qt::DisplayRole) {
    return m.index(row, column).data(role).toString();
  }

 private slots:
  // Runs once before the other slots. The files are a good Ed25519 key, a too-small RSA key, a
  // non-PEM file, and a key outside DKIM reached through "../". dkim.txt uses CRLF line ends and
  // opens with a comment and a blank line.
  void initTestCase() {
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("DKIM")));
    Write(dir.path() + "/DKIM/office.pem", PemKey(true));
    Write(dir.path() + "/DKIM/small.pem", PemKey(false, 512));
    Write(dir.path() + "/DKIM/notakey.pem", "just some text\n");
    Write(dir.path() + "/outside.pem", PemKey(true));
    Write(dir.path() + "/dkim.txt",
          "# signing domains\r\n"
          "\r\n"
          "Office.Example:mail2026:office.pem\r\n"
          "b.example:sel:../outside.pem\r\n"
          "c.example:sel:missing.pem\r\n"
          "d.example:sel:notakey.pem\r\n"
          "e.example:sel:small.pem\r\n"
          "a line without colons\r\n"
          "bad domain!:sel:office.pem\r\n");
  }

  // Lines keep the file's order in the rows. A valid domain is lowercased ("Office.Example"
  // becomes "office.example"), while "bad domain!" and the colon-less line appear in the domain
  // column as written.
  void everyLineShowsWhetherTheServerCanSignWithIt() {
    DkimDomainModel model;
    model.Load(Root());
    // Nine text lines minus the comment and the blank line leave 7 rows.
    QCOMPARE(model.rowCount(), 7);
    QCOMPARE(model.columnCount(), int(DkimDomainModel::colCount));
    struct Row {
      const char *domain, *selector, *keyFile, *problem;
      int line;
    };
    const Row rows[] = {
        {"office.example", "mail2026", "office.pem", "", 3},
        {"b.example", "sel", "../outside.pem", "the key file \"../outside.pem\" is not inside the DKIM folder.", 4},
        {"c.example", "sel", "missing.pem", "cannot read the key file \"missing.pem\".", 5},
        {"d.example", "sel", "notakey.pem", "the key file \"notakey.pem\" holds no PEM private key.", 6},
        {"e.example", "sel", "small.pem", "the key in \"small.pem\" is neither RSA (1024 bits or more) nor Ed25519.", 7},
        {"a line without colons", "", "", "not \"domain:selector:key file\".", 8},
        {"bad domain!", "sel", "office.pem", "the domain or selector is not a plain DNS name.", 9},
    };
    // Built to the form DkimProblemsText is expected to return: this heading, then one log line
    // per unusable row in file order, each after a newline.
    QString problems = QStringLiteral("The server skips these lines:");
    for (int r = 0; r < 7; ++r) {
      const Row& want = rows[r];
      const bool usable = r == 0;
      QCOMPARE(Cell(model, r, DkimDomainModel::colDomain), QLatin1String(want.domain));
      QCOMPARE(Cell(model, r, DkimDomainModel::colSelector), QLatin1String(want.selector));
      QCOMPARE(Cell(model, r, DkimDomainModel::colKeyFile), QLatin1String(want.keyFile));
      // The visible "Yes"/"No" and the boolean UsableRole on column 0 must agree for every row.
      QCOMPARE(Cell(model, r, DkimDomainModel::colReadable), usable ? QStringLiteral("Yes") : QStringLiteral("No"));
      QCOMPARE(model.index(r, 0).data(DkimDomainModel::UsableRole).toBool(), usable);
      // Why not is the status log's line for the same fault.
      const QString logLine =
          usable ? QString() : QStringLiteral("dkim.txt line %1: %2").arg(want.line).arg(QLatin1String(want.problem));
      // The usable row's tooltip is an empty string, not the log form with an empty problem.
      QCOMPARE(Cell(model, r, DkimDomainModel::colReadable, Qt::ToolTipRole), logLine);
      if (!usable) problems += QLatin1Char('\n') + logLine;
    }
    QCOMPARE(DkimProblemsText(model.Lines()), problems);
    // The list only tells: no private key stays in the monitor.
    for (const DkimTableLine& l : model.Lines()) QVERIFY(!l.key);
  }

  // With SortKeyRole and case-insensitive compare, "b.example" precedes "bad domain!" because '.'
  // sorts before 'a'. Sorting the readable column descending must bring the single usable row to
  // the top.
  void proxySortsByDomainAndByUsability() {
    DkimDomainModel model;
    model.Load(Root());
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(DkimDomainModel::SortKeyRole);
    proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
    proxy.sort(DkimDomainModel::colDomain, Qt::AscendingOrder);
    QStringList domains;
    for (int r = 0; r < proxy.rowCount(); ++r) domains << Cell(proxy, r, DkimDomainModel::colDomain);
    QCOMPARE(domains, QStringList({"a line without colons", "b.example", "bad domain!", "c.example", "d.example",
                                   "e.example", "office.example"}));
    proxy.sort(DkimDomainModel::colReadable, Qt::DescendingOrder);
    QCOMPARE(Cell(proxy, 0, DkimDomainModel::colDomain), QStringLiteral("office.example"));
  }

  // A second Load replaces the rows rather than appending. A folder with no dkim.txt gives zero
  // rows and an empty problems text, without even the heading.
  void readingAgainReplacesTheRows() {
    QTemporaryDir empty;
    DkimDomainModel model;
    model.Load(Root());
    QCOMPARE(model.rowCount(), 7);
    model.Load((empty.path() + QLatin1Char('/')).toStdString());
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(DkimProblemsText(model.Lines()), QString());
  }

  // Runs the built server binary from KOVRA_BUILD_DIR with --help, waiting up to 30 seconds.
  void hintNamesTheServersOwnCommand() {
    QProcess server;
    server.start(qEnvironmentVariable("KOVRA_BUILD_DIR") + QStringLiteral("/bin/kovra-server"),
                 {QStringLiteral("--help")});
    QVERIFY(server.waitForFinished(30000));
    const QString help = QString::fromLocal8Bit(server.readAllStandardOutput());
    const QString hint = DkimAddKeyHint();
    const int start = hint.indexOf(QStringLiteral("kovra-server --dkim-keygen"));
    QVERIFY(start >= 0);
    // The command runs from "kovra-server --dkim-keygen" to the next newline; if the hint has
    // none, indexOf gives -1, the length is negative, and mid takes the rest of the hint.
    const QString command = hint.mid(start, hint.indexOf(QLatin1Char('\n'), start) - start);
    // The command must appear in the help as a whole line indented by seven spaces. On failure the
    // full help text is printed.
    QVERIFY2(help.contains(QStringLiteral("       ") + command + QLatin1Char('\n')), qPrintable(help));
  }
};

QTEST_MAIN(DkimModelTest)
#include "test_dkim_model.moc"
