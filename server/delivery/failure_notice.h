// Failure notifications ("notify-mails"): what happens to a mail the engine
// reports failed, whether its sender hears about it, and the text and file of
// the notice. The pure pieces are public to the module so they can be checked
// on their own; FailureNotifier ties them to the queue.
#pragma once

#include <chrono>
#include <mutex>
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

// The template texts used when NagMail.txt / NagMailAR.txt do not exist.
std::vector<std::string> BuiltInNagTemplate(NagKind kind);
// The template file's lines when the file exists, else the built-in text.
std::vector<std::string> LoadNagTemplate(const ServerSettings& s, NagKind kind);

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

// Turns the engine's failure reports into queue changes and notify-mails.
// Safe to call from several threads at once.
class FailureNotifier {
 public:
  explicit FailureNotifier(ServerContext& ctx);
  // Records the failure and, when the settings say so, writes the notify-mail
  // and queues it. Returns true when a notify-mail was queued.
  bool MailFailed(const TMailList& mail, const std::vector<std::string>& errorList,
                  const std::vector<std::string>& errorLog);

 private:
  // Writes `data` under a fresh random name in the mail folder; empty on failure.
  std::string WriteMessageFile(const std::string& folder, const std::string& data);
  ServerContext& ctx_;
  std::mutex rngMu_;
  std::mt19937 rng_;
};

}  // namespace kovra::delivery
