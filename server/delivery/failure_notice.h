// Failure notifications ("notify-mails"): what happens to a mail the engine
// reports failed, whether its sender hears about it, and the text and file of
// the notice. The pure pieces are public to the module so they can be checked
// on their own; FailureNotifier ties them to the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/server_settings.h"
#include "server/store/server_context.h"

namespace kovra::delivery {

enum class NagKind { General, AfterRetry };

// Whether a failure that raised the mail's retry count to `n` is notified.
bool ShouldNotify(const ServerSettings& s, bool isNag, int n);
// The general template at the first failure, the after-retry one later.
NagKind NagKindFor(int n);

// Whether the retry pass takes the mail up again after the failure that
// raised its retry count to `n` (the mail as the engine reported it).
bool WillBeRetried(const ServerSettings& s, const TMailList& failed, int n);

// The template texts used when NagMail.txt / NagMailAR.txt do not exist. A
// mail that will be retried is not called a permanent failure.
std::vector<std::string> BuiltInNagTemplate(NagKind kind, bool willBeRetried = false);
// The template file's lines when the file exists, else the built-in text.
std::vector<std::string> LoadNagTemplate(const ServerSettings& s, NagKind kind, bool willBeRetried = false);

// Replaces the first occurrence of `token` (case-sensitive), if any.
std::string ReplaceFirst(std::string text, std::string_view token, std::string_view value);

// The values the template tokens stand for.
struct NagTokens {
  std::string from, date, subject, retryCount, errorLog, quotes, failAddresses, retryTotalCount,
      retryInterval, serverName, retryInfo;
};
NagTokens MakeNagTokens(const ServerSettings& s, const TMailList& failed,
                        const std::vector<std::string>& errorList, const std::vector<std::string>& errorLog,
                        const std::string& quotes);
// Each template line with its tokens replaced, lines joined by CR LF.
// The text %QUOTES stands for: the message file's first kQuotedLines lines
// (at most kQuotedBytes), with a line saying how large the whole is when it
// was cut; empty when the file cannot be read.
inline constexpr size_t kQuotedLines = 200;
inline constexpr size_t kQuotedBytes = 64 * 1024;
std::string QuotedLines(const std::string& path);

std::string BuildNagBody(const std::vector<std::string>& templ, const NagTokens& t);
std::string NagSubject(const ServerSettings& s, NagKind kind, const std::string& failedSubject);

// The address the notice goes to in the message's To header (empty when none)
// and the one its queue record is delivered to.
struct NagAddressees {
  std::string header;
  std::string recipient;
};
NagAddressees NagAddresseesFor(const ServerSettings& s, const TMailList& failed);

// A standard Internet message: From, To, Subject, Date, Message-ID, MIME
// headers, high priority, the body as plain text; CR LF line ends.
struct NagMessage {
  std::string from, to, subject, date, body;
};
std::string ComposeNagMessage(const NagMessage& m);

// Where the server's own mails to its administrator go: MailMasterAddress,
// else NotifyAddress, whichever holds an address; empty when neither does.
std::string AdminAddress(const ServerSettings& s);
// Writes a mail from MailMasterAddress to AdminAddress as a notify-mail is
// written (durably, before this returns) and queues it. False when there is
// no address or it could not be stored.
bool QueueAdminNotice(ServerContext& ctx, const std::string& subject, const std::string& body);

// Turns the engine's failure reports into queue changes and notify-mails.
// Safe to call from several threads at once. The failure itself is queued at
// once; the notice is written by a thread of the notifier's own, so that
// reading the failed mail and writing the new one durably never holds up the
// main loop.
class FailureNotifier {
 public:
  // onQueued: called (on the notifier's thread) after each notify-mail is queued.
  FailureNotifier(ServerContext& ctx, std::function<void()> onQueued = nullptr);
  ~FailureNotifier();  // finishes the notices already accepted
  FailureNotifier(const FailureNotifier&) = delete;
  FailureNotifier& operator=(const FailureNotifier&) = delete;

  // Records the failure and, when the settings say so, has the notify-mail
  // written and queued. Returns true when a notify-mail is on its way.
  bool MailFailed(const TMailList& mail, const std::vector<std::string>& errorList,
                  const std::vector<std::string>& errorLog);
  // Waits until every accepted notice is written and queued.
  void Drain();

 private:
  struct Job {
    TMailList mail;
    std::vector<std::string> errorList, errorLog;
    std::shared_ptr<const ServerSettings> settings;  // as they were at the failure
  };
  void Worker(std::stop_token st);
  // Starts the worker unless it runs; false when no thread can be had.
  // Called with jobsMu_ held.
  bool StartWorker();
  // WriteNotice, with a failure logged for the mail's sender.
  void WriteNoticeLogged(const Job& job);
  void WriteNotice(const Job& job);
  // Writes `data` under a fresh random name in the mail folder; empty on failure.
  std::string WriteMessageFile(const std::string& folder, const std::string& data);

  ServerContext& ctx_;
  std::function<void()> onQueued_;
  std::mutex rngMu_;
  std::mt19937 rng_;
  std::mutex jobsMu_;
  std::condition_variable_any jobsCv_;
  std::condition_variable idleCv_;
  std::deque<Job> jobs_;
  bool busy_ = false;  // a started worker is busy until it first waits
  std::jthread worker_;
};

}  // namespace kovra::delivery
