// What both programs print for --version, and the help texts' common end.
// QS_VERSION is the project's version, given by the build.
#pragma once

#include <ostream>
#include <string>

namespace qs::shell {

inline constexpr const char* kVersion = QS_VERSION;

// GNU-style version text: "<program> (Quillstow) <version>" and a short
// notice, each line ending in a newline.
inline void PrintVersion(std::ostream& out, const std::string& program) {
  out << program << " (Quillstow) " << kVersion << "\n"
      << "Quillstow may be used free of charge, for personal and business use.\n"
      << "It is provided \"as is\", without warranty of any kind.\n";
}

// The last lines of both programs' --help.
inline void PrintHelpFooter(std::ostream& out) {
  out << "      --help       display this help and exit\n"
      << "      --version    output version information and exit\n"
      << "\n"
      << "The configuration folder is $XDG_CONFIG_HOME/quillstow (default ~/.config/quillstow).\n"
      << "Only one instance runs per user; a second start asks the first to show its window.\n";
}

}  // namespace qs::shell
