// Reading gettext catalogue text with GNU libgettextpo.
//
// libgettextpo reads only named files, so the text is handed to it through an
// anonymous in-memory file (memfd) opened by its /proc/self/fd name. The
// library keeps its error handlers in process-wide variables, so reads are
// serialised.

#include <gettext-po.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "i18n/i18n.h"

namespace qs::i18n {
namespace {

Mutex g_po_mu;  // libgettextpo is not reentrant

// Problems reported by the library during the current read (under g_po_mu).
struct ReadProblems {
  bool Failed = false;
  std::string First;
};
ReadProblems* g_problems = nullptr;

void Record(int severity, const char* filename, size_t lineno, const char* text) {
  if (g_problems == nullptr || severity == PO_SEVERITY_WARNING) return;
  if (!g_problems->Failed) {
    std::string msg;
    if (filename != nullptr && lineno != static_cast<size_t>(-1)) {
      msg = "line " + std::to_string(lineno) + ": ";
    }
    msg += text != nullptr ? text : "syntax error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    g_problems->First = msg;
  }
  g_problems->Failed = true;
}

// The library asks that a fatal error does not return; its reader only
// reports one after it has finished parsing (to sum up the errors), and then
// goes on to close the file and return, so returning is safe here. The read is
// discarded whenever any error was reported.
void OnError(int severity, po_message_t, const char* filename, size_t lineno, size_t, int, const char* text) {
  Record(severity, filename, lineno, text);
}

void OnError2(int severity, po_message_t, const char* filename1, size_t lineno1, size_t, int, const char* text1,
              po_message_t, const char*, size_t, size_t, int, const char*) {
  Record(severity, filename1, lineno1, text1);
}

const struct po_xerror_handler kHandler = {OnError, OnError2};

// Closes a file descriptor on every way out.
struct FdCloser {
  int Fd;
  ~FdCloser() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

Result<std::vector<POEntry>> ParsePO(const std::string& content, const std::string& name) {
  int fd = ::memfd_create("catalogue.po", MFD_CLOEXEC);
  if (fd < 0) return Error::Sys("memfd_create", name, errno);
  FdCloser closer{fd};
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", name, errno);
    }
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  MutexLock lock(&g_po_mu);
  ReadProblems problems;
  g_problems = &problems;
  po_file_t file = po_file_read(path.c_str(), &kHandler);
  int open_errno = errno;
  g_problems = nullptr;
  if (file == nullptr) return Error::Sys("open", name, open_errno);

  std::vector<POEntry> entries;
  if (!problems.Failed) {
    po_message_iterator_t it = po_message_iterator(file, nullptr);
    while (po_message_t msg = po_next_message(it)) {
      if (po_message_is_obsolete(msg)) continue;
      // Fuzzy entries are not translations yet (msgfmt leaves them out too).
      if (po_message_is_fuzzy(msg)) continue;
      const char* ctx = po_message_msgctxt(msg);
      const char* id = po_message_msgid(msg);
      if (ctx == nullptr && id[0] == '\0') continue;  // the header entry
      POEntry e;
      e.HasContext = ctx != nullptr;
      if (ctx != nullptr) e.Context = ctx;
      e.ID = id;
      if (const char* plural = po_message_msgid_plural(msg)) {
        e.IDPlural = plural;
        for (int i = 0;; ++i) {
          const char* form = po_message_msgstr_plural(msg, i);
          if (form == nullptr) break;
          e.Translations.emplace_back(form);
        }
      } else {
        e.Translations.emplace_back(po_message_msgstr(msg));
      }
      entries.push_back(std::move(e));
    }
    po_message_iterator_free(it);
  }
  po_file_free(file);
  if (problems.Failed) return Error::New(name + ": " + problems.First);
  return entries;
}

}  // namespace qs::i18n
