// The first-use hand-off: until the administrator has been through the
// first-use wizard once, start-up shows it before anything else, and a
// cancelled wizard ends the program.
#pragma once

#include <functional>

class QWidget;

namespace kovra::monitor {

// Shows the first-use wizard modally over `parent`; true when it was
// finished, false when it was cancelled. The wizard window plugs in here.
using FirstUseWizard = std::function<bool(QWidget* parent)>;

struct FirstUseOutcome {
  bool wizardShown = false;
  bool endProgram = false;  // the wizard was cancelled
  bool flagSet = false;     // "Firstuse" now records that it was offered
};

// `firstUseDone` is the stored flag. With the flag false and a wizard to
// show, the wizard runs, and either way the flag is then set through
// `setFlag` so the wizard is offered once. Without a wizard (a build that
// has none) nothing is recorded, so a later build still offers it.
FirstUseOutcome RunFirstUseHandOff(bool firstUseDone, const FirstUseWizard& wizard, QWidget* parent,
                                   const std::function<bool()>& setFlag);

}  // namespace kovra::monitor
