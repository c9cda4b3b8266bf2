/*
 * Each command forwards to the communication module with the current connected flag as its first
 * argument, and returns its result and text unchanged. Connected() is false when no callback was
 * given, so the module then receives false.
 */
#include "monitor/core/monitor_commands.h"

#include "monitor/core/communication.h"

namespace kovra::monitor {

bool CommunicationCommands::RequestResend(long long mailId, QString& outText) {
  return comm_.RequestResend(Connected(), mailId, outText);
}
bool CommunicationCommands::RequestRetry(long long mailId, QString& outText) {
  return comm_.RequestRetry(Connected(), mailId, outText);
}
bool CommunicationCommands::RequestDelete(long long mailId, QString& outText) {
  return comm_.RequestDelete(Connected(), mailId, outText);
}
void CommunicationCommands::AddAccount(const TUsersList& account) { comm_.AddAccount(Connected(), account); }
void CommunicationCommands::EditAccount(const TUsersList& account) { comm_.EditAccount(Connected(), account); }
void CommunicationCommands::SetAccountLimits(const TUsersList& account) {
  comm_.SetAccountLimits(Connected(), account);
}
void CommunicationCommands::DeleteAccount(const TUsersList& account) { comm_.DeleteAccount(Connected(), account); }

}  // namespace kovra::monitor
