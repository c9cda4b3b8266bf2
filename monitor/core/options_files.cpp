/*
 * Writes the Server Properties files in a fixed order and reads the signature files. Failures
 * throw SettingsWriteError with the failing path; the steps before it stay written.
 */
#include "monitor/core/options_files.h"

#include "common/durable_file.h"
#include "common/routines.h"
#include "monitor/core/monitor_settings.h"

namespace kovra::monitor {
namespace {

void WriteLines(const std::string& path, const std::string& text) {
  if (!SaveTextList(path, SplitLines(text))) throw SettingsWriteError(path);
}

}  // namespace

std::string LoadSignature(const std::string& path, const std::string& fallback) {
  std::string text;
  // An unreadable file gives the fallback; otherwise its lines are rejoined with "\n".
  if (!ReadWholeFile(path, text)) return fallback;
  return JoinLines(SplitLines(text), "\n");
}

void WriteServerProperties(MonitorSettings& settings, const DeliveryEngineList& engines,
                           const std::string& textSignature, const std::string& htmlSignature) {
  if (!engines.Save(settings.paths.smtpsDat)) throw SettingsWriteError(settings.paths.smtpsDat);
  WriteLines(settings.textSignature, textSignature);
  WriteLines(settings.htmlSignature, htmlSignature);
  settings.SaveServerSettings();
}

}  // namespace kovra::monitor
