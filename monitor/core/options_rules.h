// The rules of Server Properties that do not need a window: the range of
// every number box, which controls are usable for which choices, what "Set
// Default" puts back, and how the radio choices map to Settings.ini values.
// The dialog only wires these to its widgets.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "common/server_settings.h"

namespace kovra::monitor {

// A number box's bounds; a box "without bounds" keeps any value.
struct NumberRange {
  int minimum = INT_MIN;
  int maximum = INT_MAX;
  bool operator==(const NumberRange&) const = default;
};
inline constexpr NumberRange kNoBounds{};

// Every number box of the dialog, by the object name of its widget.
struct NumberBoxLimits {
  const char* name;
  NumberRange range;
};
const std::vector<NumberBoxLimits>& OptionsNumberBoxes();
// The range of the box named `name` (kNoBounds when unknown).
NumberRange RangeOf(const std::string& name);
int ClampToRange(long long value, NumberRange range);

// SMTP page.
bool AccountManagerEnabled(bool needAuthentication);

// Sender / General.
bool NoGroupChoiceEnabled(bool useGroupDelivery);
bool HeloNameEnabled(int heloChoice);  // 0 computer, 1 recipients' server, 2 customise

// Sender / DNS: the additional list's buttons.
struct DnsButtons {
  bool add = false, remove = false, moveUp = false, moveDown = false;
  bool operator==(const DnsButtons&) const = default;
};
// `firstSelected` is the lowest selected row, -1 without a selection.
DnsButtons DnsButtonStates(bool addressValid, int rowCount, int firstSelected);

// Sender / Fail. `whenFailed` is the checked choice: 1, 2, 3, or 0 for none.
struct FailStates {
  bool notifyAddress = false, deleteAfterNotify = false, mailMasterAddress = false;
  bool operator==(const FailStates&) const = default;
};
FailStates FailStatesFor(int whenFailed);
bool RetryFieldsEnabled(bool allowRetry);
// Only 1, 2 and 3 check a button; Save writes 1, else 2, else 3.
int WhenFailedToSave(bool onlyFlag, bool notifySender);

// Report Error page.
bool ErrorCredentialsEnabled(bool needAuthentication);

// Proxy page.
struct ProxyStates {
  bool server = false;       // version, host, port, "Need authentication"
  bool credentials = false;  // user name, password
  bool operator==(const ProxyStates&) const = default;
};
ProxyStates ProxyStatesFor(bool useProxy, bool needAuthentication);

// Signature page: both texts, their captions and "Preview".
bool SignatureEditable(bool insertSignature);

// The proxy choice's items; SocksVersion selects the equal one (-1: none).
std::vector<std::string> SocksVersions();
int SocksVersionIndex(const std::string& stored);

// What "Set Default" puts into the controls: `current` with every setting
// the settings table marks for it at the monitor's default (the HELO name at
// the computer's name); nothing else changes.
SettingsValues SetDefaultValues(SettingsValues current);

// The signatures used while their files do not exist.
std::string DefaultTextSignature();
std::string DefaultHtmlSignature();

// The help page of the visible page. `page`: 0 General, 1 SMTP, 2 Sender,
// 3 Signature, 4 Report Error, 5 Proxy, 6 Message Service, 7 DKIM; `senderPage`:
// 0 General, 1 DNS, 2 Delivery, 3 Fail, 4 Rule.
std::string OptionsHelpTopic(int page, int senderPage);

}  // namespace kovra::monitor
