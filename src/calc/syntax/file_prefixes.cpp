#include "calc/syntax/file_prefixes.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/unicode.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/syntax/lexer.hpp"
#include "calc/syntax/parser.hpp"
#include "calc/syntax/writer.hpp"

namespace vantreo::calc {

namespace {

struct Insertion {
  std::size_t at = 0;
  std::string_view text;
  std::size_t replaces = 0;  // bytes of the formula the text stands for
};

// What a call's written name lacks of its catalogue prefix (`at` counted
// from the name's start), and the row's prefix kind.
struct CallPrefix {
  std::optional<Insertion> missing;
  FilePrefix kind = FilePrefix::None;
};

CallPrefix call_prefix(std::string_view written) noexcept {
  CallPrefix out;
  const auto id = find_function(written);
  if (!id) return out;
  const FunctionInfo& f = function_info(*id);
  out.kind = f.prefix;
  std::string_view bare = written;
  const bool future = drop_file_prefix(bare, kFuturePrefix);
  const bool worksheet = future && drop_file_prefix(bare, kWorksheetPrefix);
  const std::string_view need = file_prefix(f, bare);
  if (need.empty()) return out;
  if (!future) out.missing = Insertion{0, need};
  else if (!worksheet && need.size() > kFuturePrefix.size()) out.missing = Insertion{kFuturePrefix.size(), kWorksheetPrefix};
  return out;
}

constexpr bool binds_names(FilePrefix kind) noexcept {
  return kind == FilePrefix::XlfnLet || kind == FilePrefix::XlfnLambda;
}

constexpr bool is_name_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '\\' || c == '$';
}

// Every call has "(" after its name, so the words before the "(" of a text
// tell whether tokenizing it can find anything to add; a this-row reference
// written with "@" has one. Most formulas call only functions of the
// original format and stop here.
bool may_need_prefixes(std::string_view s) noexcept {
  if (s.find('@') != std::string_view::npos) return true;
  for (std::size_t p = s.find('('); p != std::string_view::npos; p = s.find('(', p + 1)) {
    std::size_t e = p;
    while (e > 0 && is_blank(s[e - 1])) --e;
    std::size_t b = e;
    while (b > 0 && is_name_byte(s[b - 1])) --b;
    if (b == e) continue;
    const CallPrefix c = call_prefix(s.substr(b, e - b));
    if (c.missing || binds_names(c.kind)) return true;
  }
  return false;
}

enum class Open : std::uint8_t { Group, Brace, Call, Let, Lambda };

struct Frame {
  Open kind = Open::Group;
  std::uint32_t arg = 0;
  std::size_t scope_size = 0;  // bound names outside it
  std::string_view pending;    // a LET name, bound once its value is read
};

}  // namespace

std::optional<std::string> with_file_prefixes(std::string_view formula) {
  if (!may_need_prefixes(formula)) return std::nullopt;
  auto list = tokenize(formula);
  if (!list) return std::nullopt;
  const std::vector<SpannedToken>& toks = list->tokens;
  auto kind_at = [&](std::size_t i) { return i < toks.size() ? std::optional(toks[i].token.kind) : std::nullopt; };

  std::vector<Insertion> inserts;
  std::deque<std::string> file_forms;
  std::vector<Frame> frames;
  std::vector<std::string_view> scope;  // bound names without "_xlpm."
  auto bound = [&](std::string_view bare) {
    return std::any_of(scope.begin(), scope.end(), [&](std::string_view n) { return base::ascii_iequals(n, bare); });
  };
  Open next_call = Open::Group;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const SpannedToken& st = toks[i];
    switch (st.token.kind) {
      case TokenKind::Ident: {
        const std::string_view written = st.token.text;
        const bool call = kind_at(i + 1) == TokenKind::LParen;
        std::string_view bare = written;
        const bool marked = drop_file_prefix(bare, kParameterPrefix);
        Frame* top = frames.empty() ? nullptr : &frames.back();
        // A whole argument before another one, at a place that names.
        const bool names = top && (top->kind == Open::Lambda || (top->kind == Open::Let && top->arg % 2 == 0)) &&
                           !call && (toks[i - 1].token.kind == TokenKind::LParen ||
                                     toks[i - 1].token.kind == TokenKind::Comma) &&
                           kind_at(i + 1) == TokenKind::Comma;
        // A call keeps its function's name even where a bound name spells
        // it: the engine calls the function (a bound lambda is not called).
        if (names || (!call && bound(bare))) {
          if (!marked) inserts.push_back(Insertion{st.start, kParameterPrefix});
          if (names && top->kind == Open::Lambda) scope.push_back(bare);
          else if (names) top->pending = bare;
        } else if (call) {
          const CallPrefix c = call_prefix(written);
          if (c.missing) inserts.push_back(Insertion{st.start + c.missing->at, c.missing->text});
          next_call = c.kind == FilePrefix::XlfnLet      ? Open::Let
                      : c.kind == FilePrefix::XlfnLambda ? Open::Lambda
                                                         : Open::Call;
        }
        break;
      }
      case TokenKind::TableRef: {
        // Readers of the file take a this-row reference only in its long
        // form, [[#This Row],[Qty]], never as typed with "@".
        const auto& selector = *st.token.table_selector;
        const std::string_view written = formula.substr(st.start, st.end - st.start);
        if (std::find(selector.bands.begin(), selector.bands.end(), TableBand::ThisRow) == selector.bands.end() ||
            written.find('@') == std::string_view::npos)
          break;
        const std::string& form = file_forms.emplace_back(std::string(st.token.text) + table_selector_text(selector));
        inserts.push_back(Insertion{st.start, form, written.size()});
        break;
      }
      case TokenKind::LParen:
        frames.push_back(Frame{next_call, 0, scope.size(), {}});
        next_call = Open::Group;
        break;
      case TokenKind::LBrace: frames.push_back(Frame{Open::Brace, 0, scope.size(), {}}); break;
      case TokenKind::RParen:
      case TokenKind::RBrace:
        if (!frames.empty()) {
          scope.resize(frames.back().scope_size);
          frames.pop_back();
        }
        break;
      case TokenKind::Comma:
        if (!frames.empty()) {
          Frame& f = frames.back();
          if (f.kind == Open::Let && f.arg % 2 == 1 && !f.pending.empty()) {
            scope.push_back(f.pending);
            f.pending = {};
          }
          ++f.arg;
        }
        break;
      default: break;
    }
  }
  if (inserts.empty()) return std::nullopt;
  // A text the engine cannot parse is not modelled: its bytes are all it has.
  if (TreeArena arena; !parse_formula(formula, arena)) return std::nullopt;

  std::size_t extra = 0;
  for (const Insertion& in : inserts) extra += in.text.size();
  std::string out;
  out.reserve(formula.size() + extra);
  std::size_t from = 0;
  for (const Insertion& in : inserts) {
    out.append(formula.substr(from, in.at - from));
    out.append(in.text);
    from = in.at + in.replaces;
  }
  out.append(formula.substr(from));
  return out;
}

}  // namespace vantreo::calc
