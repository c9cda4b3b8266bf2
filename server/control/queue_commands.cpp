// Settings reload, mail queue and kept-copy commands.
#include <filesystem>
#include <system_error>

#include "common/durable_file.h"
#include "server/control/control_service.h"
#include "server/store/database_module.h"

namespace kovra::control {
namespace {

// Builds the log text the queue commands share, e.g. MailLine(42, "retry.") gives "Mail [42]
// retry.".
std::string MailLine(int32_t mailId, const char* what) {
  return "Mail [" + std::to_string(mailId) + "] " + what;
}

// The resolved path (every link and ".." followed) of `path` when it names a
// regular file inside `folder`.
std::optional<std::string> FileInside(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  // Errors are reported through ec rather than thrown, so a missing or unreadable path ends in
  // nullopt instead of an exception that would end the connection.
  std::error_code ec;
  // canonical needs the file to exist and resolves links and "..", so a link inside the folder
  // that points elsewhere is judged by its target.
  fs::path file = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Example: with base /data/copies, /data/copies/a/m.eml gives "a/m.eml" and is kept, while
  // /data/other/m.eml gives "../other/m.eml" and is refused; an empty result, where no relative
  // path can be formed, is refused too.
  fs::path rel = file.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return file.string();
}

}  // namespace

// Reload comes first so that every later step reads the new settings: the logged write problems,
// the relay accounts, the runtime settings and the failed-login rate.
void TServiceKovraControlMessage::CommandLDST(const std::string& peer) {
  ctx_.settings.Reload();
  for (const std::string& problem : ctx_.settings.Get()->writeProblems) ServiceLogLine(problem);
  ctx_.db->LoadRelayAccounts();
  ctx_.db->ApplyRuntimeSettings();
  ctx_.loginThrottle.SetMaxFailuresPerSecond(ctx_.settings.Get()->MaxFailedLoginsPerSecond);
  ControlLogLine(peer, "Settings loaded.");
}

void TServiceKovraControlMessage::CommandRESD(const std::string& peer, int32_t mailId) {
  ctx_.db->ResendMail(mailId);
  ControlLogLine(peer, MailLine(mailId, "resend."));
}

void TServiceKovraControlMessage::CommandRETY(const std::string& peer, int32_t mailId) {
  ctx_.db->RetryMail(mailId);
  ControlLogLine(peer, MailLine(mailId, "retry."));
}

void TServiceKovraControlMessage::CommandDELE(const std::string& peer, int32_t mailId) {
  ctx_.db->DeleteMail(mailId);
  ControlLogLine(peer, MailLine(mailId, "deleted."));
}

// This queue command writes no log line, so the peer goes unused.
void TServiceKovraControlMessage::CommandDELC(const std::string&, int32_t mailId) {
  ctx_.db->DeleteMailCopy(mailId);
}

void TServiceKovraControlMessage::CommandTOLT(const std::string& peer, int32_t mailId,
                                              const std::vector<std::string>& toList) {
  ctx_.db->ReplaceRecipients(mailId, toList);
  ControlLogLine(peer, MailLine(mailId, "changed."));
}

std::optional<std::string> TServiceKovraControlMessage::CommandGCPY(const std::string& peer) {
  std::string table = ctx_.db->BuildMailCopyStream();
  ControlLogLine(peer, "Sent mail copy got.");
  return table;
}

std::optional<std::string> TServiceKovraControlMessage::CommandGMAL(const std::string& peer,
                                                                    const std::string& fileName) {
  // Only kept copies may be fetched: the port must not read other files.
  std::string content;
  // The client's name is checked against the copies folder of the current settings. A name outside
  // it, a missing file or a failed read all give nullopt and a "not got" line.
  std::optional<std::string> file = FileInside(fileName, ctx_.settings.Get()->paths.copiesFolder);
  if (file && ReadWholeFile(*file, content)) {
    ControlLogLine(peer, "Mail [" + fileName + "] got.");
    return content;
  }
  ControlLogLine(peer, "Mail [" + fileName + "] not got.");
  return std::nullopt;
}

}  // namespace kovra::control
