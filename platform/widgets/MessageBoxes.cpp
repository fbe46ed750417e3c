/*
 * Builds application-modal boxes with a single OK button and runs them on request. The report,
 * error and start-up boxes all go through makeBox, which fixes the button, the plain text format
 * and the centring; each then gets an object name, which the log line uses. Message texts arrive
 * as bytes and are decoded for display before the box is built. For a stored exception, MessageOf
 * and ClassNameOf rethrow it and let the catch clauses sort it.
 */
#include "platform/widgets/MessageBoxes.h"

#include <cxxabi.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <typeinfo>

#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/widgets/ListedNames.h"
#include "platform/widgets/ScreenCentring.h"

namespace widgets {

namespace {

std::string executablePath() {
  QStringList arguments = QCoreApplication::arguments();
  // Without arguments the path is empty, and the title and module name are then derived from an
  // empty string.
  if (arguments.isEmpty()) return {};
  return QFile::encodeName(arguments.first()).toStdString();
}

std::unique_ptr<QMessageBox> makeBox(QMessageBox::Icon icon, const QString& caption,
                                     const QString& text, QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(icon, caption, text, QMessageBox::NoButton, parent);
  QPushButton* ok = box->addButton(QMessageBox::Ok);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);
  box->setWindowModality(Qt::ApplicationModal);
  // Left to itself Qt guesses the format, and a message holding something like "<b>" could be
  // taken as markup.
  box->setTextFormat(Qt::PlainText);
  box->setAccessibleDescription(text);
  // Centred on the screen, not over the window that owns it.
  new ScreenCentring(box.get(), parent != nullptr ? parent->window() : nullptr);
  return box;
}

QWidget* ownerWindow() {
  // Null when no window of the application is active; the box then has no parent.
  return QApplication::activeWindow();
}

// For the end-to-end tests, which cannot read a box's text off the screen: with
// QUILLON_BOX_LOG set, each box shown appends a line "<box>: <text>" to that file.
void logShown(const QMessageBox& box) {
  const QByteArray path = qgetenv("QUILLON_BOX_LOG");
  if (path.isEmpty()) return;
  QFile log(QFile::decodeName(path));
  if (log.open(QIODevice::Append | QIODevice::Text)) {
    log.write((box.objectName() + ": " + box.text() + "\n").toUtf8());
  }
}

void show(QMessageBox& box) {
  // Logged first, because exec() returns only once the box is dismissed.
  logShown(box);
  box.exec();
}

}  // namespace

QString ApplicationTitle() {
  return DisplayName(sys::ApplicationTitle(executablePath()));
}

std::unique_ptr<QMessageBox> MakeReportBox(const std::string& text, QWidget* parent) {
  auto box = makeBox(QMessageBox::NoIcon, ApplicationTitle(), DisplayName(text), parent);
  box->setObjectName("reportBox");
  return box;
}

void ShowMessage(const std::string& text) {
  // The temporary owning the box lives to the end of the full expression, so the box outlasts its
  // modal loop.
  show(*MakeReportBox(text, ownerWindow()));
}

std::unique_ptr<QMessageBox> MakeErrorBox(const std::string& message, QWidget* parent) {
  auto box = makeBox(QMessageBox::Critical, ApplicationTitle(),
                     DisplayName(sys::withClosingPeriod(message)), parent);
  box->setObjectName("errorBox");
  return box;
}

void ShowErrorBox(const std::string& message) {
  show(*MakeErrorBox(message, ownerWindow()));
}

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

std::string ClassNameOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const sys::Error& e) {
    return e.className();
  } catch (const std::exception& e) {
    int status = 0;
    // typeid on the reference gives the type actually thrown, not std::exception. The demangled
    // text is allocated with malloc, so it is copied into name and then freed; if demangling
    // fails, the raw type name is used.
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : typeid(e).name();
    std::free(demangled);
    return name;
  } catch (...) {
    return "Exception";
  }
}

QString StartupErrorText(const std::string& className, const std::string& module,
                         std::uintptr_t address, const std::string& message) {
  char hex[16];
  // Only the low 32 bits are printed, so 0x140001234 shows as "40001234" and eight digits always
  // fit the buffer.
  std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(address & 0xFFFFFFFFu));
  // The empty test comes before back(), which is undefined on an empty string. "Bad file" gains a
  // period, while an empty message leaves the text ending in the line break.
  std::string text = "Exception " + className + " in module " + module + " at " + hex + ".\n" +
                     message + (message.empty() || message.back() == '.' ? "" : ".");
  return DisplayName(text);
}

std::unique_ptr<QMessageBox> MakeStartupErrorBox(const std::exception_ptr& error,
                                                 std::uintptr_t address) {
  std::string module(sys::BareName(executablePath()));
  auto box =
      makeBox(QMessageBox::Critical, "Application Error",
              StartupErrorText(ClassNameOf(error), module, address, MessageOf(error)), nullptr);
  box->setObjectName("startupErrorBox");
  return box;
}

}  // namespace widgets
