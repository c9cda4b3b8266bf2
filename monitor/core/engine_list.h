// The delivery engine list of Server Properties: the rows of SMTPs.dat in
// route order, with the operations of the Delivery page. Each row's id is its
// position (1, 2, 3 ...) after every change, so the server tries the routes
// in the order the administrator sees.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"

namespace kovra::monitor {

// The owner written into every row this monitor creates.
inline constexpr const char* kEngineOwner = "Courvane";

// Why an add was refused; None when the row was added.
enum class EngineAddRefusal { None, InternalNameTaken, InternalExists, HostedExists };

// The message the administrator sees for a refusal (empty for None).
std::string EngineRefusalText(EngineAddRefusal refusal);

class DeliveryEngineList {
 public:
  DeliveryEngineList() = default;
  explicit DeliveryEngineList(std::vector<TSMTPList> rows) : rows_(std::move(rows)) {}

  // Reads SMTPs.dat in table order; a missing or unreadable file gives an
  // empty list.
  static DeliveryEngineList Load(const std::string& path);
  // Writes every row in list order (an empty list writes an empty table,
  // so removed engines stay removed). Durable, mode 0600: it holds passwords.
  bool Save(const std::string& path) const;

  const std::vector<TSMTPList>& Rows() const { return rows_; }
  int Count() const { return static_cast<int>(rows_.size()); }
  bool HasHost(const std::string& host) const;
  // The hosts in list order: the rule editor's engine choice.
  std::vector<std::string> Hosts() const;

  // A relay host as typed in the SMTP server dialog. "Internal Delivery
  // Engine" (exactly) is refused; the same words in another case are an
  // ordinary host name.
  EngineAddRefusal AddRelay(const std::string& host, int port, bool auth, const std::string& username,
                            const std::string& password);
  EngineAddRefusal AddInternal();
  // Whether a "Tessaline Service" row may still be added (ask for the account
  // only then).
  EngineAddRefusal CanAddHosted() const;
  EngineAddRefusal AddHosted(const std::string& account, const std::string& password);

  // The SMTP server dialog's Save on row `index`: the port and auth always,
  // the credentials only when auth is on; the row becomes enabled.
  void EditRelay(int index, int port, bool auth, const std::string& username, const std::string& password);
  void EditHosted(int index, const std::string& account, const std::string& password);
  // The dialog's login method and OAuth columns onto row `index` (after
  // AddRelay or EditRelay); without auth the row keeps none of them.
  void SetLogin(int index, const TSMTPList& typed);

  // Removes the rows at `selected` (any order) and renumbers the rest.
  void Remove(std::vector<int> selected);
  // Swaps the first selected row with its neighbour and renumbers; returns
  // the moved row's new index (the one to select), or -1 when it cannot move.
  int MoveUp(const std::vector<int>& selected);
  int MoveDown(const std::vector<int>& selected);
  void SetEnabled(const std::vector<int>& selected, bool enabled);

 private:
  void Append(TSMTPList row);
  void Renumber();
  std::vector<TSMTPList> rows_;
};

// Which buttons of the Delivery page are enabled for a selection.
struct EngineButtons {
  bool add = true, addInternal = true, addHosted = true;
  bool remove = false, moveUp = false, moveDown = false;
  bool active = false, deactive = false, edit = false, editHosted = false;
  bool operator==(const EngineButtons&) const = default;
};
// `selected` are row indexes in any order; the first selected row is the
// lowest index, as a list view reports it.
EngineButtons EngineButtonStates(const DeliveryEngineList& list, std::vector<int> selected);

}  // namespace kovra::monitor
