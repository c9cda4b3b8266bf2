// Delivery rules as Server Properties shows and stores them. A stored rule
// (a line of Rules.txt) is option ":" value ":" engine host; the rule list
// shows it as a sentence, in one spacing for rows read from the file and
// another for rows the administrator added or changed. Both read back to the
// same stored line.
#pragma once

#include <QString>
#include <QStringList>

namespace kovra::monitor {

inline const QString kRuleDestination = QStringLiteral("destination mail server");
inline const QString kRuleFrom = QStringLiteral("from address");
inline const QString kRuleSize = QStringLiteral("mail size");
// The options in the order of the editor's choice.
QStringList RuleOptions();

struct RuleParts {
  QString option, value, engine;
  bool operator==(const RuleParts&) const = default;
};

// A stored line split at its first ":" and the rest at its first ":".
RuleParts SplitStoredRule(const QString& line);
QString JoinStoredRule(const RuleParts& rule);

// The list's sentence for a row read from Rules.txt.
QString LoadedRuleDisplay(const RuleParts& rule);
// The list's sentence for a row made in the editor.
QString EditedRuleDisplay(const RuleParts& rule);
// Reads either sentence back: the option between the first "<" and ">", the
// value between the second "<" and its ">", the engine between "[" and "]".
RuleParts ParseRuleDisplay(const QString& display);
QString StoredRuleFromDisplay(const QString& display);

// What "Add rule" / "Change rule" make of the editor's fields.
enum class RuleEditError { None, ForbiddenCharacters, EmptyField, Ignored };
QString RuleEditErrorText(RuleEditError e);  // empty for None and Ignored
struct RuleEditResult {
  RuleEditError error = RuleEditError::None;
  RuleParts rule;  // set when error is None
};
// The "is:" page: `text` typed for destination or from address.
RuleEditResult BuildTextRule(const QString& option, const QString& text, const QString& engine);
// The "is larger than:" page: the size box as shown and its unit ("KB"/"MB").
RuleEditResult BuildSizeRule(const QString& option, int size, const QString& unit, const QString& engine);

// A "mail size" value ("250MB") split into the number box's value and the unit.
struct SizeValue {
  int size = 0;
  QString unit;
};
SizeValue SplitSizeValue(const QString& value);

// Buttons of the rule list for a selection (row indexes, any order).
struct RuleButtons {
  bool change = false, remove = false, moveUp = false, moveDown = false;
  bool operator==(const RuleButtons&) const = default;
};
RuleButtons RuleButtonStates(int rowCount, QList<int> selected);

}  // namespace kovra::monitor
