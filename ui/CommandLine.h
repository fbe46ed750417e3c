#pragma once
// What the window's command line asks for: the window on the current folder or on FOLDER, the
// help or the version, or nothing but a usage error. Read before Qt starts, so that a question
// is answered and a mistake refused without a display.

#include <optional>
#include <string>
#include <vector>

namespace ui {

inline constexpr const char* kUsage =
    "Usage: quillon [OPTION]... [FOLDER]\n"
    "Open the Quillon window on FOLDER, or on the current folder when none is given: it\n"
    "lists the folder's BMP files, previews a selected BMP or JPEG image and converts every\n"
    "listed BMP file into a JPEG file beside it. quillon-convert converts files from the\n"
    "command line.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "      --         end of options: the argument after it is the FOLDER\n"
    "\n"
    "Exit status: 0 when the window was closed, 1 when FOLDER could not be opened or the\n"
    "window could not be created, 2 for a usage error.\n";

struct CommandLine {
  enum class Action { OpenWindow, ShowHelp, ShowVersion, Refuse };
  Action action = Action::OpenWindow;
  std::optional<std::string> folder;  // none: the current folder
  std::string error;                  // what is wrong, for Refuse
};

// Reads the arguments after the program's name as GNU tools do: options and the FOLDER in any
// order, unambiguous abbreviations of long options, bundled short ones, "--" before a FOLDER
// that begins with "-". The first --help or --version answers at once.
CommandLine ReadCommandLine(const std::vector<std::string>& arguments);

// Makes `folder` the current directory, however deep it lies. Returns an empty string when it
// did, or what went wrong ("Cannot open folder pics: No such file or directory"), the current
// directory then left as it was.
std::string OpenStartFolder(const std::string& folder);

}  // namespace ui
