// The SMTP sink of tests/peers/ on 127.0.0.2 for the monitor's tests, and a
// mail program's submission over SMTP (with AUTH LOGIN when given a login).
#pragma once

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "dialogs/main_window_harness.h"

namespace kovra::monitor::testing {

// Requires AUTH LOGIN with `user`:`password`, refuses nobody@customer.example
// and answers each command after a short pause, so deliveries overlap.
class Sink {
 public:
  // `fixedPort` brings a provider back where the routes expect it.
  Sink(const QString& user, const QString& password, int fixedPort = 0) {
    port = fixedPort ? fixedPort : kovra::testing::FreeListenPort();
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(QStringLiteral("/usr/bin/python3"),
               {qEnvironmentVariable("KOVRA_SOURCE_DIR") + QStringLiteral("/tests/peers/smtp_sink.py"),
                QStringLiteral("--host"), QStringLiteral("127.0.0.2"), QStringLiteral("--port"), QString::number(port),
                QStringLiteral("--out"), out.path(), QStringLiteral("--auth"), user + QLatin1Char(':') + password,
                QStringLiteral("--refuse"), QStringLiteral("nobody@customer.example"), QStringLiteral("--delay"),
                QStringLiteral("0.2")});
    ok = proc.waitForStarted(10000) && WaitUntil([this] {
           proc.waitForReadyRead(50);
           log += proc.readAll();
           return log.contains("READY");
         });
  }
  ~Sink() {
    proc.terminate();
    if (!proc.waitForFinished(5000)) proc.kill();
  }
  struct Message {
    QString authLogin, data;
    QStringList rcpts;
  };
  QList<Message> Messages() const {
    QList<Message> list;
    QDir d(out.path());
    for (const QString& name : d.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
      Message m;
      QFile eml(d.filePath(name));
      eml.open(QIODevice::ReadOnly);
      m.data = QString::fromUtf8(eml.readAll());
      QFile meta(d.filePath(name.chopped(4) + QStringLiteral(".json")));
      meta.open(QIODevice::ReadOnly);
      const QJsonObject o = QJsonDocument::fromJson(meta.readAll()).object();
      m.authLogin = o.value(QStringLiteral("auth_login")).toString();
      for (const auto& r : o.value(QStringLiteral("rcpt_tos")).toArray()) m.rcpts << r.toString();
      list << m;
    }
    return list;
  }
  QTemporaryDir out;
  QProcess proc;
  QByteArray log;
  int port = 0;
  bool ok = false;
};

// One mail from anna@office.example, as an office mail program hands it
// over. Returns the reply to the end of the data ("250 ..." when accepted),
// or the first refusal.
inline QString Submit(int port, const QString& to, const QString& subject, int bodyBytes = 100,
                      const QString& login = {}, const QString& password = {}) {
  QTcpSocket s;
  s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
  if (!s.waitForConnected(5000)) return QStringLiteral("no connection");
  auto reply = [&] {
    QString line;
    do {
      while (!s.canReadLine())
        if (!s.waitForReadyRead(10000)) return QString();
      line = QString::fromLatin1(s.readLine()).trimmed();
    } while (line.size() > 3 && line[3] == QLatin1Char('-'));
    return line;
  };
  auto say = [&](const QByteArray& text) {
    s.write(text + "\r\n");
    return reply();
  };
  reply();
  say("EHLO office-pc");
  if (!login.isEmpty()) {
    say("AUTH LOGIN");
    say(login.toLatin1().toBase64());
    const QString authed = say(password.toLatin1().toBase64());
    if (!authed.startsWith(QLatin1String("235"))) return authed;
  }
  const QString mail = say("MAIL FROM:<anna@office.example>");
  if (!mail.startsWith(QLatin1String("250"))) return mail;
  const QString rcpt = say("RCPT TO:<" + to.toLatin1() + ">");
  if (!rcpt.startsWith(QLatin1String("25"))) return rcpt;
  say("DATA");
  QByteArray body;
  const QByteArray line(76, 'x');
  while (body.size() < bodyBytes) body += line + "\r\n";
  const QString done = say("From: anna@office.example\r\nTo: " + to.toLatin1() + "\r\nSubject: " +
                           subject.toLatin1() + "\r\n\r\n" + body + ".");
  say("QUIT");
  return done;
}

}  // namespace kovra::monitor::testing
