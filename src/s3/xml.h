// A small XML tree read with expat, for the answers of an S3 store.
//
// Only elements and their text are kept (attributes and namespaces are
// dropped, names are taken without a namespace prefix). The whole answer is
// read at once; answers are at most a few megabytes (one listing page).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qs::s3 {

struct XmlNode {
  std::string Name;
  std::string Text;  // the element's own text, untrimmed
  std::vector<std::unique_ptr<XmlNode>> Children;

  // The first child with this name, or nullptr.
  const XmlNode* Child(std::string_view name) const;
  // The text of the first child with this name, or "".
  std::string ChildText(std::string_view name) const;
  // Every child with this name, in document order.
  std::vector<const XmlNode*> All(std::string_view name) const;
};

// The document's root element; "xml: <what>" for text that is not
// well-formed.
Result<std::unique_ptr<XmlNode>> ParseXml(std::string_view text);

// Text with &, <, >, " and ' escaped for an element's content.
std::string XmlEscape(std::string_view text);

}  // namespace qs::s3
