// Records shared by the server, the monitor and the control protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

// Mail states (TMailList::stat).
enum MailState : int {
  msQueued = 0,
  msSending = 1,
  msSent = 2,
  msFailed = 3,
  msFailedNoRetry = 4,
};

// Recipient states: the last digit of a recipient line "address?N".
enum RecipientState : int {
  rsReady = 0,
  rsSent = 1,
  rsDnsFailed = 2,
  rsServerDown = 3,
  rsInvalidUser = 4,
  rsSendFailed = 5,
};

// One queued mail (a row of Mails.dat / Copies.dat).
struct TMailList {
  int64_t id = 0;
  std::string from;
  std::vector<std::string> to;  // recipient lines "address?state"
  std::string to1;
  std::string subject;
  std::string date;
  int stat = msQueued;
  std::string filename;
  int64_t size = 0;
  std::string error;
  int retry = 0;
  bool canretry = false;
  int priority = 3;
  std::string sender;
  std::string senderip;
  bool isnag = false;

  bool operator==(const TMailList&) const = default;
};

// One user account (a row of User.dat).
struct TUsersList {
  std::string loginname;
  std::string password;
  std::string description;
  std::string fullname;
  std::string department;
  int maxsndlog = 0;
  bool custdns = false;
  bool custsmtp = false;
  bool custrule = false;
  bool hisowncomputer = false;
  bool supervisor = false;
  bool keepmailcopy = false;
  std::string piccode;
  bool addpicinemail = false;
  std::string adddate;
  int sendmails = 0;
  std::string lastmail;
  std::string lastip;
  bool locked = false;
  int maxmailsize = 0;  // thousands of bytes
  // The account's own sending limits, recipients per hour and per day:
  // 0 the server's [Limits], -1 none, else the number.
  int rcptperhour = 0;
  int rcptperday = 0;

  bool operator==(const TUsersList&) const = default;
};

// Reserved relay hosts that name delivery methods of the server itself.
inline constexpr const char* kInternalDeliveryEngine = "Internal Delivery Engine";
inline constexpr const char* kHostedRelayService = "Tessaline Service";

// One relay route (a row of SMTPs.dat).
struct TSMTPList {
  int id = 0;
  std::string host;
  int port = 0;
  bool auth = false;
  std::string username;
  std::string password;
  std::string owner;
  bool enabled = true;
  // How the route logs in (see common/relay_auth.h); empty means LOGIN, so
  // rows written before these columns existed behave as they always did.
  std::string authmethod;
  // The OAuth 2.0 token source of an XOAUTH2 route ("client_credentials" or
  // "refresh_token"). clientsecret and refreshtoken are secrets, kept like
  // the password.
  std::string oauthflow;
  std::string tokenurl;
  std::string clientid;
  std::string clientsecret;
  std::string scope;
  std::string refreshtoken;

  bool operator==(const TSMTPList&) const = default;
};

// Request operations of the change queues.
enum ChangeOp : int { opAdd = 1, opUpdate = 2, opDelete = 3 };

// The state digit of a recipient line (its last character), or -1.
int RecipientLineState(const std::string& line);
// The address part of a recipient line (text before the first '?').
std::string RecipientLineAddress(const std::string& line);
// Replaces everything after the first '?' by "0"; lines without '?' stay.
std::string ResetRecipientLine(const std::string& line);

}  // namespace kovra
