// Pictures of the mail list, the account manager and the first-use wizard,
// bundled as SVG files (":/lists/<name>.svg").
#pragma once

#include <QIcon>
#include <QString>

namespace kovra::monitor {

enum class ListIcon {
  // The state picture of a mail by its shown status, and its second picture.
  StateQueued, StateSent, StateFailed, StateFailedFinal,
  PriorityNormal, PriorityNotice,
  // Toolbars.
  Reload, Resend, Retry, Delete,
  AccountAdd, AccountEdit, AccountDelete, AccountLock, AccountUnlock, Exit,
  // Account list cells.
  Locked, Unlocked, CheckYes, CheckNo,
};

QIcon ListPicture(ListIcon which);
QString ListPictureResource(ListIcon which);
// The state picture of a shown mail status (0, 2, 3 or 4).
ListIcon MailStateIcon(int shownStatus);
// The wizard's side picture.
QString WizardPictureResource();

}  // namespace kovra::monitor
