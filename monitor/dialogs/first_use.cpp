/*
 * Runs the wizard only when the flag is unset and a wizard exists, records the flag afterwards
 * whatever the wizard answered, and turns a cancel into an end of the program.
 */
#include "monitor/dialogs/first_use.h"

namespace kovra::monitor {

FirstUseOutcome RunFirstUseHandOff(bool firstUseDone, const FirstUseWizard& wizard, QWidget* parent,
                                   const std::function<bool()>& setFlag) {
  FirstUseOutcome out;
  if (firstUseDone || !wizard) return out;
  out.wizardShown = true;
  out.endProgram = !wizard(parent);
  out.flagSet = setFlag();
  return out;
}

}  // namespace kovra::monitor
