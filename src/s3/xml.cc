/*
 * Builds a tree of nodes from XML text with expat, and escapes text that is to go into XML. The
 * expat callbacks share one Builder: a start tag hangs a new node under the innermost open one and
 * pushes it, text goes to the node on top, and an end tag pops it. ParseXml gives the finished
 * tree to its caller, or an error and no partial tree.
 */
#include "s3/xml.h"

#include <expat.h>

#include <climits>

namespace qs::s3 {

const XmlNode* XmlNode::Child(std::string_view name) const {
  for (const auto& c : Children) {
    if (c->Name == name) return c.get();
  }
  return nullptr;
}

std::string XmlNode::ChildText(std::string_view name) const {
  const XmlNode* c = Child(name);
  return c ? c->Text : std::string();
}

std::vector<const XmlNode*> XmlNode::All(std::string_view name) const {
  std::vector<const XmlNode*> out;
  for (const auto& c : Children) {
    if (c->Name == name) out.push_back(c.get());
  }
  return out;
}

namespace {

struct Builder {
  std::unique_ptr<XmlNode> Root;
  // Open elements, innermost last; the pointers don't own, Root does through Children.
  std::vector<XmlNode*> Stack;
};

void OnStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* b = static_cast<Builder*>(data);
  std::string_view n(name);
  // With namespace processing expat gives "uri|local"; keep the local name.
  if (size_t bar = n.rfind('|'); bar != std::string_view::npos) n = n.substr(bar + 1);
  auto node = std::make_unique<XmlNode>();
  node->Name = std::string(n);
  // Taken before the move empties node; the heap object itself stays where it is.
  XmlNode* raw = node.get();
  if (b->Stack.empty()) {
    if (!b->Root) b->Root = std::move(node);
  } else {
    b->Stack.back()->Children.push_back(std::move(node));
  }
  b->Stack.push_back(raw);
}

void OnEnd(void* data, const XML_Char* /*name*/) {
  auto* b = static_cast<Builder*>(data);
  if (!b->Stack.empty()) b->Stack.pop_back();
}

void OnText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  // Appends because expat may deliver one element's text in several calls.
  if (!b->Stack.empty()) b->Stack.back()->Text.append(s, static_cast<size_t>(len));
}

}  // namespace

Result<std::unique_ptr<XmlNode>> ParseXml(std::string_view text) {
  // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return Error::New("xml: answer too large");
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  if (!p) return Error::New("xml: out of memory");
  Builder b;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_Status st = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  Error err;
  if (st != XML_STATUS_OK) {
    err = Error::New(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p)));
  }
  // Freed only after the error code is read from p, and before either return.
  XML_ParserFree(p);
  if (err) return err;
  if (!b.Root) return Error::New("xml: no element");
  return std::move(b.Root);
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qs::s3
