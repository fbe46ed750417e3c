#include "ui/CommandLine.h"

#include <cstring>
#include <string_view>

#include "platform/sys/CurrentDirectory.h"

namespace ui {

namespace {

constexpr std::string_view kLongOptions[] = {"help", "version"};

// The long option that `name` spells or abbreviates, or none (every prefix of one option is
// unique, since the two begin with different letters).
std::optional<char> longOption(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::string_view option : kLongOptions) {
    if (option.substr(0, name.size()) == name) return option == "help" ? 'h' : 'V';
  }
  return std::nullopt;
}

CommandLine answer(char option) {
  CommandLine line;
  line.action = option == 'h' ? CommandLine::Action::ShowHelp : CommandLine::Action::ShowVersion;
  return line;
}

CommandLine refuse(std::string error) {
  CommandLine line;
  line.action = CommandLine::Action::Refuse;
  line.error = std::move(error);
  return line;
}

}  // namespace

CommandLine ReadCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> folders;
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      folders.push_back(argument);  // "-" alone is a name, as getopt has it
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument.compare(0, 2, "--") == 0) {
      const std::string_view text = std::string_view(argument).substr(2);
      const std::size_t equals = text.find('=');
      const std::optional<char> option = longOption(text.substr(0, equals));
      if (!option) return refuse("unrecognized option '" + argument + "'");
      if (equals != std::string_view::npos) {
        return refuse(std::string("option '--") + (*option == 'h' ? "help" : "version") +
                      "' doesn't allow an argument");
      }
      return answer(*option);
    } else {
      // A bundle such as -hV answers its first letter, as getopt would before it reads on.
      const char letter = argument[1];
      if (letter != 'h' && letter != 'V') {
        return refuse(std::string("invalid option -- '") + letter + "'");
      }
      return answer(letter);
    }
  }
  CommandLine line;
  if (folders.size() > 1) return refuse("extra operand '" + folders[1] + "'");
  if (!folders.empty()) line.folder = folders.front();
  return line;
}

std::string OpenStartFolder(const std::string& folder) {
  const int err = sys::ChangeCurrentDir(folder);
  if (err == 0) return {};
  return "Cannot open folder " + folder + ": " + std::strerror(err);
}

}  // namespace ui
