// The IP range editor shared by the Options dialog, the first-use wizard and
// the IP List dialog: a range type choice, one page of address boxes per
// type, the list of pattern lines with "Add" and "Remove". Its controls carry
// the same object names in every window that uses it.
#pragma once

#include <QStringList>
#include <QWidget>

#include "monitor/core/ip_pattern.h"

class QComboBox;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace kovra::monitor {

class TIPAddressEdit;

class TIPRangeEditor : public QWidget {
  Q_OBJECT

 public:
  explicit TIPRangeEditor(QWidget* parent = nullptr);

  QStringList Lines() const;
  void SetLines(const QStringList& lines);

  IPRangeType RangeType() const;
  void SetRangeType(IPRangeType type);

  // The page's address boxes: the first, and the second on Standard (mask)
  // and Special (end); nullptr where a page has one box.
  TIPAddressEdit* FirstBox() const;
  TIPAddressEdit* SecondBox() const;

  QPushButton* AddButton() const { return btnIPAdd_; }
  QPushButton* RemoveButton() const { return btnIPRemove_; }
  QListWidget* List() const { return IPFilterList_; }

 public slots:
  void AddLine();
  void RemoveSelected();

 signals:
  void linesChanged();

 private:
  void UpdateButtons();

  QComboBox* cbIPRangeType_ = nullptr;
  QStackedWidget* nbIPFilter_ = nullptr;
  TIPAddressEdit* edtIPAddress_ = nullptr;
  TIPAddressEdit* edtIPAddressMask_ = nullptr;
  TIPAddressEdit* edtSingleAddress_ = nullptr;
  TIPAddressEdit* edtWideAddress_ = nullptr;
  TIPAddressEdit* edtIPStart_ = nullptr;
  TIPAddressEdit* edtIPEnd_ = nullptr;
  QPushButton* btnIPAdd_ = nullptr;
  QPushButton* btnIPRemove_ = nullptr;
  QListWidget* IPFilterList_ = nullptr;
};

}  // namespace kovra::monitor
