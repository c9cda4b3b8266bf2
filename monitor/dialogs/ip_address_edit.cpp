/*
 * A dotted address entry drawn as four borderless QLineEdits in one framed panel. User edits go
 * through PartEdited, which splits the text with SplitTypedAddress, spreads the pieces over the
 * following parts and moves the focus; the event filter carries Return, Backspace and the arrow
 * keys across part boundaries. While the code itself writes several parts, updating_ mutes the
 * per-part signals and one textChanged follows.
 */
#include "monitor/dialogs/ip_address_edit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace kovra::monitor {

namespace {
// A part holding three characters, with the cursor after them, passes the focus on.
constexpr int kPartLength = 3;
}

TIPAddressEdit::TIPAddressEdit(QWidget* parent) : QFrame(parent) {
  // Drawn like one line edit holding four borderless parts.
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 1, 3, 1);
  row->setSpacing(0);
  // Each part gets room for four characters plus 4 pixels.
  const int partWidth = fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 4;
  for (int n = 0; n < 4; ++n) {
    auto* edit = new QLineEdit(this);
    edit->setFrame(false);
    edit->setAlignment(Qt::AlignCenter);
    edit->setFixedWidth(partWidth);
    edit->setObjectName(QStringLiteral("part%1").arg(n + 1));
    edit->installEventFilter(this);
    parts_[static_cast<size_t>(n)] = edit;
    row->addWidget(edit);
    if (n < 3) row->addWidget(new QLabel(QStringLiteral("."), this));
    // textEdited fires only for user edits, not for setText, so PartEdited's own writes do not
    // call it again.
    connect(edit, &QLineEdit::textEdited, this, [this, n](const QString& t) { PartEdited(n, t); });
    connect(edit, &QLineEdit::textChanged, this, [this] {
      if (!updating_) emit textChanged();
    });
  }
  // Focus given to the whole widget lands in the first part.
  setFocusProxy(parts_[0]);
  row->addStretch();
}

QString TIPAddressEdit::text() const { return AddressText(parts()); }

AddressParts TIPAddressEdit::parts() const {
  AddressParts p;
  for (size_t n = 0; n < 4; ++n) p[n] = parts_[n]->text();
  return p;
}

void TIPAddressEdit::setText(const QString& text) {
  const QStringList split = SplitTypedAddress(text, wildcard_);
  updating_ = true;
  for (size_t n = 0; n < 4; ++n)
    parts_[n]->setText(n < static_cast<size_t>(split.size()) ? split[static_cast<int>(n)] : QString());
  updating_ = false;
  emit textChanged();
}

void TIPAddressEdit::clear() { setText(QString()); }

void TIPAddressEdit::setWildcardAllowed(bool allowed) { wildcard_ = allowed; }

void TIPAddressEdit::focusFirstPart() { FocusPart(0, false); }

void TIPAddressEdit::FocusPart(int n, bool atEnd) {
  QLineEdit* e = parts_[static_cast<size_t>(n)];
  e->setFocus(Qt::OtherFocusReason);
  if (atEnd) {
    e->end(false);
  } else {
    e->selectAll();
  }
}

// Everything typed or pasted lands here: the part keeps what belongs to it,
// text after a "." flows into the following parts, and a full part hands the
// cursor on, the way people type addresses.
void TIPAddressEdit::PartEdited(int n, const QString& typed) {
  const QStringList pieces = SplitTypedAddress(typed, wildcard_);
  const bool spread = typed.contains(QLatin1Char('.'));
  updating_ = true;
  // Example: four pieces typed into part 2 give last = min(4, 6) = 4, so only the first two pieces
  // land, in parts 2 and 3.
  const int last = std::min<int>(4, n + static_cast<int>(pieces.size()));
  for (int k = n; k < last; ++k) {
    const QString& piece = pieces[k - n];
    // A part after this one keeps its text unless the paste brings one.
    if (k == n || (spread && !piece.isEmpty())) parts_[static_cast<size_t>(k)]->setText(piece);
  }
  updating_ = false;
  emit textChanged();

  int next = n;
  if (spread) {
    // The cursor follows the text: to the part after a typed ".", to the
    // last part of a pasted address; a "." in an empty part goes nowhere.
    next = std::min(3, n + static_cast<int>(pieces.size()) - 1);
    // Example: two pieces typed in part 1 give min(3, 1 + 2 - 1) = 2; four pieces in part 0 give
    // part 3.
    if (parts_[static_cast<size_t>(n)]->text().isEmpty()) next = n;
  } else if (parts_[static_cast<size_t>(n)]->text().size() >= kPartLength &&
             parts_[static_cast<size_t>(n)]->cursorPosition() >= kPartLength && n < 3) {
    // Typing in the middle of a full part keeps the focus there; only a third character at the end
    // moves it on.
    next = n + 1;
  }
  // The cursor goes to the end of a part that already has text; an empty part is selected instead.
  if (next != n) FocusPart(next, !parts_[static_cast<size_t>(next)]->text().isEmpty());
}

bool TIPAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  // Only key presses in one of the four parts are handled here; everything else goes to QFrame.
  if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
  int n = -1;
  for (int k = 0; k < 4; ++k)
    if (parts_[static_cast<size_t>(k)] == watched) n = k;
  if (n < 0) return QFrame::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  QLineEdit* e = parts_[static_cast<size_t>(n)];
  const bool atStart = e->cursorPosition() == 0 && !e->hasSelectedText();
  const bool atEnd = e->cursorPosition() == e->text().size() && !e->hasSelectedText();
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // With text() empty, Return is not taken here and reaches the part as usual.
      if (!text().isEmpty()) {
        emit returnPressed();
        return true;
      }
      break;
    case Qt::Key_Backspace:
      // At the start of a part, Backspace only moves to the end of the previous part; a second
      // press deletes there.
      if (atStart && n > 0) {
        FocusPart(n - 1, true);
        return true;
      }
      break;
    case Qt::Key_Left:
      if (atStart && n > 0) {
        FocusPart(n - 1, true);
        return true;
      }
      break;
    case Qt::Key_Right:
      if (atEnd && n < 3) {
        // Unlike FocusPart, this puts the cursor before the next part's text rather than selecting
        // it.
        parts_[static_cast<size_t>(n + 1)]->setFocus(Qt::OtherFocusReason);
        parts_[static_cast<size_t>(n + 1)]->setCursorPosition(0);
        return true;
      }
      break;
    default: break;
  }
  return QFrame::eventFilter(watched, event);
}

}  // namespace kovra::monitor
