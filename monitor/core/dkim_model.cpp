/*
 * Turns the server's DKIM table into a read-only table model. Load reads the lines through
 * ReadDkimTable and hands them to SetLines, which resets the model, stores the lines and drops
 * each line's key. data answers every role from the stored lines, and a line counts as usable
 * exactly when its problem text is empty. The two free functions build the help text and the list
 * of skipped lines shown under the table.
 */
#include "monitor/core/dkim_model.h"

namespace kovra::monitor {

QString DkimAddKeyHint() {
  return QStringLiteral("To add a signing domain, make its key on the server's machine:\n    %1\n"
                        "then publish the DNS record it prints and press Read Again.")
      .arg(QLatin1String(kDkimKeygenUsage));
}

// Collects the ProblemText of each line whose problem is set, one per text line, under the
// caption; when no line has a problem the result is an empty string.
QString DkimProblemsText(const std::vector<DkimTableLine>& lines) {
  QStringList problems;
  for (const DkimTableLine& l : lines)
    if (!l.problem.empty()) problems << QString::fromStdString(l.ProblemText());
  if (problems.isEmpty()) return {};
  return QStringLiteral("The server skips these lines:\n") + problems.join(QLatin1Char('\n'));
}

DkimDomainModel::DkimDomainModel(QObject* parent) : QAbstractTableModel(parent) {}

void DkimDomainModel::Load(const std::string& root) { SetLines(ReadDkimTable(root)); }

// The change is wrapped in beginResetModel and endResetModel so that attached views and the
// sorting proxy drop their old rows before lines_ is replaced.
void DkimDomainModel::SetLines(std::vector<DkimTableLine> lines) {
  beginResetModel();
  lines_ = std::move(lines);
  // The list only tells; the private keys stay with the server.
  for (DkimTableLine& l : lines_) l.key.reset();
  endResetModel();
}

int DkimDomainModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

int DkimDomainModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

QVariant DkimDomainModel::data(const QModelIndex& index, int role) const {
  // The row check keeps an index left over from before a reset from reading past lines_;
  // rowCount() with the default parent is the number of lines.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const DkimTableLine& l = lines_[static_cast<size_t>(index.row())];
  const bool usable = l.problem.empty();
  switch (role) {
    case Qt::DisplayRole:
    // SortKeyRole gives the same texts as the display, except in the readable column, which sorts
    // as 1 or 0 rather than by the words Yes and No.
    case SortKeyRole:
      switch (index.column()) {
        case colDomain: return QString::fromStdString(l.domain);
        case colSelector: return QString::fromStdString(l.selector);
        case colKeyFile: return QString::fromStdString(l.keyFile);
        case colReadable:
          if (role == SortKeyRole) return usable ? 1 : 0;
          return usable ? QStringLiteral("Yes") : QStringLiteral("No");
        default: return {};
      }
    // Only unusable lines get a tooltip, and it holds the same problem text that DkimProblemsText
    // lists.
    case Qt::ToolTipRole: return usable ? QVariant() : QString::fromStdString(l.ProblemText());
    case UsableRole: return usable;
    default: return {};
  }
}

QVariant DkimDomainModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case colDomain: return QStringLiteral("Domain");
    case colSelector: return QStringLiteral("Selector");
    case colKeyFile: return QStringLiteral("Key file");
    case colReadable: return QStringLiteral("Key file readable");
    default: return {};
  }
}

}  // namespace kovra::monitor
