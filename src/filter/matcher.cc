// Glob patterns compiled to small automata and run as a Thompson/Pike
// simulation: the set of live states advances one character at a time, so
// matching costs at most (path length x pattern size) steps whatever the
// pattern, with no backtracking.
#include "filter/matcher.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace qs::filter {
namespace {

// Code points above the Unicode range stand for bytes that are not valid
// UTF-8, so any byte string can be matched and compared exactly.
constexpr uint32_t kInvalidBase = 0x110000;

// Decodes the character at s[i] and advances i past it.
uint32_t DecodeRune(std::string_view s, size_t& i) {
  char32_t cp = 0;
  if (size_t len = DecodeUtf8(s, i, cp)) {
    i += len;
    return cp;
  }
  return kInvalidBase + static_cast<unsigned char>(s[i++]);
}

enum OpCode : uint8_t {
  kRune,     // one character equal to a
  kAny,      // one character other than "/"
  kClass,    // one character other than "/" in classes[a]
  kStar,     // any run of characters other than "/"
  kStarAll,  // any run of characters
  kSplit,    // continue at each of targets[a .. a+b)
  kJmp,      // continue at a
  kMatch,    // the whole text matched
};

struct Inst {
  OpCode Op;
  uint32_t A = 0;
  uint32_t B = 0;
};

struct CharClass {
  bool Negate = false;
  std::vector<std::pair<uint32_t, uint32_t>> Ranges;

  bool Has(uint32_t r) const {
    if (r == '/') return false;
    bool in = false;
    for (const auto& [lo, hi] : Ranges) {
      if (r >= lo && r <= hi) {
        in = true;
        break;
      }
    }
    return in != Negate;
  }
};

// Deepest nesting of braces a pattern may have; deeper ones are malformed
// (it bounds the parser's recursion).
constexpr int kMaxBraceDepth = 32;

struct Program {
  bool Valid = false;
  bool Literal = false;  // the whole pattern is plain text (compare only)
  std::string Text;      // the plain text of a literal pattern
  std::string Prefix;    // text every match starts with
  std::string Suffix;    // text every match ends with
  std::vector<Inst> Prog;
  std::vector<uint32_t> Targets;
  std::vector<CharClass> Classes;
};

class Compiler {
 public:
  explicit Compiler(std::string_view p) : p_(p) {}

  Program Compile() {
    Program out;
    prog_ = &out;
    if (!ParseSeq(0)) return Program{};
    if (i_ != p_.size()) return Program{};
    Emit(kMatch);
    out.Valid = true;
    out.Prefix = prefix_;
    out.Suffix = suffix_;
    if (all_literal_) {
      out.Literal = true;
      out.Text = std::string(p_);
      out.Prog.clear();
    }
    return out;
  }

 private:
  uint32_t Pc() const { return static_cast<uint32_t>(prog_->Prog.size()); }
  uint32_t Emit(OpCode op, uint32_t a = 0, uint32_t b = 0) {
    prog_->Prog.push_back(Inst{op, a, b});
    return Pc() - 1;
  }

  // Bookkeeping of the plain prefix and suffix at the top level.
  void Literal(int depth, std::string_view bytes) {
    if (depth != 0) return;
    if (prefix_open_) prefix_.append(bytes);
    suffix_.append(bytes);
  }
  void NonLiteral(int depth) {
    if (depth != 0) return;
    prefix_open_ = false;
    all_literal_ = false;
    suffix_.clear();
  }

  bool At(std::string_view s) const { return p_.substr(i_, s.size()) == s; }

  // Parses up to the end of the pattern, or (inside braces) up to the ","
  // or "}" that ends the alternative. Returns false for a malformed pattern.
  bool ParseSeq(int depth) {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (depth > 0 && (c == ',' || c == '}')) return true;
      switch (c) {
        case '*': ParseStar(depth); break;
        case '?':
          ++i_;
          NonLiteral(depth);
          Emit(kAny);
          break;
        case '[':
          if (!ParseClass(depth)) return false;
          break;
        case '{':
          if (!ParseBraces(depth)) return false;
          break;
        case '/':
          if (depth == 0 && i_ + 3 == p_.size() && At("/**")) {
            // A final "/**": the folder itself, or anything below it.
            NonLiteral(depth);
            uint32_t split = Emit(kSplit);
            uint32_t body = Pc();
            Emit(kRune, '/');
            Emit(kStarAll);
            SetSplit(split, {body, Pc()});
            i_ += 3;
            break;
          }
          [[fallthrough]];
        default: {
          size_t start = i_;
          uint32_t r = DecodeRune(p_, i_);
          Literal(depth, p_.substr(start, i_ - start));
          Emit(kRune, r);
        }
      }
    }
    return true;
  }

  void ParseStar(int depth) {
    bool seg_start = i_ == 0 || p_[i_ - 1] == '/';
    bool whole = depth == 0 && seg_start && At("**") && (i_ + 2 == p_.size() || p_[i_ + 2] == '/');
    NonLiteral(depth);
    if (!whole) {
      while (i_ < p_.size() && p_[i_] == '*') ++i_;
      Emit(kStar);
      return;
    }
    if (i_ + 2 == p_.size()) {
      // "**" as the last segment after "**/" or as the whole pattern.
      i_ += 2;
      Emit(kStarAll);
      return;
    }
    // "**/": zero or more whole segments, each followed by "/".
    i_ += 3;
    uint32_t loop = Emit(kSplit);
    uint32_t body = Pc();
    Emit(kStar);
    Emit(kRune, '/');
    Emit(kJmp, loop);
    SetSplit(loop, {body, Pc()});
  }

  bool ParseClass(int depth) {
    NonLiteral(depth);
    size_t i = i_ + 1;
    CharClass cls;
    if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) {
      cls.Negate = true;
      ++i;
    }
    bool first = true;
    while (true) {
      if (i >= p_.size()) return false;  // unclosed
      if (p_[i] == ']') {
        if (first) return false;  // empty class
        ++i;
        break;
      }
      first = false;
      uint32_t lo = DecodeRune(p_, i);
      uint32_t hi = lo;
      if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
        ++i;
        hi = DecodeRune(p_, i);
      }
      cls.Ranges.emplace_back(lo, hi);
    }
    i_ = i;
    prog_->Classes.push_back(std::move(cls));
    Emit(kClass, static_cast<uint32_t>(prog_->Classes.size() - 1));
    return true;
  }

  bool ParseBraces(int depth) {
    if (depth + 1 > kMaxBraceDepth) return false;
    NonLiteral(depth);
    ++i_;  // "{"
    uint32_t split = Emit(kSplit);
    std::vector<uint32_t> starts;
    std::vector<uint32_t> jumps;
    while (true) {
      starts.push_back(Pc());
      if (!ParseSeq(depth + 1)) return false;
      jumps.push_back(Emit(kJmp));
      if (i_ >= p_.size()) return false;  // unclosed
      if (p_[i_++] == '}') break;         // else ","
    }
    for (uint32_t j : jumps) prog_->Prog[j].A = Pc();
    SetSplit(split, starts);
    return true;
  }

  void SetSplit(uint32_t pc, const std::vector<uint32_t>& to) {
    prog_->Prog[pc].A = static_cast<uint32_t>(prog_->Targets.size());
    prog_->Prog[pc].B = static_cast<uint32_t>(to.size());
    prog_->Targets.insert(prog_->Targets.end(), to.begin(), to.end());
  }

  std::string_view p_;
  size_t i_ = 0;
  Program* prog_ = nullptr;
  std::string prefix_;
  std::string suffix_;
  bool prefix_open_ = true;
  bool all_literal_ = true;
};

// Per-thread scratch space of the simulation, so matching allocates nothing
// once it has warmed up.
struct Scratch {
  std::vector<uint32_t> Cur, Next, Stack, Mark;
  uint32_t Gen = 0;

  void NewGen(size_t n) {
    if (Mark.size() < n) Mark.resize(n, 0);
    if (++Gen == 0) {
      std::fill(Mark.begin(), Mark.end(), 0);
      Gen = 1;
    }
  }
};

// Adds pc and every state reachable from it without reading a character.
void AddState(const Program& pg, Scratch& s, std::vector<uint32_t>& list, uint32_t pc) {
  s.Stack.clear();
  s.Stack.push_back(pc);
  while (!s.Stack.empty()) {
    uint32_t q = s.Stack.back();
    s.Stack.pop_back();
    if (s.Mark[q] == s.Gen) continue;
    s.Mark[q] = s.Gen;
    const Inst& in = pg.Prog[q];
    switch (in.Op) {
      case kJmp: s.Stack.push_back(in.A); break;
      case kSplit:
        for (uint32_t k = in.B; k > 0; --k) s.Stack.push_back(pg.Targets[in.A + k - 1]);
        break;
      case kStar:
      case kStarAll:
        list.push_back(q);
        s.Stack.push_back(q + 1);
        break;
      default: list.push_back(q); break;
    }
  }
}

bool RunProgram(const Program& pg, std::string_view text) {
  if (text.substr(0, pg.Prefix.size()) != pg.Prefix) return false;
  if (text.size() < pg.Suffix.size() || text.substr(text.size() - pg.Suffix.size()) != pg.Suffix) return false;
  if (pg.Literal) return text == pg.Text;

  thread_local Scratch s;
  s.Cur.clear();
  s.NewGen(pg.Prog.size());
  AddState(pg, s, s.Cur, 0);
  size_t i = 0;
  while (i < text.size()) {
    if (s.Cur.empty()) return false;
    uint32_t r = DecodeRune(text, i);
    s.Next.clear();
    s.NewGen(pg.Prog.size());
    for (uint32_t pc : s.Cur) {
      const Inst& in = pg.Prog[pc];
      switch (in.Op) {
        case kRune:
          if (r == in.A) AddState(pg, s, s.Next, pc + 1);
          break;
        case kAny:
          if (r != '/') AddState(pg, s, s.Next, pc + 1);
          break;
        case kClass:
          if (pg.Classes[in.A].Has(r)) AddState(pg, s, s.Next, pc + 1);
          break;
        case kStar:
          if (r != '/') AddState(pg, s, s.Next, pc);
          break;
        case kStarAll: AddState(pg, s, s.Next, pc); break;
        default: break;
      }
    }
    std::swap(s.Cur, s.Next);
  }
  for (uint32_t pc : s.Cur) {
    if (pg.Prog[pc].Op == kMatch) return true;
  }
  return false;
}

}  // namespace

struct Matcher::Compiled {
  std::vector<std::string> Patterns;
  std::vector<Program> Programs;  // one per pattern, same order
};

const std::vector<std::string>& Matcher::patterns() const {
  static const std::vector<std::string> kNone;
  return compiled_ ? compiled_->Patterns : kNone;
}

bool Matcher::Match(std::string_view rel_path) const {
  if (!compiled_ || compiled_->Programs.empty()) return false;
  std::string converted;
  if (rel_path.find('\\') != std::string_view::npos) {
    converted.assign(rel_path);
    std::replace(converted.begin(), converted.end(), '\\', '/');
    rel_path = converted;
  }
  size_t slash = rel_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? std::string_view() : rel_path.substr(slash + 1);
  for (const Program& pg : compiled_->Programs) {
    if (!pg.Valid) continue;
    if (RunProgram(pg, rel_path)) return true;
    if (slash != std::string_view::npos && RunProgram(pg, base)) return true;
  }
  return false;
}

Matcher New(const std::vector<std::string>& patterns) {
  auto c = std::make_shared<Matcher::Compiled>();
  for (const std::string& raw : patterns) {
    std::string p = TrimSpace(raw);
    if (p.empty()) continue;
    std::replace(p.begin(), p.end(), '\\', '/');
    c->Programs.push_back(Compiler(p).Compile());
    c->Patterns.push_back(std::move(p));
  }
  Matcher m;
  m.compiled_ = std::move(c);
  return m;
}

}  // namespace qs::filter
