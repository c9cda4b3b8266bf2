/*
 * Maps each ListIcon to an SVG file in the "lists" resource bundle and gives out icons from a
 * cache keyed by the enum value. The bundle is registered once, on the first call that needs it.
 * MailStateIcon turns a shown status number into the icon for that state.
 */
#include "monitor/dialogs/list_icons.h"

#include <QHash>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitListsQrc() { Q_INIT_RESOURCE(lists); }

namespace kovra::monitor {

namespace {

const char* FileName(ListIcon which) {
  switch (which) {
    case ListIcon::StateQueued: return "state-queued";
    case ListIcon::StateSent: return "state-sent";
    case ListIcon::StateFailed: return "state-failed";
    case ListIcon::StateFailedFinal: return "state-failed-final";
    case ListIcon::PriorityNormal: return "priority-normal";
    case ListIcon::PriorityNotice: return "priority-notice";
    case ListIcon::Reload: return "reload";
    case ListIcon::Resend: return "resend";
    case ListIcon::Retry: return "retry";
    case ListIcon::Delete: return "delete";
    case ListIcon::AccountAdd: return "account-add";
    case ListIcon::AccountEdit: return "account-edit";
    case ListIcon::AccountDelete: return "account-delete";
    case ListIcon::AccountLock: return "account-lock";
    case ListIcon::AccountUnlock: return "account-unlock";
    case ListIcon::Exit: return "exit";
    case ListIcon::Locked: return "locked";
    case ListIcon::Unlocked: return "unlocked";
    case ListIcon::CheckYes: return "check-yes";
    case ListIcon::CheckNo: return "check-no";
  }
  // Reached only for a value outside the enum, which is then drawn as "check-no".
  return "check-no";
}

void InitOnce() {
  // A function-local static is initialised once, so Q_INIT_RESOURCE runs on the first call only.
  static const bool once = (InitListsQrc(), true);
  (void)once;
}

}  // namespace

// For example, Reload gives ":/lists/reload.svg". This only builds the path and does not register
// the bundle.
QString ListPictureResource(ListIcon which) {
  return QStringLiteral(":/lists/%1.svg").arg(QLatin1String(FileName(which)));
}

// Icons are shared, so a long list does not render the same SVG per row.
QIcon ListPicture(ListIcon which) {
  InitOnce();
  // Holds at most one icon per enum value, each one built on the first request.
  static QHash<int, QIcon> cache;
  auto it = cache.find(static_cast<int>(which));
  if (it == cache.end()) it = cache.insert(static_cast<int>(which), QIcon(ListPictureResource(which)));
  return *it;
}

// Any value other than 0, 2 or 3, such as 1 or 4, counts as a final failure.
ListIcon MailStateIcon(int shownStatus) {
  switch (shownStatus) {
    case 0: return ListIcon::StateQueued;
    case 2: return ListIcon::StateSent;
    case 3: return ListIcon::StateFailed;
    default: return ListIcon::StateFailedFinal;
  }
}

QString WizardPictureResource() {
  // The bundle is registered before the path is handed out, so the path resolves.
  InitOnce();
  return QStringLiteral(":/lists/wizard.svg");
}

}  // namespace kovra::monitor
