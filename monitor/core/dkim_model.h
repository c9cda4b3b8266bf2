// The DKIM page's list: the signing domains of the server's dkim.txt, read
// with the server's own reader (common/dkim_table.h), as a table model for a
// sorting proxy. Each row says whether the server can sign with it; why not
// is told in the words the server's status log would use.
#pragma once

#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "common/dkim_table.h"

namespace kovra::monitor {

// The help lines under the list: how a signing domain is added.
QString DkimAddKeyHint();

// The lines the server skips, each as its status log names it, under a
// caption; empty when every line can sign.
QString DkimProblemsText(const std::vector<DkimTableLine>& lines);

class DkimDomainModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { colDomain, colSelector, colKeyFile, colReadable, colCount };
  enum Role {
    SortKeyRole = Qt::UserRole + 1,
    UsableRole,  // bool: the server can sign with this line
  };

  explicit DkimDomainModel(QObject* parent = nullptr);

  // Reads <root>dkim.txt again; `root` is the data folder, ending in '/'.
  void Load(const std::string& root);
  void SetLines(std::vector<DkimTableLine> lines);
  const std::vector<DkimTableLine>& Lines() const { return lines_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<DkimTableLine> lines_;
};

}  // namespace kovra::monitor
