// The message view's reading of a queued message file: the header block as
// stored, the readable text (plain before HTML, decoded), attachments by
// name and decoded size, and the files it will not or cannot show.
#include <QtTest>

#include <QFile>
#include <QTemporaryDir>

#include "monitor/core/mail_message.h"

using namespace kovra::monitor;

namespace {

std::string Write(const QTemporaryDir& dir, const char* name, const QByteArray& content) {
  const QString path = dir.filePath(QLatin1String(name));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(content);
  return path.toStdString();
}

// "Grüße" in quoted-printable UTF-8, a 10-byte attachment in Base64, a
// second one named by RFC 2231, and an HTML alternative that must not win.
const QByteArray kMultipart =
    "Received: from client (127.0.0.1) by relay\r\n"
    "From: Anna <anna@office.example>\r\n"
    "To: bob@example.net, carol@example.net\r\n"
    "Subject: Quarterly figures\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=C3=BC=C3=9Fe, the figures are attached.\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>HTML version</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream; name=\"figures.csv\"\r\n"
    "Content-Disposition: attachment; filename=\"figures.csv\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "MDEyMzQ1Njc4OQ==\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename*=utf-8''Bericht%20M%C3%A4rz.pdf\r\n"
    "\r\n"
    "%PDF-1.4 tiny\r\n"
    "--outer--\r\n";

}  // namespace

class MailMessageTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void multipartShowsTextAndAttachments() {
    const MailMessageView v = ReadMailMessage(Write(dir_, "a.eml", kMultipart));
    QCOMPARE(QString::fromStdString(v.error), QString());
    QVERIFY(v.headers.starts_with("Received: from client (127.0.0.1) by relay\nFrom: Anna <anna@office.example>\n"));
    QVERIFY(v.headers.ends_with("boundary=\"outer\""));  // the block only, no body
    QCOMPARE(QString::fromStdString(v.text).trimmed(), QStringLiteral("Grüße, the figures are attached."));
    QCOMPARE(v.attachments.size(), size_t(2));
    QCOMPARE(QString::fromStdString(v.attachments[0].name), QStringLiteral("figures.csv"));
    QCOMPARE(v.attachments[0].size, int64_t(10));
    QCOMPARE(QString::fromStdString(v.attachments[1].name), QStringLiteral("Bericht März.pdf"));
    // The line break before a boundary belongs to the boundary (RFC 2046).
    QCOMPARE(v.attachments[1].size, int64_t(QByteArray("%PDF-1.4 tiny").size()));
  }

  void htmlOnlyAndPlainSinglePart() {
    const MailMessageView html = ReadMailMessage(Write(dir_, "h.eml",
        "From: a@x\r\nSubject: h\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<b>only html</b>\r\n"));
    QCOMPARE(QString::fromStdString(html.text).trimmed(), QStringLiteral("<b>only html</b>"));
    QVERIFY(html.attachments.empty());
    // No MIME at all, LF line ends: the whole body is the text.
    const MailMessageView plain = ReadMailMessage(Write(dir_, "p.eml", "From: a@x\nSubject: p\n\nline 1\nline 2\n"));
    QCOMPARE(QString::fromStdString(plain.headers), QStringLiteral("From: a@x\nSubject: p"));
    QCOMPARE(QString::fromStdString(plain.text), QStringLiteral("line 1\nline 2\n"));
  }

  void missingAndOversizedFilesSaySo() {
    const MailMessageView missing = ReadMailMessage(dir_.filePath(QStringLiteral("gone.eml")).toStdString());
    QVERIFY(missing.error.find("cannot be read") != std::string::npos);
    QVERIFY(missing.headers.empty() && missing.text.empty());
    const MailMessageView big = ReadMailMessage(Write(dir_, "big.eml", kMultipart), 100);
    QVERIFY(big.error.find("too large") != std::string::npos);
    QVERIFY(big.text.empty());
  }
};

QTEST_GUILESS_MAIN(MailMessageTest)
#include "test_mail_message.moc"
