/*
 * Builds errors as shared records linked from the outermost wrapper to the root cause, with a null
 * impl_ meaning no error. New, Sys and Wrap create records; Is, FindErrno and Detail walk the
 * chain from the outside in, while kind and sys_errno read just the outermost record. Quote is
 * separate and renders text as a double-quoted, escaped string.
 */
#include "common/error.h"

#include <cstring>

#include "common/text.h"

namespace qs {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->Message = std::move(message);
  impl->Kind = kind;
  return Error(std::move(impl));
}

Error Error::Wrap(const std::string& prefix, const Error& cause) {
  // Lets callers wrap a result without testing it first.
  if (!cause) return Error();
  auto impl = std::make_shared<Impl>();
  // The text flattens the chain, but kind and errno stay on the cause, found through Is and
  // FindErrno.
  impl->Message = prefix + ": " + cause.message();
  impl->Cause = cause.impl_;
  return Error(std::move(impl));
}

std::string Error::SysText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // "No such file" becomes "no such file", while two leading capitals, as in an acronym, are kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::Sys(const std::string& op, const std::string& path, int errnum) {
  auto impl = std::make_shared<Impl>();
  std::string head = op;
  if (!path.empty()) head += (head.empty() ? "" : " ") + path;
  // ("open", "/tmp/a", ENOENT) gives "open /tmp/a: no such file or directory".
  impl->Message = head.empty() ? SysText(errnum) : head + ": " + SysText(errnum);
  impl->SysErrno = errnum;
  impl->Kind = errnum == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric;
  return Error(std::move(impl));
}

const std::string& Error::message() const { return impl_ ? impl_->Message : kEmpty; }
ErrorKind Error::kind() const { return impl_ ? impl_->Kind : ErrorKind::kGeneric; }
int Error::sys_errno() const { return impl_ ? impl_->SysErrno : 0; }
Error Error::Cause() const { return impl_ ? Error(impl_->Cause) : Error(); }

// False for no error, whatever the kind, although kind() then gives kGeneric.
bool Error::Is(ErrorKind kind) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->Cause.get()) {
    if (p->Kind == kind) return true;
  }
  return false;
}

int Error::FindErrno() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->Cause.get()) {
    if (p->SysErrno != 0) return p->SysErrno;
  }
  return 0;
}

Error Error::WithDetail(const std::string& name, std::string value) const {
  if (!impl_) return Error();
  // Copies the record, since other Error values may share it; the cause stays shared.
  auto impl = std::make_shared<Impl>(*impl_);
  impl->Details.emplace_back(name, std::move(value));
  return Error(std::move(impl));
}

std::string Error::Detail(const std::string& name) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->Cause.get()) {
    // The outermost record that has the name wins, and within it the first value added.
    for (const auto& [key, value] : p->Details) {
      if (key == name) return value;
    }
  }
  return "";
}

bool IsNotExist(const Error& err) { return err.Is(ErrorKind::kNotExist); }

bool IsContextError(const Error& err) { return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded); }

std::string Quote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // A length of 0 marks bytes that do not decode: one byte is escaped, such as \xff, and
    // decoding resumes at the next.
    size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (len > 1) {
      if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(text, i, len);
      }
      i += len;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Remaining control bytes become hex, so 0x1b is written \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qs
