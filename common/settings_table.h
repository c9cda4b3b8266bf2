// Every Settings.ini setting, once. A row names the key (settings_keys.h) and
// the field of SettingsValues it fills; the field's type is the setting's type
// and its member initialiser the default, so neither is written here. The rest
// of a row says what one program does differently. The server's loader, the
// monitor's read and save and the monitor's "Set Default" all walk this table.
//
// Adding a setting: its key in settings_keys.h, its field with its default in
// SettingsValues (server_settings.h), and one row in SettingsTable()
// (settings_table.cpp), for example
//     {keys::MaxConnectionsPerDomain, &V::MaxConnectionsPerDomain},
// A row with nothing more is read by both programs and never written by the
// monitor; add `.save` when the monitor writes it, `.form` when Server
// Properties shows it, `.limits` when the server bounds it.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/server_settings.h"
#include "common/settings_keys.h"

namespace kovra {

using SettingField = std::variant<std::string SettingsValues::*, int SettingsValues::*, int64_t SettingsValues::*,
                                  bool SettingsValues::*, std::vector<std::string> SettingsValues::*>;

// Where the monitor's save writes a row. The save rewrites Settings.ini four
// times with the list files between (ip.txt, dns.txt, Rules.txt), in the order
// the monitor has always written them; within a batch rows go in table order.
enum class MonitorSave { kNever, kBeforeIpList, kBeforeDnsList, kBeforeRuleList, kAfterLists };

// How Server Properties treats a row: not at all, as a control, or as a
// control that "Set Default" puts back to the monitor's default.
enum class PropertiesForm { kNotShown, kEdited, kEditedSetDefault };

// What the server's loader makes of a value outside [min, max]: below gives
// the default; above gives the maximum, or the default when aboveGivesDefault.
struct SettingLimits {
  long long min = LLONG_MIN;
  long long max = LLONG_MAX;
  bool aboveGivesDefault = false;
};

struct SettingRow {
  SettingsKey key;
  SettingField field;
  MonitorSave save = MonitorSave::kNever;
  PropertiesForm form = PropertiesForm::kNotShown;
  SettingLimits limits{};
  // The file's unit times `scale` is the record's (seconds in the file,
  // milliseconds in the record).
  int scale = 1;
  // The monitor's default where it differs from the record's, as the file
  // would hold it.
  const char* monitorDefault = nullptr;
  // A default only known at run time (the computer's name), for both programs.
  std::string (*computedDefault)() = nullptr;
};

const std::vector<SettingRow>& SettingsTable();

// The row of a key (section and name compared as the INI reader does); null
// when the table has none.
const SettingRow* FindSetting(const std::string& section, const std::string& name);

// A list key's items: separated by commas, spaces or semicolons.
std::vector<std::string> SplitSettingList(const std::string& text);

// A field's value as Settings.ini holds it: booleans "1" and "0", integers in
// decimal in the file's unit, lists joined by ",", text as it is.
std::string SettingText(const SettingRow& row, const SettingsValues& values);

// The default a program reads for a missing key, as the file would hold it.
std::string DefaultSettingText(const SettingRow& row, SettingsReader reader);

// Puts the row's default for `reader` into the field.
void ResetSetting(const SettingRow& row, SettingsValues& values, SettingsReader reader);

// The record with every field at the monitor's default, the computed ones
// included.
SettingsValues MonitorDefaults();

}  // namespace kovra
