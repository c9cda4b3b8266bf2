// The delivery engine: takes queued mail through its events, splits the
// recipients into groups, delivers each group over SMTP (directly to the
// domain's mail exchangers, through relay accounts or through the hosted relay
// service) and reports every result through its events.
//
// The engine knows nothing of the queue, the settings or the data folder.
// Whoever owns it (the Delivery Service) fills in TDeliveryEngineEvents and the
// properties; nothing else reaches in.
//
// Threads:
//  - "main": the thread running the io_context handed to the constructor. The
//    scheduling step, the gathering of DNS servers / rules / routes and the
//    normal finish of a mail are posted there and run in post order.
//  - "task": one thread per mail being delivered (at most MaxThreadCount).
//  - "send": one thread per recipient group, at most five per mail.
// A worker that needs the main thread posts the call and waits for it; when
// the engine stops, such a waiting worker gives up and reports nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "server/engine/message_source.h"

namespace asio { class io_context; }

namespace kovra {

// One recipient of a group and its recipient state (the digit of the
// recipient line: 0 pending, 1 delivered, 3 no connection, 4 refused at
// RCPT, 5 failed after connecting).
struct TToAddress {
  std::string address;  // bare address, no display name or brackets
  int state = 0;
  bool operator==(const TToAddress&) const = default;
};

// Group states.
enum TGroupState : int { gsPending = 0, gsSent = 1, gsFailed = 2 };

// One recipient group of a mail.
struct TToGroup {
  int id = 0;               // 0-based, in creation order within the mail
  std::string domain;       // "Group Delivery Disabled" when grouping is off
  int state = gsPending;
  std::vector<TToAddress> addresses;
  bool operator==(const TToGroup&) const = default;
};

inline constexpr const char* kGroupDeliveryDisabled = "Group Delivery Disabled";

// SOCKS proxy used for direct delivery.
enum TSocksVersion : int { svNone = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };
struct TProxyServer {
  int version = svNone;  // TSocksVersion
  std::string host;
  int port = 0;
  bool auth = false;     // SOCKS5 user name / password
  std::string username;
  std::string password;
};

enum TGetWhat { gwDNS, gwRule };
enum TNoGroupChoice { ngcOneThread, ngcDifferentThread };

// The engine's events. Every member may be left empty; an empty event leaves
// its out-parameters as the engine initialised them. Handlers may throw: an
// exception from a gathering event fails the mail (see OnMailSendFail), from
// any other event it is logged and treated as "nothing got".
struct TDeliveryEngineEvents {
  // main. Called at the start of each scheduling step: the greatest number of
  // task threads (one per mail) allowed to run at once.
  std::function<void(int& MaxThreadCount)> OnGetMaxThreadCount;

  // main. The next queued mail whose id is not in MailIDListInSending();
  // Got = false when there is none. Called repeatedly within one step until
  // Got is false or the thread limit is reached.
  std::function<void(int64_t& MailID, bool& Got)> OnGetQueuedMailID;

  // task. A copy of the mail record (its own recipient list); `filename` must
  // be the message file's full path. Got = false and ErrorMsg filled when it
  // is missing: ErrorMsg is logged with an empty user name, the id leaves
  // MailIDListInSending and nothing is reported.
  std::function<void(int64_t MailID, TMailList& MailRecord, bool& Got, std::string& ErrorMsg)>
      OnGetMail;

  // main. Server-wide DNS servers (asked with gwDNS) appended to ResultList.
  // An entry is an address, optionally followed by ":" and a port.
  std::function<void(TGetWhat GetWhat, std::vector<std::string>& ResultList)> OnGetGeneralDNS;
  // main. Server-wide route rules (asked with gwRule) appended to ResultList.
  std::function<void(TGetWhat GetWhat, std::vector<std::string>& ResultList)> OnGetGeneralRule;
  // main. Server-wide routes appended in order (the engine keeps the enabled ones).
  std::function<void(std::vector<TSMTPList>& DeliveryEngineList)> OnGetGeneralDeliveryEngine;

  // main. Path of the user's DNS file (one server per line), or empty.
  // Asked with gwDNS; the engine reads the file when it exists.
  std::function<void(const std::string& Username, TGetWhat GetWhat, std::string& ResultFilename)>
      OnGetUsersDNS;
  // main. Path of the user's rule file, or empty. Asked with gwRule.
  std::function<void(const std::string& Username, TGetWhat GetWhat, std::string& ResultFilename)>
      OnGetUsersRule;
  // main. The user's routes appended in order. May throw (an unreadable file):
  // the mail then fails with a log line (see OnMailSendFail).
  std::function<void(const std::string& Username, std::vector<TSMTPList>& DeliveryEngineList)>
      OnGetUsersDeliveryEngine;

  // send. Once at the start of each send thread: the SOCKS proxy for direct
  // delivery. UseProxy starts false.
  std::function<void(TProxyServer& ProxyServer, bool& UseProxy)> OnGetProxy;

  // task and send (any worker thread, no synchronisation; also main for the
  // finish lines). One delivery log line for that user (the mail's sender;
  // empty for a mail that vanished). Lines carry "[mail id][task id]" and a
  // send thread's own lines "[send id]* " after that.
  std::function<void(const std::string& Username, const std::string& Logline)> OnNewLog;

  // main, task and send. A line about the engine itself for the owner's
  // status log: told once when task or send threads cannot be started (a
  // task limit, say; the work waits for a later attempt meanwhile), and when
  // a token endpoint refuses a route's grant.
  std::function<void(const std::string& Line)> OnStatusLog;

  // main. Told after each task thread start (once per mail taken).
  std::function<void()> OnAddNewTaskThread;

  // task. The record with stat 1, before any delivery.
  std::function<void(const TMailList& Mail)> OnMailSendStart;

  // main. The record with stat 2 and the final recipient states. The id has
  // already left MailIDListInSending.
  std::function<void(const TMailList& Mail)> OnMailSendOK;

  // main for a mail whose groups were tried; task for the early failures
  // (mail file missing, no recipients, error while gathering). The record has
  // stat 3, canretry set, the final recipient states. ErrorList: the failed
  // addresses; ErrorLog: the log lines of the failed groups. Both are copies
  // valid only during the call. The id has already left MailIDListInSending.
  std::function<void(const TMailList& Mail, const std::vector<std::string>& ErrorList,
                     const std::vector<std::string>& ErrorLog)>
      OnMailSendFail;

  // main. A mail none of whose groups failed, but some of whose recipients
  // wait for a destination that asked to be left alone for a while (421 or a
  // 4.7.x reply): the record has stat 0 (queued), its delivered recipients
  // state 1 and the waiting ones 0; it is no failed try. PausedKeys names
  // the destinations (see IsPaused); the owner offers the mail again once
  // none of them is paused. The id has already left MailIDListInSending.
  // Without a handler the mail is reported failed, retryable, instead.
  std::function<void(const TMailList& Mail, const std::vector<std::string>& PausedKeys)> OnMailSendDeferred;

  // the thread destroying the engine, after every worker has ended.
  std::function<void()> OnReleaseMemory;

  // send. Whether to add the signature to this mail; AddSignature starts true.
  std::function<void(const std::string& SenderName, bool& AddSignature)> OnGetSignature;

  // send. The DKIM-Signature header (ending in CR LF) for the message exactly
  // as it goes on the wire, signature text included, or empty to send it
  // unsigned. Asked once per mail, before its first group is sent; every
  // group then carries the same message. May throw: the mail then goes
  // unsigned, with a log line.
  std::function<void(const std::string& EnvelopeFrom, const engine::MessageSource& Message, std::string& Header)>
      OnDkimSign;

  // send. The hosted relay service's host list, each line "host:port";
  // Got = false when it could not be had. Asked only when TessalineIP does not
  // connect.
  std::function<void(std::vector<std::string>& HostList, bool& Got)> OnGetTessalineSet;

  // send. The first host of the hosted relay list that connected, for the
  // owner to remember (Settings.ini [General] TessalineIP / TessalinePort).
  std::function<void(const std::string& Host, int Port)> OnSaveTessalineHost;

  // send. The token endpoint of an XOAUTH2 route replaced its refresh token:
  // Route is the route as the mail's sender (Username) had it, old refresh
  // token included; NewToken must replace it durably in the file the route
  // came from. Errors are logged; the new token is used from memory meanwhile.
  std::function<void(const std::string& Username, const TSMTPList& Route, const std::string& NewToken)>
      OnSaveRefreshToken;
};

// Properties, copied into each task thread when it starts. The Delivery
// Service sets them at every start; changing them affects mails taken later.
struct TDeliveryEngineProperties {
  int HeloChoice = 0;            // 0 computer name, 1 exchanger host, 2 HeloName
  std::string HeloName;
  // "The computer name" in greetings: the fully qualified name; empty: the
  // address literal of each connection's local address.
  std::string ComputerFqdn;
  bool UseGroup = false;
  bool UseRule = false;
  TNoGroupChoice NoGroupChoice = ngcOneThread;
  int DefaultPort = 0;           // SMTP port of mail exchangers
  std::string TessalineIP;       // hosted relay service; left empty/0 by the service
  int TessalinePort = 0;
  int TessalineTimeOut = 0;      // ms
  int SendTimeOut = 0;           // ms, connect and read time-out; 0 = no limit
  bool UseTLS = false;           // STARTTLS where offered (no certificate check)
  std::string OAuthCAFile;       // extra CA bundle for OAuth token endpoints; may be empty
  std::string MailAgent;
  // Folder holding TextSign.txt and HTMLSign.txt (with or without trailing '/').
  std::string SignatureFolder;
  // Public DNS servers used when a mail has no DNS server at all.
  std::vector<std::string> FallbackDnsServers;
  // Politeness per destination (recipient domain or relay host).
  int MaxConnectionsPerDomain = 10;  // open at once
  int MailsPerConnection = 20;       // mails over one connection, RSET between; 1: no reuse
  int DomainPauseSeconds = 60;       // first pause after 421 / 4.7.x; doubles up to 30 minutes
};

// Intervals and limits; the defaults are the product's. Tests shorten them.
struct TDeliveryEngineTimings {
  std::chrono::milliseconds TickInterval{1000};       // scheduling step
  std::chrono::milliseconds HandOutInterval{1000};    // task thread's hand-out loop
  std::chrono::milliseconds DnsTimeout{10000};        // one DNS query
  std::chrono::milliseconds SignatureRetryDelay{2000};
  std::chrono::milliseconds HostedListConnectTimeout{10000};
  int SendThreadsPerMail = 5;
  int SignatureAttempts = 10;
};

class TInternalDeliveryEngine {
 public:
  // mainLoop: the main thread's loop (must be running while the engine is
  // active). Events must be set before the engine is made active.
  TInternalDeliveryEngine(asio::io_context& mainLoop, TDeliveryEngineEvents events,
                          TDeliveryEngineTimings timings = {});
  // Stops everything (as SetActive(false)), then calls OnReleaseMemory.
  // Never destroy the engine from one of its own events.
  ~TInternalDeliveryEngine();
  TInternalDeliveryEngine(const TInternalDeliveryEngine&) = delete;
  TInternalDeliveryEngine& operator=(const TInternalDeliveryEngine&) = delete;

  // Any thread.
  void SetProperties(const TDeliveryEngineProperties& p);
  TDeliveryEngineProperties Properties() const;

  // Any thread, but never from inside one of the engine's events (it waits
  // for them). true: scheduling starts (one step at once, then every
  // TickInterval, and at once after WakeUp or when a mail is finished).
  // false: scheduling stops, every task and send thread is told to stop and
  // is waited for (open connections are cut, not waited out); stopped mails
  // report nothing ("User stopped." is logged) and leave MailIDListInSending.
  void SetActive(bool active);
  bool Active() const;

  // Any thread. Runs a scheduling step at once when active (the Receive
  // Service calls it after each accepted message, the store after queue
  // changes).
  void WakeUp();

  // Any thread. Decimal ids of the mails that have a task thread.
  std::vector<std::string> MailIDListInSending() const;
  bool IsInSending(int64_t mailId) const;
  void ClearMailIDListInSending();

  // Any thread. Task threads currently running.
  int RunningTaskCount() const;

  // Any thread. Destinations (a recipient domain in lower case, or a relay
  // route's "host:port") whose deliveries are paused now, with the pause's end.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> PausedDestinations() const;
  bool IsPaused(const std::string& key) const;
  // Connections open to a destination now (kept ones included).
  int OpenConnections(const std::string& key) const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kovra
