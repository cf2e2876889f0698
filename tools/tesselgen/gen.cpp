// tesselgen: turns .tessel page templates into C++ component functions.
//
// A template file holds include lines and component definitions:
//
//   {{include "ui/views.hpp"}}
//   {{component Notice(const LoginView& v)}}
//   <p class="notice" role="status">{{text v.Message}}</p>
//   {{end}}
//
// Each component becomes `tessel::ComponentFunc Name(params)`, a closure over copies of its
// parameters. Inside a component, everything outside {{ }} is written verbatim, and these
// directives do the rest:
//
//   {{text E}}     element text                                  tessel::WriteText
//   {{rcdata E}}   content of a title or textarea element          tessel::WriteRCDATA
//   {{attr E}}     inside a double-quoted attribute value          tessel::WriteAttr
//   {{url E}}      inside a double-quoted URL attribute (href...)  tessel::WriteURL
//   {{call E}}     renders the component E (for example Navigation(v.Nav))
//   {{if E}} ... {{else if E}} ... {{else}} ... {{end}}
//   {{for x : E}} ... {{end}}
//   {{! comment }}
//
// A control directive (if, else, end, for, component, include, comment) standing alone on
// its line takes the whole line with it, so templates can be indented freely.
//
// Only the four value writers emit dynamic text, and a template has no way to emit it
// unescaped:
// - expressions are read-only C++ over the parameters: names, member access, calls,
//   indexing, literals, comparisons, !, &&, ||, + and ?:. Assignment, statements, braces,
//   scope resolution, casts, most keywords and names beginning with "tessel", "Write",
//   "Trusted" or "_" are refused, so an expression cannot reach the writer;
// - every value passes through tessel::Untrusted, which refuses the trusted wrappers at
//   compile time;
// - the HTML context is tracked through the verbatim text, and a writer in the wrong place
//   is refused (text inside a tag, attr in an href, url outside a URL attribute, anything
//   in a comment, script or style). Inline event handlers, style attributes and inline
//   script content are refused too: pages carry no inline code.
//
// Problems are reported as "file:line: message" and nothing is written.
#include "gen.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/text.hpp"

namespace tesselgen {
namespace {

// Thrown anywhere during generation and carries an already formatted "file:line: message".
// Generate catches it, so one failure stops all output.
struct Failure {
  std::string message;
};

using vost::text::lower;

// HTML white space (no vertical tab, unlike text::is_space).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Characters are widened through unsigned char so bytes above 127 stay in the range std::isalpha
// and std::isalnum accept.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// ---------------------------------------------------------------------------------------
// Expressions

const std::set<std::string, std::less<>> kRefusedWords = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "co_await",
    "co_return", "co_yield", "compl", "concept", "const", "const_cast", "consteval",
    "constexpr", "constinit", "continue", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "else", "enum", "explicit", "export", "extern", "float", "for", "friend",
    "goto", "if", "import", "inline", "int", "long", "module", "mutable", "namespace", "new",
    "noexcept", "not", "not_eq", "operator", "or", "or_eq", "private", "protected", "public",
    "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this",
    "thread_local", "throw", "try", "typedef", "typeid", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};

// Shared by expression identifiers, loop variables, component names and parameter names. The
// prefix tests are case-sensitive, so "write" passes and "Write" does not. Keywords must match
// whole, so "if_open" passes while "if" fails.
std::optional<std::string> check_name(std::string_view name) {
  if (name.starts_with("tessel") || name.starts_with("Write") || name.starts_with("Trusted") ||
      name.starts_with("_")) {
    return "name \"" + std::string(name) + "\" is reserved";
  }
  if (kRefusedWords.contains(name)) return "\"" + std::string(name) + "\" is not allowed in a template expression";
  return std::nullopt;
}

// Refuses anything but a read-only expression; returns the problem.
std::optional<std::string> check_expression(std::string_view e) {
  // Scans tokens from left to right. Identifiers go through check_name, numbers and literals are
  // skipped whole, and every other character must begin an allowed operator. For example
  // "v.Items[0] != x" passes, while "a = b" stops at '=' because neither table holds a lone '='.
  std::size_t i = 0;
  bool any = false;
  while (i < e.size()) {
    const char c = e[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    any = true;
    if (ident_start(c)) {
      std::size_t j = i;
      while (j < e.size() && ident_char(e[j])) ++j;
      if (auto p = check_name(e.substr(i, j - i))) return p;
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < e.size() && (std::isalnum(static_cast<unsigned char>(e[i])) || e[i] == '.' || e[i] == '\'')) ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < e.size() && e[j] != c) {
        if (e[j] == '\n') return std::string("unterminated literal");
        // A backslash skips the next character, so an escaped quote does not end the literal. A
        // raw newline inside a literal is refused.
        j += e[j] == '\\' ? 2 : 1;
      }
      // After a trailing backslash, j can pass the end by one, hence >= rather than ==.
      if (j >= e.size()) return std::string("unterminated literal");
      i = j + 1;
      continue;
    }
    const std::string_view rest = e.substr(i);
    // Refused operators are tested first because several begin like an allowed one, such as "+="
    // with "+" and "::" with ":".
    static const std::string_view refused[] = {"::", "++", "--", "+=", "-=", "*=", "/=", "%=",
                                               "&=", "|=", "^=", "<<=", ">>="};
    for (auto r : refused) {
      if (rest.starts_with(r)) return "operator \"" + std::string(r) + "\" is not allowed";
    }
    static const std::string_view allowed[] = {"->", "==", "!=", "<=", ">=", "&&", "||", ".", "(",
                                               ")",  "[",  "]",  ",",  "<",  ">",  "!",  "+", "-",
                                               "*",  "?",  ":"};
    // The first match wins, so two-character operators come before their prefixes. Otherwise "!="
    // would be read as "!" followed by a refused "=".
    bool matched = false;
    for (auto a : allowed) {
      if (rest.starts_with(a)) {
        i += a.size();
        matched = true;
        break;
      }
    }
    if (!matched) return "character '" + std::string(1, c) + "' is not allowed in a template expression";
  }
  // A directive with nothing after its word, such as {{text}}, ends up here.
  if (!any) return std::string("empty expression");
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// HTML context

enum class St {
  // Lt follows '<'. Bang and BangDash lead from "<!" towards a comment, and Decl covers other "<!"
  // declarations. DQ, SQ and Unquoted are the three forms of attribute value. EndTag runs to the
  // next '>'.
  Text, Lt, Bang, BangDash, TagName, InTag, AttrName, AfterAttrName, BeforeValue, DQ, SQ,
  Unquoted, Comment, Decl, EndTag
};

// Attributes whose value the browser loads or navigates to.
const std::set<std::string, std::less<>> kURLAttributes = {
    "action", "background", "cite", "codebase", "data", "formaction", "href", "longdesc",
    "manifest", "ping", "poster", "src", "usemap", "xlink:href"};
// An attribute whose value is parsed as a whole HTML document: escaping is undone before
// parsing, and even a relative "URL" may be markup, so no writer may fill it.
constexpr std::string_view kDocumentAttribute = "srcdoc";

// Tracks where the generated output stands in HTML as verbatim text is fed in. Frames copy it and
// else restores it, so all fields together describe one point of the page.
struct Html {
  St st = St::Text;
  std::string tag;   // start tag being read
  std::string attr;  // attribute being read, or whose value is being read
  std::string raw;   // title, textarea, script or style whose content we are in
  // Content of the raw element so far. It is used to find the close tag and to check script and
  // style bodies.
  std::string raw_buf;
  // Keeps at most the last three characters, which is enough to recognise "-->".
  std::string tail;  // last characters of a comment

  // Two points of a template are the same place when the same writers may follow them.
  bool same_place(const Html& o) const {
    // Right after a tag name is as good as between attributes.
    auto norm = [](St s) { return s == St::TagName ? St::InTag : s; };
    // The state and the raw element must match. The tag name and the comment tail do not matter.
    if (norm(st) != norm(o.st) || raw != o.raw) return false;
    // At or inside an attribute value the attribute name matters too, because allows chooses
    // between url and attr by it.
    if (st == St::DQ || st == St::SQ || st == St::Unquoted || st == St::BeforeValue) return attr == o.attr;
    return true;
  }

  std::optional<std::string> end_attr_name() {
    // The name is lowered in place, so later checks see "HREF" as "href". Every name beginning
    // with "on", such as onclick, is refused.
    attr = lower(attr);
    if (attr.starts_with("on")) return "inline event handler attribute \"" + attr + "\" is not allowed";
    if (attr == "style") return std::string("style attributes are not allowed");
    return std::nullopt;
  }
  void end_start_tag() {
    st = St::Text;
    // tag was lowered while it was read, so "<SCRIPT>" enters raw mode just as "<script>" does.
    if (tag == "title" || tag == "textarea" || tag == "script" || tag == "style") {
      raw = tag;
      raw_buf.clear();
    }
  }

  std::optional<std::string> feed(char c) {
    // In raw content only the close tag counts. The end of the buffer is compared
    // case-insensitively with "</" plus the element name, so in "<title>a<b</title" the "<b" stays
    // plain text.
    if (st == St::Text && !raw.empty()) {
      raw_buf += c;
      const std::string close = "</" + raw;
      if (raw_buf.size() >= close.size() &&
          lower(std::string_view(raw_buf).substr(raw_buf.size() - close.size())) == close) {
        // Script and style bodies must be empty or white space only. Title and textarea may hold
        // anything.
        if (raw == "script" || raw == "style") {
          std::string_view body(raw_buf);
          body.remove_suffix(close.size());
          if (std::any_of(body.begin(), body.end(), [](char b) { return !is_space(b); })) {
            return "inline " + raw + " content is not allowed";
          }
        }
        raw.clear();
        // The rest of the close tag is consumed in EndTag up to its '>'.
        st = St::EndTag;
      }
      return std::nullopt;
    }
    switch (st) {
      case St::Text:
        if (c == '<') st = St::Lt;
        break;
      case St::Lt:
        if (c == '!') {
          st = St::Bang;
        } else if (c == '/') {
          st = St::EndTag;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
          st = St::TagName;
          tag = lower(std::string(1, c));
        } else {
          // Anything but '!', '/' or a letter after '<' means the '<' was text, as in "a < b".
          st = St::Text;
        }
        break;
      case St::Bang:
        // "<!>" closes at once. Anything other than '-' starts a declaration, such as a doctype.
        st = c == '-' ? St::BangDash : c == '>' ? St::Text : St::Decl;
        break;
      case St::BangDash:
        if (c == '-') {
          st = St::Comment;
          tail.clear();
        } else {
          // A single dash not followed by another makes a declaration, so "<!-x>" is not a
          // comment.
          st = c == '>' ? St::Text : St::Decl;
        }
        break;
      case St::Comment:
        tail += c;
        if (tail.size() > 3) tail.erase(0, tail.size() - 3);
        if (tail == "-->") st = St::Text;
        break;
      case St::Decl:
      // End tags and declarations are not inspected, only their closing '>'.
      case St::EndTag:
        if (c == '>') st = St::Text;
        break;
      case St::TagName:
        if (c == '>') {
          end_start_tag();
        } else if (is_space(c) || c == '/') {
          st = St::InTag;
        } else {
          tag += lower(c);
        }
        break;
      case St::InTag:
        if (c == '>') {
          end_start_tag();
        } else if (!is_space(c) && c != '/') {
          st = St::AttrName;
          attr = std::string(1, c);
        }
        break;
      case St::AttrName:
        // The name ends at '=', '>', '/' or white space and is checked at that moment, before any
        // value is read.
        if (c == '=' || c == '>' || c == '/' || is_space(c)) {
          if (auto p = end_attr_name()) return p;
          if (c == '=') {
            st = St::BeforeValue;
          } else if (c == '>') {
            end_start_tag();
          } else {
            // A '/' after a name, as in "<input disabled/>", returns to the space between
            // attributes.
            st = c == '/' ? St::InTag : St::AfterAttrName;
          }
        } else {
          attr += c;
        }
        break;
      case St::AfterAttrName:
        if (c == '=') {
          st = St::BeforeValue;
        } else if (c == '>') {
          end_start_tag();
        } else if (!is_space(c)) {
          st = St::AttrName;
          attr = std::string(1, c);
        }
        break;
      case St::BeforeValue:
        if (c == '"') {
          st = St::DQ;
        } else if (c == '\'') {
          st = St::SQ;
        } else if (c == '>') {
          end_start_tag();
        } else if (!is_space(c)) {
          // An unquoted value is tracked only so its end can be found. allows admits writers only
          // in DQ.
          st = St::Unquoted;
        }
        break;
      case St::DQ:
        // DQ and SQ are separate states so that the other quote character inside a value does not
        // end it.
        if (c == '"') st = St::InTag;
        break;
      case St::SQ:
        if (c == '\'') st = St::InTag;
        break;
      case St::Unquoted:
        if (is_space(c)) {
          st = St::InTag;
        } else if (c == '>') {
          end_start_tag();
        }
        break;
    }
    return std::nullopt;
  }

  // Where a writer directive may stand.
  std::optional<std::string> allows(std::string_view writer) const {
    // text means element content outside every raw element. rcdata means content of a title or
    // textarea.
    const bool text = st == St::Text && raw.empty();
    const bool rcdata = st == St::Text && (raw == "title" || raw == "textarea");
    const bool dq = st == St::DQ;
    // call follows the same rule as text because a rendered component writes element content.
    if (writer == "text" || writer == "call") {
      if (text) return std::nullopt;
      return "{{" + std::string(writer) + "}} must stand in element content";
    }
    if (writer == "rcdata") {
      if (rcdata) return std::nullopt;
      return std::string("{{rcdata}} must stand inside a title or textarea element");
    }
    // srcdoc is refused for both attr and url before either writer is considered.
    if (dq && attr == kDocumentAttribute) return "attribute \"" + attr + "\" may not hold a dynamic value";
    if (writer == "attr") {
      // For example, href="{{attr x}}" is refused with advice to use url, and title="{{url x}}"
      // falls through to the last refusal.
      if (dq && !kURLAttributes.contains(attr)) return std::nullopt;
      if (dq) return "URL attribute \"" + attr + "\" needs {{url}}";
      return std::string("{{attr}} must stand inside a double-quoted attribute value");
    }
    // url
    if (dq && kURLAttributes.contains(attr)) return std::nullopt;
    return std::string("{{url}} must stand inside a double-quoted URL attribute value");
  }
};

// ---------------------------------------------------------------------------------------
// Lexing

struct Piece {
  bool directive = false;
  std::string text;  // verbatim text, or the directive's inside (trimmed)
  // The line where this text run or directive starts. Generator counts further lines from there.
  int line = 0;
};

std::string trim(std::string_view s) { return std::string(vost::text::trim_space(s)); }

// Length of the identifier at the start of s, or 0.
std::size_t identifier_length(std::string_view s) {
  if (s.empty() || !ident_start(s[0])) return 0;
  std::size_t n = 1;
  while (n < s.size() && ident_char(s[n])) ++n;
  return n;
}

// "const Type& name" or "Type name": the parameter's name, or nothing when malformed.
std::optional<std::string> parameter_name(std::string_view p) {
  // Reads the name from the end: the trailing identifier is the name, and the rest is the type
  // once one '&' and one leading "const " are removed. For "const LoginView& v" the name is "v"
  // and the type "LoginView". "int* p" is refused because '*' may not appear in a type, while
  // "std::vector<Item> items" passes.
  std::string text = trim(p);
  std::size_t end = text.size();
  std::size_t start = end;
  while (start > 0 && ident_char(text[start - 1])) --start;
  // The trailing run must itself be an identifier, so in "T 1x" the run "1x" is refused.
  if (start == end || identifier_length(std::string_view(text).substr(start)) != end - start) return std::nullopt;
  std::string type = trim(std::string_view(text).substr(0, start));
  if (type.ends_with("&")) type = trim(std::string_view(type).substr(0, type.size() - 1));
  if (type.starts_with("const ")) type = trim(std::string_view(type).substr(6));
  if (type.empty() || !ident_start(type[0])) return std::nullopt;
  for (char c : type) {
    if (!ident_char(c) && c != ':' && c != '<' && c != '>' && c != ' ') return std::nullopt;
  }
  return text.substr(start);
}

std::string word_of(std::string_view directive) {
  // A comment's word is "!" even when text follows directly, as in {{!note}}. Any other word runs
  // to the first white space.
  if (directive.starts_with("!")) return "!";
  std::size_t j = 0;
  while (j < directive.size() && !is_space(directive[j])) ++j;
  return std::string(directive.substr(0, j));
}

bool takes_line(std::string_view word) {
  // The value writers and call are absent from this list, so they always keep their line.
  return word == "if" || word == "else" || word == "end" || word == "for" || word == "component" ||
         word == "include" || word == "!";
}

// Splits a source into verbatim runs and directives, each tagged with its starting line. A
// directive whose word is in takes_line and that stands alone on its line, apart from spaces and
// tabs, also removes its indentation and its line end. line_fresh records that such a removal left
// the next run at the start of a line, because that run then has no newline of its own to prove
// it.
std::vector<Piece> lex(const Source& src) {
  std::vector<Piece> out;
  const std::string& t = src.text;
  std::size_t i = 0;
  int line = 1;             // line of t[i]
  bool line_fresh = true;   // the current verbatim run starts at the beginning of a line
  std::string verbatim;
  int verbatim_line = 1;
  // Counts the newlines in the skipped span, so line always names the line of t[i].
  auto advance_to = [&](std::size_t to) {
    line += static_cast<int>(std::count(t.begin() + static_cast<std::ptrdiff_t>(i),
                                        t.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    i = to;
  };
  auto failure = [&](const std::string& m) { return Failure{src.name + ":" + std::to_string(line) + ": " + m}; };
  while (i < t.size()) {
    const std::size_t open = std::min(t.find("{{", i), t.size());
    if (verbatim.empty()) verbatim_line = line;
    verbatim.append(t, i, open - i);
    advance_to(open);
    if (open == t.size()) break;

    // Find the closing braces, stepping over literals inside expressions.
    std::size_t j = open + 2;
    // Comments are scanned without literal handling, may span lines, and their inside is never
    // parsed.
    const bool comment = j < t.size() && t[j] == '!';
    std::size_t close = std::string::npos;
    // The condition j + 1 < size keeps the two-character lookahead for "}}" in range.
    while (j + 1 < t.size()) {
      if (!comment && (t[j] == '"' || t[j] == '\'')) {
        const char q = t[j++];
        while (j < t.size() && t[j] != q && t[j] != '\n') j += t[j] == '\\' ? 2 : 1;
        if (j >= t.size() || t[j] == '\n') throw failure("unterminated literal");
        ++j;
        continue;
      }
      if (t[j] == '}' && t[j + 1] == '}') {
        close = j;
        break;
      }
      // Other directives must close on the line where they open, so a newline before "}}" leaves
      // them unclosed.
      if (!comment && t[j] == '\n') break;  // only comments span lines
      ++j;
    }
    if (close == std::string::npos) throw failure("unclosed {{");
    const std::string inside = trim(std::string_view(t).substr(open + 2, close - open - 2));
    // line still names the line of "{{" here, because advance_to has not yet moved past the
    // directive.
    const int directive_line = line;
    std::size_t after = close + 2;

    bool took_line = false;
    if (takes_line(word_of(inside))) {
      const std::size_t nl = verbatim.find_last_of('\n');
      const std::size_t line_start = nl == std::string::npos ? 0 : nl + 1;
      const bool blank_before =
          (nl != std::string::npos || line_fresh) &&
          std::all_of(verbatim.begin() + static_cast<std::ptrdiff_t>(line_start), verbatim.end(),
                      [](char c) { return c == ' ' || c == '\t'; });
      std::size_t k = after;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r')) ++k;
      // The line is taken only when nothing but spaces, tabs or '\r' follows up to the newline or
      // the end of the file. The indentation is then erased from the pending text and the newline
      // is skipped, so "  {{end}}\n" leaves nothing behind.
      if (blank_before && (k == t.size() || t[k] == '\n')) {
        verbatim.erase(line_start);
        after = k < t.size() ? k + 1 : k;
        took_line = true;
      }
    }
    // Pending text is flushed before the directive so that pieces stay in source order.
    if (!verbatim.empty()) out.push_back({false, std::move(verbatim), verbatim_line});
    verbatim.clear();
    out.push_back({true, inside, directive_line});
    // Counts the newline the directive took, and any inside a comment, so line stays right for the
    // next run.
    advance_to(after);
    line_fresh = took_line;
  }
  if (!verbatim.empty()) out.push_back({false, std::move(verbatim), verbatim_line});
  return out;
}

// ---------------------------------------------------------------------------------------
// Code generation

std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += i + 1 < s.size() ? "\\n\"\n        \"" : "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F || c == '?') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// place is the HTML context at the point where the block opened. else and end require the current
// context to be the same place, and else resets to it.
struct Frame {
  std::string kind;  // "if" or "for"
  Html place;
  // Set by a plain else. It makes any further else, with or without a condition, fail.
  bool saw_else = false;
  int line = 0;
};

// Generate feeds files to it in order, and its state carries across them. Component names must
// therefore be unique over all sources, and includes are gathered from all of them. finish runs
// once, after the last file.
class Generator {
 public:
  explicit Generator(const Options& o) : options_(o) {}

  void file(const Source& src) {
    src_ = &src;
    for (const Piece& p : lex(src)) {
      // line_ restarts at each piece's line. verbatim then advances it at each newline so that
      // HTML errors point at the right line.
      line_ = p.line;
      if (!p.directive) {
        verbatim(p.text);
      } else {
        directive(p.text);
      }
    }
    // A component still open at the end of a file fails there, so no component spans two files.
    if (in_component_) fail("component \"" + component_ + "\" is not closed with {{end}}");
  }

  Output finish() {
    std::ostringstream h, c;
    // The header declares every component and includes tessel/component.hpp plus each template
    // include. The source includes the configured header, when one is set, and tessel/write.hpp.
    h << "// Generated by tesselgen from .tessel templates; edit the templates instead.\n"
      << "#pragma once\n#include \"tessel/component.hpp\"\n";
    for (const auto& inc : includes_) h << "#include \"" << inc << "\"\n";
    h << "\nnamespace " << options_.ns << " {\n\n" << declarations_.str() << "\n}  // namespace "
      << options_.ns << "\n";
    c << "// Generated by tesselgen from .tessel templates; edit the templates instead.\n";
    if (!options_.header_include.empty()) c << "#include \"" << options_.header_include << "\"\n";
    c << "#include \"tessel/write.hpp\"\n\nnamespace " << options_.ns << " {\n"
      << definitions_.str() << "\n}  // namespace " << options_.ns << "\n";
    return {h.str(), c.str()};
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw Failure{src_->name + ":" + std::to_string(line_) + ": " + message};
  }

  void emit(const std::string& statement) {
    // Indents four spaces inside the lambda plus two for each open block.
    body_ << std::string(4 + 2 * stack_.size(), ' ') << statement << "\n";
  }
  // With #line, compiler errors in an emitted expression point at the template file and line.
  void emit_line_marker() { body_ << "#line " << line_ << " \"" << src_->name << "\"\n"; }

  void verbatim(const std::string& text) {
    if (!in_component_) {
      // Only white space may stand between components.
      if (!trim(text).empty()) fail("text outside a component");
      return;
    }
    for (char ch : text) {
      // Every character goes through the HTML tracker before the run is emitted, so a refused
      // attribute or inline script stops generation at its own line.
      if (auto p = html_.feed(ch)) fail(*p);
      if (ch == '\n') ++line_;
    }
    // Each run becomes one WriteString call, and the generated function returns the first failing
    // status.
    emit("if (auto tessel_s_ = ::vost::tessel::WriteString(tessel_w_, " + cpp_literal(text) +
         "); !tessel_s_) return tessel_s_;");
  }

  std::string expression(std::string_view e) {
    const std::string expr = trim(e);
    if (auto p = check_expression(expr)) fail(*p);
    return expr;
  }

  void directive(const std::string& d) {
    const std::string word = word_of(d);
    const std::string rest = trim(std::string_view(d).substr(word == "!" ? d.size() : word.size()));
    if (word == "!") return;
    if (word == "include") return include(rest);
    if (word == "component") return component(rest);
    if (!in_component_) fail("{{" + word + "}} outside a component");
    if (word == "text" || word == "rcdata" || word == "attr" || word == "url") {
      // The writer is first checked against the current HTML context, then the expression is
      // checked, and the value always reaches the writer wrapped in Untrusted.
      if (auto p = html_.allows(word)) fail(*p);
      const std::string writer = word == "text" ? "WriteText" : word == "rcdata" ? "WriteRCDATA" : word == "attr" ? "WriteAttr" : "WriteURL";
      const std::string expr = expression(rest);
      emit_line_marker();
      emit("if (auto tessel_s_ = ::vost::tessel::" + writer +
           "(tessel_w_, ::vost::tessel::Untrusted(" + expr + ")); !tessel_s_) return tessel_s_;");
      return;
    }
    if (word == "call") {
      if (auto p = html_.allows("call")) fail(*p);
      const std::string expr = expression(rest);
      emit_line_marker();
      // The expression, for example Navigation(v.Nav), yields a component that Render runs with
      // the same context and writer.
      emit("if (auto tessel_s_ = ::vost::tessel::Render(tessel_ctx_, tessel_w_, " + expr +
           "); !tessel_s_) return tessel_s_;");
      return;
    }
    if (word == "if") {
      const std::string expr = expression(rest);
      check_control_place();
      emit_line_marker();
      emit("if (" + expr + ") {");
      // The frame copies html_ so that else and end can compare against the context at the
      // opening.
      stack_.push_back({"if", html_, false, line_});
      return;
    }
    if (word == "else") {
      if (stack_.empty() || stack_.back().kind != "if") fail("{{else}} without {{if}}");
      Frame& f = stack_.back();
      if (f.saw_else) fail("{{else}} after {{else}}");
      // Each branch must end where the if began, and the next branch restarts from that place.
      // Text after the block therefore sees one context whichever branch ran.
      if (!html_.same_place(f.place)) fail("a branch must end in the same HTML context it began in");
      html_ = f.place;
      const std::string r = trim(rest);
      // Indented one level less than the current body, so the closing brace lines up with the if.
      const std::string close(4 + 2 * (stack_.size() - 1), ' ');
      if (r.empty()) {
        f.saw_else = true;
        body_ << close << "} else {\n";
      } else {
        if (word_of(r) != "if") fail("{{else}} takes nothing, or if and a condition");
        // Dropping two characters removes "if". Because r is trimmed and word_of matched exactly
        // "if", what follows is white space or nothing, and nothing fails as an empty expression.
        const std::string expr = expression(std::string_view(r).substr(2));
        emit_line_marker();
        body_ << close << "} else if (" << expr << ") {\n";
      }
      return;
    }
    if (word == "for") {
      const std::size_t n = identifier_length(rest);
      const std::string after = trim(std::string_view(rest).substr(n));
      // For "item : v.Items" the name is "item" and the expression "v.Items". A "::" right after
      // the name is refused so that a qualified name cannot pose as the separator.
      if (n == 0 || !after.starts_with(":") || after.starts_with("::")) fail("{{for}} takes \"name : expression\"");
      const std::string name = rest.substr(0, n);
      if (auto p = check_name(name)) fail(*p);
      const std::string expr = expression(std::string_view(after).substr(1));
      check_control_place();
      emit_line_marker();
      // Loop variables bind by const reference.
      emit("for (const auto& " + name + " : " + expr + ") {");
      stack_.push_back({"for", html_, false, line_});
      return;
    }
    if (word == "end") {
      if (!rest.empty()) fail("{{end}} takes nothing");
      // An {{end}} with no open block closes the component itself.
      if (stack_.empty()) return end_component();
      const Frame f = stack_.back();
      // A for body must also leave the context unchanged, since it may run zero times or many.
      if (!html_.same_place(f.place)) {
        fail("{{" + f.kind + "}} at line " + std::to_string(f.line) +
             " must end in the same HTML context it began in");
      }
      stack_.pop_back();
      emit("}");
      return;
    }
    fail("unknown directive \"" + word + "\"");
  }

  void check_control_place() {
    // Blocks may not open inside a comment or inside raw element content.
    if (html_.st == St::Comment || (!html_.raw.empty() && html_.st == St::Text)) {
      fail("control directives may not stand in a comment, script, style, title or textarea");
    }
  }

  void include(const std::string& rest) {
    if (in_component_) fail("{{include}} inside a component");
    // The path must be quoted, non-empty and made only of identifier characters, '.', '/' and '-'.
    // For example {{include "ui/views.hpp"}} adds ui/views.hpp once, however many files name it.
    const bool quoted = rest.size() > 2 && rest.front() == '"' && rest.back() == '"';
    const std::string path = quoted ? rest.substr(1, rest.size() - 2) : std::string();
    const bool clean = quoted && std::all_of(path.begin(), path.end(), [](char c) {
      return ident_char(c) || c == '.' || c == '/' || c == '-';
    });
    if (!clean) fail("{{include}} takes a quoted header path");
    if (std::find(includes_.begin(), includes_.end(), path) == includes_.end()) includes_.push_back(path);
  }

  void component(const std::string& rest) {
    if (in_component_) fail("{{component}} inside a component");
    const std::size_t n = identifier_length(rest);
    const std::string after = trim(std::string_view(rest).substr(n));
    // For "Notice(const LoginView& v)" the name is "Notice" and the parameter list "const
    // LoginView& v". An empty list gives a function without parameters.
    if (n == 0 || !after.starts_with("(") || !after.ends_with(")")) fail("{{component}} takes \"Name(parameters)\"");
    const std::string name = rest.substr(0, n);
    if (auto p = check_name(name)) fail(*p);
    if (!names_.insert(name).second) fail("component \"" + name + "\" is defined twice");
    std::vector<std::string> params;
    std::vector<std::string> param_names;
    const std::string list = trim(std::string_view(after).substr(1, after.size() - 2));
    if (!list.empty()) {
      std::stringstream ss(list);
      std::string one;
      while (std::getline(ss, one, ',')) {
        const auto pname = parameter_name(one);
        if (!pname) fail("parameter \"" + trim(one) + "\" is not \"const Type& name\"");
        if (auto p = check_name(*pname)) fail(*p);
        params.push_back(trim(one));
        param_names.push_back(*pname);
      }
    }
    std::string joined;
    for (const auto& p : params) joined += (joined.empty() ? "" : ", ") + p;
    const std::string signature = "::vost::tessel::ComponentFunc " + name + "(" + joined + ")";
    // The declaration goes into the header at once, and the definition follows at {{end}}.
    declarations_ << signature << ";\n";
    in_component_ = true;
    component_ = name;
    // Each component starts again in element content.
    html_ = Html{};
    body_.str("");
    head_ = signature + " {\n";
    // Each parameter is cast to void so that one the body never reads draws no warning. The lambda
    // captures all of them by copy ([=]).
    for (const auto& n : param_names) head_ += "  (void)" + n + ";\n";
    head_ +=
        "  return ::vost::tessel::ComponentFunc([=](const ::vost::tessel::Context* tessel_ctx_, "
        "::vost::tessel::Writer* tessel_w_) -> ::vost::Status {\n"
        "    (void)tessel_ctx_;\n";
  }

  void end_component() {
    // A component must end in element content, outside any tag, comment or raw element.
    if (html_.st != St::Text || !html_.raw.empty()) fail("component \"" + component_ + "\" ends inside a tag or element");
    // The body ends with return {}, the status reached when no write failed.
    definitions_ << "\n" << head_ << body_.str() << "    return {};\n  });\n}\n";
    in_component_ = false;
  }

  // Held by reference, so the Options given to the constructor must outlive the Generator.
  const Options& options_;
  const Source* src_ = nullptr;
  int line_ = 0;
  bool in_component_ = false;
  std::string component_;
  Html html_;
  std::vector<Frame> stack_;
  std::string head_;
  std::ostringstream body_;
  std::ostringstream declarations_;
  std::ostringstream definitions_;
  // Kept in first-seen order, without duplicates.
  std::vector<std::string> includes_;
  // Component names from every file seen so far, used to refuse a second definition.
  std::set<std::string> names_;
};

}  // namespace

Generated Generate(const std::vector<Source>& sources, const Options& options) {
  Generated g;
  // ok is set only after finish succeeds. Any Failure or other exception leaves only the error
  // message filled in.
  try {
    Generator gen(options);
    for (const auto& s : sources) gen.file(s);
    g.output = gen.finish();
    g.ok = true;
  } catch (const Failure& f) {
    g.error = f.message;
  } catch (const std::exception& e) {
    g.error = e.what();
  }
  return g;
}

}  // namespace tesselgen
