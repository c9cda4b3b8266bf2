/*
 * Keeps one window's snapshot of the mail table as a vector of TMailList rows and serves it as a
 * flat table model with extra roles for sorting, status, priority and id. Load and SetMails
 * replace the whole list with a model reset, while Refresh merges a newer reading row by row, and
 * MarkQueued and RemoveMail change only the local snapshot until the next reading replaces it.
 * MailFilterProxy reads rows back through Mail() and applies the state filter and the search text.
 */
#include "monitor/core/mail_list_model.h"

#include <chrono>
#include <limits>
#include <unordered_map>

#include "common/internet_date.h"
#include "common/table.h"

namespace kovra::monitor {

// Any value outside the five known status constants is shown as failed with no retry.
int ShownMailStatus(int stat) {
  if (stat == msQueued || stat == msSending) return msQueued;
  if (stat == msSent || stat == msFailed || stat == msFailedNoRetry) return stat;
  return msFailedNoRetry;
}

// Whole kilobytes are truncated, not rounded: 5000 gives 5000 / 1024 = 4, so "4k".
QString MailSizeText(long long size) {
  if (size <= 1000) return QString::number(size);
  return QString::number(size / 1024) + QLatin1Char('k');
}

std::vector<TMailList> ReadMailTable(const std::string& path) {
  std::vector<TMailList> out;
  const bool ok =
      ReadTableFile(path, MailTableSchema(), [&out](const TableRow& row) { out.push_back(RowToMail(row)); });
  // Rows gathered before a failed read are dropped, so a partly read table never shows.
  if (!ok) out.clear();
  return out;
}

// A line splits at its first '?': "a@b?3" gives address "a@b" and state 3. A line with no '?', or
// whose last character is not a digit, keeps state -1. Lines that are blank after trimming are
// skipped, so back() is never called on an empty text.
std::vector<MailRecipient> MailRecipients(const TMailList& mail) {
  std::vector<MailRecipient> out;
  for (const std::string& line : mail.to) {
    const QString text = QString::fromStdString(line);
    if (text.trimmed().isEmpty()) continue;
    const qsizetype mark = text.indexOf(QLatin1Char('?'));
    MailRecipient r;
    r.address = mark < 0 ? text : text.left(mark);
    // The state digit is the line's last character.
    if (mark >= 0 && text.back().isDigit()) r.state = text.back().digitValue();
    out.push_back(r);
  }
  return out;
}

QString RecipientStateText(int state) {
  switch (state) {
    case 0: return QStringLiteral("ready to send");
    case 1: return QStringLiteral("sent");
    case 2: return QStringLiteral("name resolution failed");
    case 3: return QStringLiteral("mail server wrong or down");
    case 4: return QStringLiteral("invalid user");
    case 5: return QStringLiteral("failure during sending");
    // Covers -1 from a recipient line that has no state.
    default: return QStringLiteral("unknown state");
  }
}

QString RecipientSummary(const TMailList& mail) {
  QStringList lines;
  for (const MailRecipient& r : MailRecipients(mail))
    lines << r.address + QStringLiteral(" (") + RecipientStateText(r.state) + QLatin1Char(')');
  // Falls back to to1 when no recipient line could be read.
  if (lines.isEmpty() && !mail.to1.empty()) lines << QString::fromStdString(mail.to1);
  return lines.join(QLatin1Char('\n'));
}

// Comparisons lean on the order of the status constants: above msSending means sent or failed, and
// above msSent means failed. Retry also needs the mail's canretry flag.
MailListButtons MailListButtonStates(bool listEmpty, std::optional<SelectedMail> firstSelected) {
  MailListButtons b;
  if (listEmpty) return b;
  b.resend = b.retry = b.del = true;
  if (firstSelected) {
    b.resendSelected = b.deleteSelected = firstSelected->status > msSending;
    b.retrySelected = firstSelected->status > msSent && firstSelected->canretry;
  }
  return b;
}

bool InMailGroup(MailGroup group, int status) {
  switch (group) {
    case MailGroup::Selected:
    // Selected uses the same rule as the two groups combined; checking the selection is left to
    // the caller.
    case MailGroup::AllSentAndFailed: return status > msSending;
    case MailGroup::AllSent: return status == msSent;
    case MailGroup::AllFailed: return status > msSent;
  }
  return false;
}

MailListModel::MailListModel(QObject* parent) : QAbstractTableModel(parent) {}

void MailListModel::Load(const std::string& mailTablePath) { SetMails(ReadMailTable(mailTablePath)); }

// A full reset, so attached views lose their selection and scroll position.
void MailListModel::SetMails(std::vector<TMailList> mails) {
  beginResetModel();
  mails_ = std::move(mails);
  endResetModel();
}

bool MailListModel::Refresh(std::vector<TMailList> mails) {
  // Maps each new row's id to its index; emplace keeps the first index when an id repeats.
  std::unordered_map<long long, size_t> fresh;
  for (size_t n = 0; n < mails.size(); ++n) fresh.emplace(mails[n].id, n);
  bool changed = false;
  // Gone rows first, bottom up, in runs.
  for (int row = rowCount() - 1; row >= 0;) {
    if (fresh.count(mails_[size_t(row)].id)) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !fresh.count(mails_[size_t(first - 1)].id)) --first;
    beginRemoveRows({}, first, row);
    mails_.erase(mails_.begin() + first, mails_.begin() + row + 1);
    endRemoveRows();
    changed = true;
    row = first - 1;
  }
  // What is left must be in the table's order with the new rows after it;
  // anything else (the server rewrote the order) is read afresh.
  size_t last = 0;
  // Survivors must have strictly rising indices in the new reading; a repeated id maps twice to
  // the same index and also forces a reset.
  for (size_t n = 0; n < mails_.size(); ++n) {
    const size_t at = fresh.at(mails_[n].id);
    if (n > 0 && at <= last) {
      SetMails(std::move(mails));
      return true;
    }
    last = at;
  }
  // Rising indices ending at size minus one means the survivors are exactly the new reading's
  // first rows. For survivors 5 and 8 with a new reading of 5,8,9, last is 1 and 9 is appended;
  // with 9,5,8, last is 2 and the whole list is reset.
  if (!mails_.empty() && last != mails_.size() - 1) {
    SetMails(std::move(mails));
    return true;
  }
  // Each survivor is compared with the row at the same index, and only rows that differ signal a
  // change across all columns.
  for (size_t n = 0; n < mails_.size(); ++n) {
    if (mails_[n] == mails[n]) continue;
    mails_[n] = std::move(mails[n]);
    emit dataChanged(index(int(n), 0), index(int(n), colCount - 1));
    changed = true;
  }
  // When every row was removed, this inserts the whole new reading.
  if (mails.size() > mails_.size()) {
    const int first = int(mails_.size());
    beginInsertRows({}, first, int(mails.size()) - 1);
    for (size_t n = mails_.size(); n < mails.size(); ++n) mails_.push_back(std::move(mails[n]));
    endInsertRows();
    changed = true;
  }
  return changed;
}

int MailListModel::RowOfId(long long id) const {
  for (size_t n = 0; n < mails_.size(); ++n)
    if (mails_[n].id == id) return static_cast<int>(n);
  return -1;
}

// Precondition: row is in range. The table file is not touched; the next Refresh brings back
// whatever the server stored.
void MailListModel::MarkQueued(int row) {
  mails_[static_cast<size_t>(row)].stat = msQueued;
  emit dataChanged(index(row, 0), index(row, colCount - 1));
}

void MailListModel::RemoveMail(int row) {
  beginRemoveRows({}, row, row);
  mails_.erase(mails_.begin() + row);
  endRemoveRows();
}

// A flat table: a valid parent has no children, as Qt expects of table models.
int MailListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(mails_.size());
}

int MailListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// A date that cannot be read sorts before every real one.
qlonglong DateSortKey(const std::string& date) {
  const auto when = ParseInternetDate(date);
  if (!when) return std::numeric_limits<qlonglong>::min();
  // Milliseconds since the epoch, so the proxy compares dates as numbers rather than as text.
  return std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
}

}  // namespace

// Rows past the end give an empty value. The status column shows no text, but StatusRole and
// SortKeyRole give it the shown status.
QVariant MailListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TMailList& m = mails_[static_cast<size_t>(index.row())];
  const int status = ShownMailStatus(m.stat);
  switch (role) {
    case StatusRole: return status;
    case PriorityPictureRole: return m.priority <= 2 ? 1 : 0;
    case MailIdRole: return qlonglong(m.id);
    case RawStatusRole: return m.stat;
    case Qt::TextAlignmentRole:
      if (index.column() == colSize) return int(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    // Numeric keys stop text order from misplacing values: size 999 sorts before 1500, though the
    // text "999" would sort after "1k". Other columns sort by their display text.
    case SortKeyRole:
      switch (index.column()) {
        case colStatus: return status;
        case colId: return qlonglong(m.id);
        case colSize: return qlonglong(m.size);
        case colDate: return DateSortKey(m.date);
        default: return data(index, Qt::DisplayRole);
      }
    case Qt::ToolTipRole:
      // Only the recipient and status columns get the recipient summary; every other column falls
      // through and uses its display text as the tooltip.
      if (index.column() == colTo || index.column() == colStatus) return RecipientSummary(m);
      [[fallthrough]];
    case Qt::DisplayRole:
      switch (index.column()) {
        case colStatus: return {};
        case colId: return QString::number(m.id);
        case colFrom: return Text(m.from);
        case colTo: return Text(m.to1);
        case colSubject: return Text(m.subject);
        case colDate: return Text(m.date);
        case colSize: return MailSizeText(m.size);
        case colSender: return Text(m.sender);
        case colSenderIP: return Text(m.senderip);
        default: return {};
      }
    default: return {};
  }
}

// Only horizontal display headers have text; the status column's header is empty, and sections out
// of range give nothing.
QVariant MailListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kHeaders[colCount] = {"",     "ID",   "From",   "To",       "Subject",
                                                  "Date", "Size", "Sender", "Sender IP"};
  return section >= 0 && section < colCount ? QString::fromLatin1(kHeaders[section]) : QVariant();
}

// The trimmed text is matched case-insensitively inside the sender, subject, to1 and each
// recipient address. The mail number must match whole, so "12" finds mail 12 but not 123. An empty
// search matches every mail.
bool MailMatchesSearch(const TMailList& mail, const QString& text) {
  const QString needle = text.trimmed();
  if (needle.isEmpty()) return true;
  auto has = [&needle](const std::string& s) {
    return QString::fromStdString(s).contains(needle, Qt::CaseInsensitive);
  };
  if (has(mail.from) || has(mail.subject) || has(mail.to1)) return true;
  for (const MailRecipient& r : MailRecipients(mail))
    if (r.address.contains(needle, Qt::CaseInsensitive)) return true;
  return QString::number(mail.id) == needle;
}

bool MailMatchesState(const TMailList& mail, MailStateFilter filter) {
  switch (filter) {
    case MailStateFilter::All: return true;
    case MailStateFilter::Queued: return mail.stat == msQueued;
    case MailStateFilter::Sending: return mail.stat == msSending;
    case MailStateFilter::Sent: return mail.stat == msSent;
    // Failed goes by the shown status, so unknown values match too, while the other filters
    // compare the stored stat.
    case MailStateFilter::Failed: return ShownMailStatus(mail.stat) > msSent;
  }
  return true;
}

void MailFilterProxy::SetSearchText(const QString& text) {
  // Refiltering only on a real change avoids rescanning every row when the same text is set again.
  if (text == search_) return;
  search_ = text;
  invalidateFilter();
}

void MailFilterProxy::SetStateFilter(MailStateFilter filter) {
  if (filter == state_) return;
  state_ = filter;
  invalidateFilter();
}

bool MailFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  const auto* mails = qobject_cast<const MailListModel*>(sourceModel());
  // Without a MailListModel as source, or for a child row, every row is accepted.
  if (!mails || sourceParent.isValid()) return true;
  const TMailList& m = mails->Mail(sourceRow);
  return MailMatchesState(m, state_) && MailMatchesSearch(m, search_);
}

}  // namespace kovra::monitor
