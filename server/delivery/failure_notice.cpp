/*
 * Builds and queues the failure notices (notify-mails) for mails the delivery engine failed, and
 * notices to the admin address. MailFailed records the failure, decides through ShouldNotify and
 * NagAddresseesFor whether anyone is told, and hands a Job to a single worker thread, or writes it
 * inline when no thread can be started. WriteNotice fills a template, either from a file or the
 * built-in text, with NagTokens, writes the message under a free random .eml name in the mails
 * folder and queues it as a new mail marked isnag. Drain waits until no job is queued and the
 * worker is idle; jobsMu_ guards the jobs and busy_, and rngMu_ guards the random generator.
 */
#include "server/delivery/failure_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/durable_file.h"
#include "common/routines.h"
#include "server/store/database_module.h"

namespace kovra::delivery {
namespace {

// Second lines of the built-in template: this one for a first failure that will not be retried,
// kRetriedLine2 for one that will, and kAfterRetryLine2 for any later failure.
constexpr const char* kGeneralLine2 =
    "I'm afraid I wasn't able to deliver your message to the following addresses. This is a permanent "
    "error. I've given up. Sorry it didn't work out.";
constexpr const char* kRetriedLine2 =
    "I'm afraid I wasn't able to deliver your message to the following addresses. Sorry it didn't work out.";
constexpr const char* kAfterRetryLine2 =
    "I'm afraid I wasn't able to deliver your message to the following addresses. I have tried for "
    "%RETRYTOTALCOUNT times with interval %RETRYINTERVAL, but still failed. This is a permanent error. "
    "I've given up. Sorry it didn't work out.";

constexpr const char* kMailServerSender = "Mail Server";
constexpr const char* kLocalhost = "Localhost";
constexpr int kNagPriority = 2;
// File numbers are picked from 0 through this value, both ends included.
constexpr int kMaxFileNumber = 99999998;

}  // namespace

bool ShouldNotify(const ServerSettings& s, bool isNag, int n) {
  // A failure of a notice is itself never reported, so notices cannot breed notices.
  if (isNag) return false;
  // Only 2 (to the sender) and 3 (to NotifyAddress) name someone to notify.
  if (s.WhenFailed != 2 && s.WhenFailed != 3) return false;
  // n is the failure's number (retry + 1). Example: with Retry on and RetryCount 3, n=1 notifies,
  // n=2 and n=3 do not, and n=4 does; with Retry off or RetryCount below 2, every failure
  // notifies.
  return !s.Retry || s.RetryCount < 2 || n == 1 || n >= s.RetryCount + 1;
}

// The first failure uses the general template; any later one uses the after-retry template.
NagKind NagKindFor(int n) { return n == 1 ? NagKind::General : NagKind::AfterRetry; }

bool WillBeRetried(const ServerSettings& s, const TMailList& failed, int n) {
  // A retry follows only when retries are on, the mail allows them, n has not passed RetryCount
  // and the mail is not deleted after notifying. Example: RetryCount 3 gives true up to n=3, false
  // at n=4. It also needs at least one recipient whose state is DNS failed, server down or send
  // failed.
  if (!s.Retry || !failed.canretry || n > s.RetryCount || s.DeleteMailAfterNotify) return false;
  return std::any_of(failed.to.begin(), failed.to.end(), [](const std::string& line) {
    int st = RecipientLineState(line);
    return st == rsDnsFailed || st == rsServerDown || st == rsSendFailed;
  });
}

std::vector<std::string> BuiltInNagTemplate(NagKind kind, bool willBeRetried) {
  std::vector<std::string> lines = {"Hi, This is the %SERVERNAME."};
  if (kind == NagKind::General) {
    // Only the general kind carries %RETRYINFO, after a blank line.
    lines.insert(lines.end(), {willBeRetried ? kRetriedLine2 : kGeneralLine2, "", "%RETRYINFO"});
  } else {
    lines.push_back(kAfterRetryLine2);
  }
  lines.insert(lines.end(), {"",
                             "--- Failed addresses.",
                             "",
                             "%FAILADDRESSES",
                             "",
                             "--- Message information.",
                             "From: %FROM",
                             "Date: %DATE",
                             "Subject: %SUBJECT",
                             "Retry Count: %RETRYCOUNT",
                             "",
                             "--- Error Logs.",
                             "%ERRORLOG",
                             "",
                             "--- Below this line is a copy of the message.",
                             "",
                             "%QUOTES"});
  return lines;
}

std::vector<std::string> LoadNagTemplate(const ServerSettings& s, NagKind kind, bool willBeRetried) {
  const std::string& path = kind == NagKind::General ? s.paths.nagMail : s.paths.nagMailAR;
  std::string text;
  // A missing or unreadable template file falls back to the built-in text; willBeRetried matters
  // only then.
  if (!ReadWholeFile(path, text)) return BuiltInNagTemplate(kind, willBeRetried);
  return SplitLines(text);
}

std::string ReplaceFirst(std::string text, std::string_view token, std::string_view value) {
  // Only the first occurrence is replaced. Example: "%FROM %FROM" with "a" gives "a %FROM".
  size_t at = text.find(token);
  if (at != std::string::npos) text.replace(at, token.size(), value);
  return text;
}

NagTokens MakeNagTokens(const ServerSettings& s, const TMailList& failed,
                        const std::vector<std::string>& errorList, const std::vector<std::string>& errorLog,
                        const std::string& quotes) {
  NagTokens t;
  t.from = failed.from;
  t.date = failed.date;
  t.subject = failed.subject;
  t.retryCount = std::to_string(failed.retry);
  t.errorLog = JoinLines(errorLog);
  t.quotes = quotes;
  t.failAddresses = JoinLines(errorList);
  t.retryTotalCount = std::to_string(s.RetryCount);
  t.retryInterval = FormatElapsedTime(s.RetryInterval);
  t.serverName = s.ServerName;
  // BuildNagBody replaces %RETRYINFO last, after the other tokens, so the three tokens it may hold
  // are filled in here first, each once.
  std::string info = s.RetryInfo;
  info = ReplaceFirst(info, "%RETRYTOTALCOUNT", t.retryTotalCount);
  info = ReplaceFirst(info, "%RETRYINTERVAL", t.retryInterval);
  info = ReplaceFirst(info, "%SERVERNAME", t.serverName);
  t.retryInfo = info;
  return t;
}

std::string BuildNagBody(const std::vector<std::string>& templ, const NagTokens& t) {
  // Each token is tried once per line, in this order; %RETRYINFO is last, so its value is not
  // scanned again for the other tokens.
  const std::pair<std::string_view, const std::string*> order[] = {
      {"%FROM", &t.from},
      {"%DATE", &t.date},
      {"%SUBJECT", &t.subject},
      {"%RETRYCOUNT", &t.retryCount},
      {"%ERRORLOG", &t.errorLog},
      {"%QUOTES", &t.quotes},
      {"%FAILADDRESSES", &t.failAddresses},
      {"%RETRYTOTALCOUNT", &t.retryTotalCount},
      {"%RETRYINTERVAL", &t.retryInterval},
      {"%SERVERNAME", &t.serverName},
      {"%RETRYINFO", &t.retryInfo},
  };
  std::string body;
  for (const std::string& line : templ) {
    std::string out = line;
    for (const auto& [token, value] : order) out = ReplaceFirst(std::move(out), token, *value);
    body += out;
    // Every line, the last one included, ends in CR LF.
    body += "\r\n";
  }
  return body;
}

std::string NagSubject(const ServerSettings& s, NagKind kind, const std::string& failedSubject) {
  std::string subject = kind == NagKind::General ? s.NagMessageSubject : s.NagMessageSubjectAR;
  // Example: subject "Failed", IncludeSubject set and failed subject "Hi" give "Failed[Hi]", with
  // no space between them.
  if (s.IncludeSubject) subject += "[" + failedSubject + "]";
  return subject;
}

NagAddressees NagAddresseesFor(const ServerSettings& s, const TMailList& failed) {
  NagAddressees a;
  // WhenFailed 2 tells the sender. WhenFailed 3 puts NotifyAddress in the header but sends to the
  // sender when NotifyAddress is blank. Any other value leaves both empty.
  if (s.WhenFailed == 2) {
    a.header = a.recipient = failed.from;
  } else if (s.WhenFailed == 3) {
    a.header = s.NotifyAddress;
    a.recipient = Trim(s.NotifyAddress).empty() ? failed.from : s.NotifyAddress;
  }
  return a;
}

FailureNotifier::FailureNotifier(ServerContext& ctx, std::function<void()> onQueued)
    : ctx_(ctx), onQueued_(std::move(onQueued)), rng_(std::random_device{}()) {
  // StartWorker sets busy_, which the worker changes under jobsMu_, so it is called with that lock
  // held.
  std::lock_guard l(jobsMu_);
  StartWorker();  // when no thread can be had now, the first notice tries again
}

bool FailureNotifier::StartWorker() {
  // There is at most one worker: a thread that is already joinable is kept.
  if (worker_.joinable()) return true;
  try {
    worker_ = std::jthread([this](std::stop_token st) { Worker(st); });
  } catch (const std::system_error&) {
    return false;
  }
  // busy_ stays true until the worker first reaches its wait, so a Drain right after the start
  // waits for it.
  busy_ = true;
  return true;
}

FailureNotifier::~FailureNotifier() {
  // The stop request ends the worker's wait once no job is left, so join returns after the jobs
  // still queued are written.
  worker_.request_stop();
  jobsCv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

namespace {

// Writes `data` durably under a free random name in `folder`; empty on failure.
std::string WriteNewMessageFile(const std::string& folder, const std::string& data,
                                const std::function<int()>& number) {
  // Up to 1000 names are tried; only a taken name (EEXIST) moves on to the next one, and any other
  // open error gives up at once.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = folder + std::to_string(number()) + ".eml";
    // Claim the name first, so a message file written at the same moment by
    // someone else under the same number is never replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    ::close(fd);
    // The claimed empty file is then filled by WriteFileDurably; when that fails, it is removed so
    // no empty message file stays behind.
    if (WriteFileDurably(path, data)) return path;
    ::unlink(path.c_str());
    return "";
  }
  return "";
}

}  // namespace

std::string FailureNotifier::WriteMessageFile(const std::string& folder, const std::string& data) {
  std::uniform_int_distribution<int> pick(0, kMaxFileNumber);
  return WriteNewMessageFile(folder, data, [&] {
    // rng_ is shared by the worker and by inline writers, hence rngMu_.
    std::lock_guard l(rngMu_);
    return pick(rng_);
  });
}

std::string AdminAddress(const ServerSettings& s) {
  // MailMasterAddress is tried first, then NotifyAddress; the first one that, once trimmed, holds
  // an '@' and no '?' is used.
  for (const std::string* a : {&s.MailMasterAddress, &s.NotifyAddress}) {
    std::string t = Trim(*a);
    if (t.find('@') != std::string::npos && t.find('?') == std::string::npos) return t;
  }
  return {};
}

bool QueueAdminNotice(ServerContext& ctx, const std::string& subject, const std::string& body) {
  if (!ctx.db) return false;
  auto settings = ctx.settings.Get();
  const std::string to = AdminAddress(*settings);
  if (to.empty()) return false;
  const std::string date = InternetDateText(std::chrono::system_clock::now());
  const std::string message = ComposeNagMessage({settings->MailMasterAddress, to, subject, date, body});
  // A generator of its own, because this free function has no FailureNotifier; the static mutex
  // guards it for all callers.
  static std::mutex rngMu;
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, kMaxFileNumber);
  const std::string path = WriteNewMessageFile(settings->paths.mailsFolder, message, [&] {
    std::lock_guard l(rngMu);
    return pick(rng);
  });
  if (path.empty()) return false;
  TMailList notice;
  notice.from = settings->MailMasterAddress;
  notice.to = {to + "?0"};
  notice.to1 = to;
  notice.subject = subject;
  notice.date = date;
  notice.stat = msQueued;
  notice.filename = path;
  notice.size = static_cast<int64_t>(message.size());
  notice.priority = kNagPriority;
  notice.sender = kMailServerSender;
  notice.senderip = kLocalhost;
  // Like a failure notice, it is never itself the subject of one.
  notice.isnag = true;
  try {
    // If queuing throws, the written file is removed, and nothing is counted or woken.
    ctx.db->QueueMailAdd(notice);
  } catch (const std::exception&) {
    ::unlink(path.c_str());
    return false;
  }
  ctx.db->Counters().QueuedCount++;
  ctx.hooks.WakeDeliveryEngine();
  return true;
}

bool FailureNotifier::MailFailed(const TMailList& mail, const std::vector<std::string>& errorList,
                                 const std::vector<std::string>& errorLog) {
  DatabaseModule& db = *ctx_.db;
  auto settings = ctx_.settings.Get();

  // The failed state, one more retry and the failed count are recorded before anything decides
  // about notifying, so a failure is recorded even when no one is told.
  TMailList failed = mail;
  failed.retry = mail.retry + 1;
  failed.stat = msFailed;
  db.Counters().FailedCount++;
  db.QueueMailChange(failed.id, failed, opUpdate);

  if (!ShouldNotify(*settings, mail.isnag, failed.retry)) return false;
  // Example: WhenFailed 3 with a blank NotifyAddress falls back to the sender, which may itself be
  // empty or "<>".
  std::string recipient = Trim(NagAddresseesFor(*settings, mail).recipient);
  if (recipient.empty() || recipient == "<>") {
    // A mail with an empty return path is itself a bounce: there is no one to tell.
    db.AddSendLog(mail.sender, "[" + std::to_string(mail.id) + "]No notify-mail: the mail has no sender address.");
    return false;
  }
  {
    std::lock_guard l(jobsMu_);
    if (StartWorker()) {
      // The job keeps the settings it was decided under, so the worker writes the notice with the
      // same settings.
      jobs_.push_back(Job{mail, errorList, errorLog, settings});
      jobsCv_.notify_all();
      // True means a notice is on its way, not that it has already been written.
      return true;
    }
  }
  // No thread for the worker (a task limit, say): the notice is written
  // here and now rather than waiting for a worker that may never come.
  WriteNoticeLogged(Job{mail, errorList, errorLog, settings});
  return true;
}

void FailureNotifier::Drain() {
  std::unique_lock l(jobsMu_);
  // busy_ covers a job that has been taken off the queue but is still being written.
  idleCv_.wait(l, [&] { return jobs_.empty() && !busy_; });
}

void FailureNotifier::Worker(std::stop_token st) {
  for (;;) {
    Job job;
    {
      std::unique_lock l(jobsMu_);
      // Clearing busy_ and notifying before each wait is what lets Drain return.
      busy_ = false;
      idleCv_.notify_all();
      // The wait ends on a job or a stop request; after a stop request, jobs that are still queued
      // are written one by one before the worker leaves.
      jobsCv_.wait(l, st, [&] { return !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    // Written outside the lock, so new jobs can be queued in the meantime.
    WriteNoticeLogged(job);
  }
}

std::string QuotedLines(const std::string& path) {
  // An unreadable file quotes nothing. Reading stops at kQuotedBytes, and at most kQuotedLines
  // lines are kept.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // A notice quotes the head of the mail, never a large mail whole: the
  // sender has the mail, and the notice must not cost its size in memory.
  std::string text(kQuotedBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat st {};
  // The size given in the note comes from fstat, or from the bytes read when fstat fails.
  const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : static_cast<long long>(got);
  ::close(fd);
  text.resize(got);
  size_t end = 0, lines = 0;
  while (end < text.size() && lines < kQuotedLines) {
    size_t lf = text.find('\n', end);
    end = lf == std::string::npos ? text.size() : lf + 1;
    ++lines;
  }
  // A mail read whole and within the line cap is returned as it is.
  if (end >= text.size() && static_cast<long long>(got) >= size) return text;
  // Cut at the end of a whole line (a line longer than the cap is cut).
  if (end == text.size() && static_cast<long long>(got) < size) {
    size_t lf = text.rfind('\n');
    if (lf != std::string::npos) end = lf + 1;
  }
  text.resize(end);
  // A cut inside a line gets CR LF, so the note starts on a line of its own.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  text += "[... the rest of the message (" + std::to_string(size) + " bytes in all) is not quoted]\r\n";
  return text;
}

void FailureNotifier::WriteNoticeLogged(const Job& job) {
  try {
    WriteNotice(job);
  } catch (const std::exception& e) {
    // An exception ends in a send-log line for the mail's sender instead of leaving the worker.
    if (ctx_.db) ctx_.db->AddSendLog(job.mail.sender, "[" + std::to_string(job.mail.id) + "]" + e.what());
  }
}

void FailureNotifier::WriteNotice(const Job& job) {
  if (!ctx_.db) return;
  DatabaseModule& db = *ctx_.db;
  const ServerSettings& s = *job.settings;
  const TMailList& mail = job.mail;
  // n is this failure's number, as in ShouldNotify.
  const int n = mail.retry + 1;
  NagAddressees to = NagAddresseesFor(s, mail);
  std::string recipient = Trim(to.recipient);

  NagKind kind = NagKindFor(n);
  std::string quotes = QuotedLines(mail.filename);
  // The tokens describe the mail as it was before this failure (its retry
  // count included), which is `mail` as the engine reported it.
  NagTokens tokens = MakeNagTokens(s, mail, job.errorList, job.errorLog, quotes);
  std::string body = BuildNagBody(LoadNagTemplate(s, kind, WillBeRetried(s, mail, n)), tokens);
  std::string subject = NagSubject(s, kind, mail.subject);
  std::string date = InternetDateText(std::chrono::system_clock::now());
  std::string message = ComposeNagMessage({s.MailMasterAddress, to.header, subject, date, body});

  std::string path = WriteMessageFile(s.paths.mailsFolder, message);
  // When no file can be written, the failure is logged and no notice is queued.
  if (path.empty()) {
    db.AddSendLog(mail.sender, "[" + std::to_string(mail.id) + "]The notify-mail could not be written to " +
                                   s.paths.mailsFolder + ".");
    return;
  }

  TMailList nag;
  nag.from = s.MailMasterAddress;
  nag.to = {recipient + "?0"};
  nag.to1 = recipient;
  nag.subject = subject;
  nag.date = date;
  nag.stat = msQueued;
  nag.filename = path;
  nag.size = static_cast<int64_t>(message.size());
  nag.retry = 0;
  nag.priority = kNagPriority;
  nag.sender = kMailServerSender;
  nag.senderip = kLocalhost;
  // Marked isnag, so a failure of this notice notifies no one.
  nag.isnag = true;
  db.QueueMailChange(0, nag, opAdd);
  db.Counters().QueuedCount++;
  ctx_.metrics.notifyMails++;

  // The failed mail is deleted only once its notice is queued; when the file could not be written,
  // the mail stays.
  if (s.DeleteMailAfterNotify) {
    TMailList failed = mail;
    failed.retry = n;
    failed.stat = msFailed;
    db.QueueMailChange(failed.id, failed, opDelete);
  }
  // Tells the owner that a new notice waits in the queue.
  if (onQueued_) onQueued_();
}

}  // namespace kovra::delivery
