// Small text and path helpers shared by the App's command files.
#pragma once

#include <string>

#include "common/text.h"  // TrimSpace: the commands trim Unicode white space

namespace qs::app {

// Every backslash replaced by "/".
std::string Slashes(std::string s);

// Lexical path operations on "/"-separated paths (they touch no file
// system; common/files.h holds the rules): Clean ("" gives "."; repeated "/"
// collapse, "." elements go, ".." removes the element before it, a rooted
// path stays rooted), Dir (all but the last element, cleaned), Base (the
// last element, trailing "/" ignored; "." for "", "/" for a path of slashes)
// and Join (non-empty parts joined with "/" and cleaned; "" when all are
// empty).
std::string CleanSlash(const std::string& path);
std::string DirSlash(const std::string& path);
std::string BaseSlash(const std::string& path);
std::string JoinSlash(const std::string& a, const std::string& b);

}  // namespace qs::app
