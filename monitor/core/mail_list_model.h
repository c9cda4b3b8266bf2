// The mail list window's data: one entry per row of the server's Mails.dat,
// read with the shared table reader, as a table model for a sorting proxy.
// Each window owns its own model; Refresh folds a newer reading of the
// table into it row by row, so selections and the scroll position survive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include "common/records.h"

namespace kovra::monitor {

// The status a row shows: 1 (being delivered) shows as 0 (queued); 2, 3 and
// 4 as they are; anything else as 4.
int ShownMailStatus(int stat);
// "1000" up to 1000 bytes, else whole kilobytes with "k" ("0k" for 1001).
QString MailSizeText(long long size);

// The rows of a mail table file in file order; empty when the file is
// missing or unreadable (the server may be rewriting it: reload to retry).
std::vector<TMailList> ReadMailTable(const std::string& path);

// Which toolbar items may be used, given the list and its first selected
// entry.
struct MailListButtons {
  bool resend = false, retry = false, del = false;  // the three buttons
  bool resendSelected = false, retrySelected = false, deleteSelected = false;  // their "Selected" items
  bool operator==(const MailListButtons&) const = default;
};
struct SelectedMail {
  int status = 0;  // as shown
  bool canretry = false;
};
MailListButtons MailListButtonStates(bool listEmpty, std::optional<SelectedMail> firstSelected);

// One recipient line split into its address and its delivery state digit
// (-1 when the line has no state).
struct MailRecipient {
  QString address;
  int state = -1;
  bool operator==(const MailRecipient&) const = default;
};
std::vector<MailRecipient> MailRecipients(const TMailList& mail);
// "ready to send", "sent", ... for a recipient state digit.
QString RecipientStateText(int state);
// Every recipient on its own line with its state, for tooltips and the
// detail pane.
QString RecipientSummary(const TMailList& mail);

// The groups of entries the actions work on.
enum class MailGroup { Selected, AllSent, AllFailed, AllSentAndFailed };
// Whether an entry with the shown status belongs to the group (selection is
// the caller's part).
bool InMailGroup(MailGroup group, int status);

class MailListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { colStatus, colId, colFrom, colTo, colSubject, colDate, colSize, colSender, colSenderIP, colCount };
  enum Role {
    SortKeyRole = Qt::UserRole + 1,  // numbers, texts or the date as ms since the epoch
    StatusRole,                      // the shown status
    PriorityPictureRole,             // 1 for priority 2 or less, else 0
    MailIdRole,
    RawStatusRole,  // the table's stat as stored (1 while being delivered)
  };

  explicit MailListModel(QObject* parent = nullptr);

  // Empties the list and fills it from the table file.
  void Load(const std::string& mailTablePath);
  void SetMails(std::vector<TMailList> mails);
  // Takes a newer reading of the table: rows that are gone are removed,
  // changed rows are updated in place and new rows added, so views keep
  // their selection and scroll position. Returns true when anything changed.
  bool Refresh(std::vector<TMailList> mails);

  const TMailList& Mail(int row) const { return mails_[static_cast<size_t>(row)]; }
  int Status(int row) const { return ShownMailStatus(mails_[static_cast<size_t>(row)].stat); }
  int RowOfId(long long id) const;  // -1 when gone
  // An action's effect on this window's snapshot.
  void MarkQueued(int row);
  void RemoveMail(int row);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<TMailList> mails_;
};

// The mail list's sort proxy with the window's search box and state filter.
// The search matches, without regard to case, the sender, any recipient,
// the subject, or the mail number.
enum class MailStateFilter { All, Queued, Sending, Sent, Failed };
class MailFilterProxy : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetSearchText(const QString& text);
  void SetStateFilter(MailStateFilter filter);
  QString SearchText() const { return search_; }
  MailStateFilter StateFilter() const { return state_; }

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  QString search_;
  MailStateFilter state_ = MailStateFilter::All;
};
bool MailMatchesSearch(const TMailList& mail, const QString& text);
bool MailMatchesState(const TMailList& mail, MailStateFilter filter);

}  // namespace kovra::monitor
