// The monitor's message boxes. Every box carries the application title as its
// caption and is modal to the window the user is working in.
#pragma once

#include <QString>

class QWidget;

namespace kovra::monitor {

// The caption of every message box and the application's display name.
QString ApplicationTitle();

// `parent` defaults to the active modal window (else the active window), so a
// box raised from a dialog stays in front of that dialog.
void ShowWarning(const QString& text, QWidget* parent = nullptr);
void ShowError(const QString& text, QWidget* parent = nullptr);
void ShowInformation(const QString& text, QWidget* parent = nullptr);
// True only for OK.
bool AskOkCancel(const QString& text, QWidget* parent = nullptr);

// Answers of AskYesNoCancel, as the callers compare them.
enum YesNoCancel { kAnswerYes = 0, kAnswerNo = 1, kAnswerCancel = 2 };
// Closing the box with its close button counts as Cancel.
int AskYesNoCancel(const QString& text, QWidget* parent = nullptr);

}  // namespace kovra::monitor
