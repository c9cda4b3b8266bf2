#include "monitor/core/mail_list_model.h"

#include <chrono>
#include <limits>

#include "common/internet_date.h"
#include "common/table.h"

namespace kovra::monitor {

int ShownMailStatus(int stat) {
  if (stat == msQueued || stat == msSending) return msQueued;
  if (stat == msSent || stat == msFailed || stat == msFailedNoRetry) return stat;
  return msFailedNoRetry;
}

QString MailSizeText(long long size) {
  if (size <= 1000) return QString::number(size);
  return QString::number(size / 1024) + QLatin1Char('k');
}

std::vector<TMailList> ReadMailTable(const std::string& path) {
  std::vector<TMailList> out;
  const bool ok =
      ReadTableFile(path, MailTableSchema(), [&out](const TableRow& row) { out.push_back(RowToMail(row)); });
  if (!ok) out.clear();
  return out;
}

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
    case MailGroup::AllSentAndFailed: return status > msSending;
    case MailGroup::AllSent: return status == msSent;
    case MailGroup::AllFailed: return status > msSent;
  }
  return false;
}

MailListModel::MailListModel(QObject* parent) : QAbstractTableModel(parent) {}

void MailListModel::Load(const std::string& mailTablePath) { SetMails(ReadMailTable(mailTablePath)); }

void MailListModel::SetMails(std::vector<TMailList> mails) {
  beginResetModel();
  mails_ = std::move(mails);
  endResetModel();
}

int MailListModel::RowOfId(long long id) const {
  for (size_t n = 0; n < mails_.size(); ++n)
    if (mails_[n].id == id) return static_cast<int>(n);
  return -1;
}

void MailListModel::MarkQueued(int row) {
  mails_[static_cast<size_t>(row)].stat = msQueued;
  emit dataChanged(index(row, 0), index(row, colCount - 1));
}

void MailListModel::RemoveMail(int row) {
  beginRemoveRows({}, row, row);
  mails_.erase(mails_.begin() + row);
  endRemoveRows();
}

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
  return std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
}

}  // namespace

QVariant MailListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TMailList& m = mails_[static_cast<size_t>(index.row())];
  const int status = ShownMailStatus(m.stat);
  switch (role) {
    case StatusRole: return status;
    case PriorityPictureRole: return m.priority <= 2 ? 1 : 0;
    case MailIdRole: return qlonglong(m.id);
    case Qt::TextAlignmentRole:
      if (index.column() == colSize) return int(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case SortKeyRole:
      switch (index.column()) {
        case colStatus: return status;
        case colId: return qlonglong(m.id);
        case colSize: return qlonglong(m.size);
        case colDate: return DateSortKey(m.date);
        default: return data(index, Qt::DisplayRole);
      }
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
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

QVariant MailListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kHeaders[colCount] = {"",     "ID",   "From",   "To",       "Subject",
                                                  "Date", "Size", "Sender", "Sender IP"};
  return section >= 0 && section < colCount ? QString::fromLatin1(kHeaders[section]) : QVariant();
}

}  // namespace kovra::monitor
