#pragma once
// The three boxes the user can meet: the report box (ShowMessage), the error box for an error
// that escaped a handler, and the start-up error box. Each Make* builds the box without showing
// it, so its texts, icon and buttons can be checked; Show* runs it modally.

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace widgets {

// The application title: the executable's file name as started (argv[0]), cut at its first "."
// and lower-cased after the first character. Captions the report box and the error box.
QString ApplicationTitle();

// Report box: no icon, the application title as caption, one OK button that Enter, Esc and
// the close box all dismiss. The text is also the box's accessible description.
std::unique_ptr<QMessageBox> MakeReportBox(const std::string& text, QWidget* parent = nullptr);
void ShowMessage(const std::string& text);

// Error box: stop icon, one OK button, the application title as caption, the message with a
// closing "." when its last character lies above ".".
std::unique_ptr<QMessageBox> MakeErrorBox(const std::string& message, QWidget* parent = nullptr);
void ShowErrorBox(const std::string& message);

// The message an escaped error shows, and the class name the start-up box names it by.
std::string MessageOf(const std::exception_ptr& error);
std::string ClassNameOf(const std::exception_ptr& error);

// Start-up error box, captioned "Application Error", text from
// "Exception %s in module %s at %p.\n%s%s": class name, executable file name, code address in
// eight hex digits, the message and a "." unless the message is empty or ends in one.
QString StartupErrorText(const std::string& className, const std::string& module,
                         std::uintptr_t address, const std::string& message);
std::unique_ptr<QMessageBox> MakeStartupErrorBox(const std::exception_ptr& error,
                                                 std::uintptr_t address);

}  // namespace widgets
