/*
 * Converts delivery rules between the stored form option:value:engine and the sentence shown in
 * the rule list. It also checks editor input before that input becomes a rule and works out which
 * list buttons apply. SplitStoredRule and JoinStoredRule handle the stored line. ParseRuleDisplay
 * reads either display sentence back by its angle and square brackets, which is why BuildTextRule
 * rejects those characters and the colon.
 */
#include "monitor/core/rule_lines.h"

#include <algorithm>

namespace kovra::monitor {

QStringList RuleOptions() { return {kRuleDestination, kRuleFrom, kRuleSize}; }

// Example: "mail size:250MB:relay" gives option "mail size", value "250MB" and engine "relay". A
// line with no colon is all option, and everything after the second colon, further colons
// included, stays in the engine.
RuleParts SplitStoredRule(const QString& line) {
  RuleParts r;
  const int first = line.indexOf(QLatin1Char(':'));
  if (first < 0) {
    r.option = line;
    return r;
  }
  r.option = line.left(first);
  const QString rest = line.mid(first + 1);
  const int second = rest.indexOf(QLatin1Char(':'));
  if (second < 0) {
    r.value = rest;
    return r;
  }
  r.value = rest.left(second);
  r.engine = rest.mid(second + 1);
  return r;
}

QString JoinStoredRule(const RuleParts& rule) {
  // Both colons are always written, so empty parts still give three fields.
  return rule.option + QLatin1Char(':') + rule.value + QLatin1Char(':') + rule.engine;
}

QString LoadedRuleDisplay(const RuleParts& rule) {
  // The loaded sentence puts a space before "is" on top of the one after ">", so two spaces appear
  // there. ParseRuleDisplay looks only at the brackets, so spacing does not matter when reading
  // back.
  const QString is = rule.option == kRuleSize ? QStringLiteral(" is larger than:") : QStringLiteral(" is ");
  return QStringLiteral("If  <") + rule.option + QStringLiteral("> ") + is + QStringLiteral(" <") + rule.value +
         QStringLiteral("> ") + QStringLiteral(" then try this delivery engine first:") + QStringLiteral(" [") +
         rule.engine + QStringLiteral("].");
}

QString EditedRuleDisplay(const RuleParts& rule) {
  const QString is = rule.option == kRuleSize ? QStringLiteral("is larger than:") : QStringLiteral("is");
  return QStringLiteral("If <") + rule.option + QStringLiteral("> ") + is + QStringLiteral(" <") + rule.value +
         QStringLiteral("> ") + QStringLiteral("then try this delivery engine first:") + QStringLiteral(" [") +
         rule.engine + QStringLiteral("].");
}

RuleParts ParseRuleDisplay(const QString& display) {
  RuleParts r;
  const int lt1 = display.indexOf(QLatin1Char('<'));
  const int gt1 = lt1 < 0 ? -1 : display.indexOf(QLatin1Char('>'), lt1 + 1);
  if (lt1 >= 0 && gt1 > lt1) r.option = display.mid(lt1 + 1, gt1 - lt1 - 1);
  const int lt2 = gt1 < 0 ? -1 : display.indexOf(QLatin1Char('<'), gt1 + 1);
  const int gt2 = lt2 < 0 ? -1 : display.indexOf(QLatin1Char('>'), lt2 + 1);
  if (lt2 >= 0 && gt2 > lt2) r.value = display.mid(lt2 + 1, gt2 - lt2 - 1);
  // Without a closed second angle pair, the search for the engine starts at the beginning of the
  // sentence.
  const int from = gt2 < 0 ? 0 : gt2 + 1;
  const int lb = display.indexOf(QLatin1Char('['), from);
  const int rb = lb < 0 ? -1 : display.indexOf(QLatin1Char(']'), lb + 1);
  if (lb >= 0 && rb > lb) r.engine = display.mid(lb + 1, rb - lb - 1);
  return r;
}

QString StoredRuleFromDisplay(const QString& display) { return JoinStoredRule(ParseRuleDisplay(display)); }

QString RuleEditErrorText(RuleEditError e) {
  switch (e) {
    case RuleEditError::ForbiddenCharacters: return QStringLiteral("Don't enter : < > [ ] in your string!");
    case RuleEditError::EmptyField: return QStringLiteral("The three edit box can not be empty!");
    default: return {};
  }
}

RuleEditResult BuildTextRule(const QString& option, const QString& text, const QString& engine) {
  // These characters frame the parts of the stored line and of the sentence.
  for (QChar c : {QLatin1Char(':'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('['), QLatin1Char(']')})
    if (text.contains(c)) return {RuleEditError::ForbiddenCharacters, {}};
  if (option.trimmed().isEmpty() || text.trimmed().isEmpty() || engine.trimmed().isEmpty())
    return {RuleEditError::EmptyField, {}};
  // The value is stored in lowercase, while option and engine are kept as given.
  return {RuleEditError::None, {option, text.toLower(), engine}};
}

RuleEditResult BuildSizeRule(const QString& option, int size, const QString& unit, const QString& engine) {
  // A missing option or engine on the size page is reported as Ignored, which has no message text.
  if (option.trimmed().isEmpty() || engine.trimmed().isEmpty()) return {RuleEditError::Ignored, {}};
  return {RuleEditError::None, {option, QString::number(size) + unit, engine}};
}

SizeValue SplitSizeValue(const QString& value) {
  SizeValue v;
  // Example: "250MB" gives unit "MB" and size 250. A value shorter than two characters becomes the
  // whole unit, with size 0.
  v.unit = value.right(2);
  v.size = value.left(std::max<qsizetype>(0, value.size() - 2)).toInt();
  return v;
}

RuleButtons RuleButtonStates(int rowCount, QList<int> selected) {
  RuleButtons b;
  std::sort(selected.begin(), selected.end());
  if (selected.isEmpty() || rowCount <= 0) return b;
  b.change = b.remove = true;
  // Example: with rowCount 3 and rows 0 and 2 selected, change and remove are enabled but neither
  // move.
  b.moveUp = !selected.contains(0);
  b.moveDown = !selected.contains(rowCount - 1);
  return b;
}

}  // namespace kovra::monitor
