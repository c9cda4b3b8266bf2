/*
 * Connects the monitor to the server's control endpoint through two connections, each touched only
 * by its own serial worker thread. The status connection stays logged in after Login and serves
 * polls and requests. The command connection is opened, logged into and closed again around each
 * mail or account command. Blocking calls run a job on a worker through RunAndWait; asynchronous
 * calls Post a job and hand the result back through Impl::Deliver. The remembered password is
 * shared state: Login sets it after a 235 reply, OpenCommandConnection needs it,
 * ChangeAdminPassword replaces it and Logout clears it.
 */
#include "monitor/core/communication.h"

#include "common/account_fields.h"

#include <algorithm>

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>

#include "common/base64.h"
#include "common/control_client.h"
#include "common/control_words.h"
#include "common/routines.h"
#include "monitor/core/serial_worker.h"

namespace kovra::monitor {
namespace {

// The reply has ok false and carries the error text; code and text keep their defaults.
ControlReply Failed(const std::string& error) {
  ControlReply r;
  r.error = QString::fromStdString(error);
  return r;
}

// The text is encoded as UTF-8 before Base64, so non-ASCII passwords survive the line protocol.
std::string Base64(const QString& text) { return Base64Encode(text.toUtf8().toStdString()); }

// Any reply that was read becomes ok, whatever its code; callers judge the code themselves.
ControlReply Converted(const std::optional<kovra::ControlReply>& reply, const std::string& error) {
  if (!reply) return Failed(error);
  ControlReply r;
  r.ok = true;
  r.code = reply->code;
  r.text = QString::fromStdString(reply->text);
  return r;
}

// One request and its reply. A failure on the wire closes the connection, so
// IsStatusConnected tells the poll that the server has gone.
ControlReply Exchange(ControlLineClient& c, const std::string& line) {
  if (!c.Connected()) return Failed("Not connected.");
  std::string err;
  auto reply = c.Ask(line, err);
  return Converted(reply, err);
}

// Sends the lines one per reply. A line is sent only after a 334 prompt, so
// a refused verb never turns a password or field into a logged command line.
// Returns the last reply read.
ControlReply PromptedExchange(ControlLineClient& c, const std::vector<std::string>& lines) {
  if (!c.Connected()) return Failed("Not connected.");
  std::string err;
  auto reply = c.Prompted(lines, err, /*untilVerdict=*/false);
  return Converted(reply, err);
}

struct ConnectResult {
  bool connected = false;
  std::string error;
};

// With a 5000 ms connect time-out, reads wait up to 30000 ms; a negative setting is treated as 0
// and gives 25000.
ConnectResult ConnectAndGreet(ControlLineClient& c, const ControlEndpoint& where, int timeoutMs) {
  ConnectResult res;
  // The read time-out follows the connect time-out's setting, with room for
  // a busy server.
  c.SetReadTimeoutMs(std::max(timeoutMs, 0) + 25000);
  res.connected = c.Connect(where, timeoutMs, res.error);
  return res;
}

// AUTH LOGIN: the verb line, then the fixed admin user name and the password, each Base64-encoded.
// Callers treat code 235 as success.
ControlReply SendLogin(ControlLineClient& c, const QString& password) {
  return PromptedExchange(c, {control::CommandLine(control::Verb::AUTH, control::kMechLogin),
                              Base64(kAdminUserName), Base64(password)});
}

// A failed exchange shows its connection error, while a successful one shows the server's text.
QString ReplyText(const ControlReply& r) { return r.ok ? r.text : r.error; }

QString Word(control::Verb verb) { return QString::fromStdString(std::string(control::WordOf(verb))); }

QString Line(control::Verb verb, long long mailId) {
  return QString::fromStdString(control::CommandLine(verb, std::to_string(mailId)));
}

// A line break inside a field would become a line of its own on the wire.
std::string OneLine(std::string s) {
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return s;
}

}  // namespace

// Impl holds only references to the settings and prompts, so both must outlive the module.
struct TModuleCommunication::Impl {
  Impl(const MonitorSettings& s, UserPrompts& p) : settings(s), prompts(p) {}
  const MonitorSettings& settings;
  UserPrompts& prompts;
  // An empty value means no login has succeeded, or Logout cleared it; Login then asks the user.
  QString rememberedPassword;
  // Results of asynchronous requests come back through this object, which
  // lives on the module's thread and outlasts the workers.
  QObject relay;
  ControlLineClient status;   // CommClient: touched only on statusWorker
  ControlLineClient command;  // CommClient1: touched only on commandWorker
  // Declared last: joined first, while everything their jobs use still exists.
  SerialWorker statusWorker;
  SerialWorker commandWorker;

  // The server's socket in the data folder; its TCP port only when asked.
  ControlEndpoint Endpoint() const {
    return {MessageSocketPath(settings.paths.root), settings.values.MessageServicePort,
            settings.Environment().controlOverTcp};
  }
  // Used both as the connect time-out and, with 25 seconds added, as the read time-out.
  int Timeout() const { return settings.values.MessageServiceTimeout; }

  template <class T>
  void Deliver(QPointer<QObject> context, std::function<void(T)> done, T value) {
    QMetaObject::invokeMethod(
        &relay,
        [context, done = std::move(done), value = std::move(value)]() mutable {
          if (context) done(std::move(value));
        },
        Qt::QueuedConnection);
  }
};

TModuleCommunication::TModuleCommunication(const MonitorSettings& settings, UserPrompts& prompts, QObject* parent)
    : QObject(parent), d_(std::make_unique<Impl>(settings, prompts)) {}

TModuleCommunication::~TModuleCommunication() {
  // End any wait on the network so the workers can finish their queues.
  d_->status.Abort();
  d_->command.Abort();
}

// The remembered password is tried without asking. If the prompt is cancelled, the function
// returns false before any connection is made.
bool TModuleCommunication::Login() {
  QString password = d_->rememberedPassword;
  if (password.isEmpty()) {
    auto typed = d_->prompts.AskPassword();
    if (!typed) return false;
    password = *typed;
  }
  if (!OpenStatusConnection()) return false;
  ControlReply r = RunAndWait(d_->statusWorker, [this, password] { return SendLogin(d_->status, password); });
  if (!r.ok || r.code != 235) {
    d_->prompts.ShowError(ReplyText(r));
    return false;
  }
  // The password is kept only after a 235 reply, so a wrong password is asked for again next time.
  d_->rememberedPassword = password;
  return true;
}

// Abort comes first, so that a job blocked on the network ends and the disconnect job behind it
// can run.
void TModuleCommunication::Logout() {
  d_->status.Abort();
  RunAndWait(d_->statusWorker, [this] {
    d_->status.Disconnect();
    return true;
  });
  d_->rememberedPassword.clear();
}

// Blocks until the status worker has tried to connect, and warns the user on failure.
bool TModuleCommunication::OpenStatusConnection() {
  ControlEndpoint where = d_->Endpoint();
  int timeout = d_->Timeout();
  ConnectResult c =
      RunAndWait(d_->statusWorker, [this, where, timeout] { return ConnectAndGreet(d_->status, where, timeout); });
  if (!c.connected) d_->prompts.ShowWarning(kTextCannotConnect);
  return c.connected;
}

bool TModuleCommunication::OpenCommandConnection() {
  // The command connection logs in with the remembered password. Without one, the user is told to
  // reconnect and nothing is sent.
  if (d_->rememberedPassword.isEmpty()) {
    d_->prompts.ShowInformation(kTextReconnect);
    return false;
  }
  ControlEndpoint where = d_->Endpoint();
  int timeout = d_->Timeout();
  QString password = d_->rememberedPassword;
  struct Attempt {
    bool connected = false;
    ControlReply login;
  };
  // Connecting and logging in run as one job, so the command connection is used only from its own
  // worker.
  Attempt a = RunAndWait(d_->commandWorker, [this, where, timeout, password] {
    Attempt at;
    at.connected = ConnectAndGreet(d_->command, where, timeout).connected;
    if (at.connected) at.login = SendLogin(d_->command, password);
    return at;
  });
  if (!a.connected) {
    d_->prompts.ShowWarning(kTextCannotConnect);
    return false;
  }
  // A refused login closes the half-open connection, so the next command starts afresh.
  if (!a.login.ok || a.login.code != 235) {
    d_->prompts.ShowError(ReplyText(a.login));
    CloseCommandConnection();
    return false;
  }
  return true;
}

void TModuleCommunication::CloseCommandConnection() {
  RunAndWait(d_->commandWorker, [this] {
    d_->command.Disconnect();
    return true;
  });
}

QString TModuleCommunication::RememberedPassword() const { return d_->rememberedPassword; }

void TModuleCommunication::SetRememberedPassword(const QString& password) { d_->rememberedPassword = password; }

// Blocks until the reply arrives. A failed exchange throws ControlConnectionError; any reply code
// from the server returns its text.
QString TModuleCommunication::StatusRequest(const QString& command) {
  std::string line = command.toStdString();
  ControlReply r = RunAndWait(d_->statusWorker, [this, line] { return Exchange(d_->status, line); });
  if (!r.ok) throw ControlConnectionError(r.error.toStdString());
  return r.text;
}

void TModuleCommunication::StatusRequestAsync(const QString& command, QObject* context,
                                              std::function<void(ControlReply)> done) {
  QPointer<QObject> ctx(context);
  std::string line = command.toStdString();
  // The reply is delivered even when the exchange failed; the callback runs on relay's thread.
  d_->statusWorker.Post([this, ctx, done = std::move(done), line]() mutable {
    d_->Deliver<ControlReply>(ctx, std::move(done), Exchange(d_->status, line));
  });
}

void TModuleCommunication::PollAsync(const QStringList& commands, QObject* context,
                                     std::function<void(QList<ControlReply>)> done) {
  struct Poll {
    std::vector<std::string> lines;
    QList<ControlReply> replies;
    QPointer<QObject> context;
    std::function<void(QList<ControlReply>)> done;
  };
  auto poll = std::make_shared<Poll>();
  for (const auto& c : commands) poll->lines.push_back(c.toStdString());
  poll->context = context;
  poll->done = std::move(done);
  // Each line is a job of its own, queued behind whatever came in meanwhile,
  // so a GUI request waits for at most one line of the poll.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, poll, weakStep = std::weak_ptr<std::function<void()>>(step)] {
    // The number of replies so far is the index of the next line, so no separate counter is
    // needed.
    size_t i = static_cast<size_t>(poll->replies.size());
    if (i < poll->lines.size()) {
      ControlReply r = Exchange(d_->status, poll->lines[i]);
      poll->replies.append(r);
      // The poll stops at the first failed exchange. For example, with three commands and a
      // failure on the second, two replies are delivered, the last one being the failure.
      if (r.ok && poll->replies.size() < static_cast<qsizetype>(poll->lines.size())) {
        // The step holds itself only weakly, while each queued job holds a strong copy. The chain
        // therefore frees itself after the last job runs.
        if (auto next = weakStep.lock()) {
          d_->statusWorker.Post([next] { (*next)(); });
          return;
        }
      }
    }
    // Also reached at once for an empty command list, which delivers an empty list.
    d_->Deliver<QList<ControlReply>>(poll->context, std::move(poll->done), poll->replies);
  };
  d_->statusWorker.Post([step] { (*step)(); });
}

bool TModuleCommunication::IsStatusConnected() const { return d_->status.Connected(); }

// Opens the command connection, sends one line and closes it again on every call. Returns true
// only on a 250 reply; outText is left unchanged when the exchange fails.
bool TModuleCommunication::RunMailCommand(bool connected, const QString& line, QString& outText) {
  if (!connected) {
    outText = kTextConnectFirst;
    return false;
  }
  if (!OpenCommandConnection()) return false;
  // Lets pending events other than user input be handled before the next blocking wait.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  std::string l = line.toStdString();
  ControlReply r = RunAndWait(d_->commandWorker, [this, l] {
    ControlReply reply = Exchange(d_->command, l);
    // The disconnect runs in the same job, so the connection never outlives the command.
    d_->command.Disconnect();
    return reply;
  });
  if (!r.ok) return false;
  outText = r.text;
  return r.code == 250;
}

// RESD line carrying the mail id, sent through the one-shot command path.
bool TModuleCommunication::RequestResend(bool connected, long long mailId, QString& outText) {
  return RunMailCommand(connected, Line(control::Verb::RESD, mailId), outText);
}

// RETY line carrying the mail id, sent through the one-shot command path.
bool TModuleCommunication::RequestRetry(bool connected, long long mailId, QString& outText) {
  return RunMailCommand(connected, Line(control::Verb::RETY, mailId), outText);
}

// DELE line carrying the mail id, sent through the one-shot command path.
bool TModuleCommunication::RequestDelete(bool connected, long long mailId, QString& outText) {
  return RunMailCommand(connected, Line(control::Verb::DELE, mailId), outText);
}

bool TModuleCommunication::ChangeAdminPassword(bool connected, const QString& oldPassword,
                                               const QString& newPassword, QString& outText) {
  if (!connected) {
    outText = kTextConnectFirst;
    return false;
  }
  if (!OpenCommandConnection()) return false;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // The server takes "-" as "no old password given".
  QString old = oldPassword.trimmed().isEmpty() ? QStringLiteral("-") : oldPassword;
  // Both passwords are Base64-encoded and sent as prompted lines, never as part of the command
  // line.
  std::vector<std::string> lines = {control::CommandLine(control::Verb::CHPW), Base64(old), Base64(newPassword)};
  ControlReply r = RunAndWait(d_->commandWorker, [this, lines] {
    ControlReply reply = PromptedExchange(d_->command, lines);
    d_->command.Disconnect();
    return reply;
  });
  if (!r.ok) return false;
  outText = r.text;
  // The next command connection must log in with the password now in force.
  if (r.code == 250) d_->rememberedPassword = newPassword;
  return r.code == 250;
}

// Converts the shared field lines to QStrings; forEdit is passed through unchanged.
QStringList TModuleCommunication::AccountFieldLines(const TUsersList& u, bool forEdit) {
  QStringList out;
  for (const auto& line : kovra::AccountFieldLines(u, forEdit)) out << QString::fromStdString(line);
  return out;
}

// Nothing happens when not connected or when the command connection cannot be opened. No result is
// reported to the caller.
void TModuleCommunication::RunAccountCommand(bool connected, const QStringList& lines) {
  if (!connected || !OpenCommandConnection()) return;
  std::vector<std::string> l;
  for (const auto& s : lines) l.push_back(s.toStdString());
  RunAndWait(d_->commandWorker, [this, l] {
    // The server's verdict after the last field is not waited for.
    PromptedExchange(d_->command, l);
    d_->command.Disconnect();
    return true;
  });
}

void TModuleCommunication::AddAccount(bool connected, const TUsersList& account) {
  // ADDU followed by the account's field lines built with forEdit false.
  RunAccountCommand(connected, QStringList{Word(control::Verb::ADDU)} + AccountFieldLines(account, false));
}

void TModuleCommunication::EditAccount(bool connected, const TUsersList& account) {
  // EDTU followed by the account's field lines built with forEdit true.
  RunAccountCommand(connected, QStringList{Word(control::Verb::EDTU)} + AccountFieldLines(account, true));
}

void TModuleCommunication::SetAccountLimits(bool connected, const TUsersList& account) {
  // The login name is followed by the per-hour and per-day recipient limits, written as decimal
  // numbers.
  RunAccountCommand(connected, QStringList{"LIMT", QString::fromStdString(account.loginname),
                                           QString::number(account.rcptperhour), QString::number(account.rcptperday)});
}

void TModuleCommunication::DeleteAccount(bool connected, const TUsersList& account) {
  // The login name is flattened to one line before it is sent.
  RunAccountCommand(connected,
                    QStringList{Word(control::Verb::DELU), QString::fromStdString(OneLine(account.loginname))});
}

}  // namespace kovra::monitor
