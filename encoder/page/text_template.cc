/*
 * Cuts a text once into an ordered list of literal and placeholder pieces, then renders by walking
 * that list and appending to the caller's string. Parse stores a placeholder without its dot and
 * surrounding blanks, and that bare name is what Render hands to the lookup. The pieces own copies
 * of their text, so a template does not depend on the parsed buffer.
 */
#include "encoder/page/text_template.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace encoder {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<TextTemplate> TextTemplate::Parse(std::string_view name, std::string_view text) {
  TextTemplate tmpl;
  tmpl.name_ = std::string(name);
  // `at` is the offset of the opening braces: for "ab\n{{.A" it is 3, one newline precedes it, and
  // the line is 2.
  auto fail = [&](std::size_t at, std::string_view what) {
    const auto line = 1 + std::count(text.begin(), text.begin() + at, '\n');
    return base::Fail("template: " + std::string(name) + ":" + std::to_string(line) + ": " +
                      std::string(what));
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      tmpl.pieces_.push_back({std::string(text.substr(pos)), false});
      break;
    }
    if (open > pos) tmpl.pieces_.push_back({std::string(text.substr(pos, open - pos)), false});
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    const std::string_view action = TrimBlanks(text.substr(open + 2, close - open - 2));
    // The size test must come first: it keeps front() off an empty action and rejects a lone ".",
    // whose empty name all_of would accept.
    if (action.size() < 2 || action.front() != '.' ||
        !std::all_of(action.begin() + 1, action.end(), IsNameChar)) {
      return fail(open, "bad action \"" + std::string(action) + "\"");
    }
    tmpl.pieces_.push_back({std::string(action.substr(1)), true});
    pos = close + 2;
  }
  return tmpl;
}

base::Status TextTemplate::Render(const Lookup& lookup, std::string& out) const {
  for (const Piece& piece : pieces_) {
    if (!piece.placeholder) {
      out.append(piece.text);
      continue;
    }
    // Values are not scanned again, so "{{.A}}" inside a value stays literal.
    std::optional<std::string> value = lookup(piece.text);
    if (!value) return base::Fail("template: " + name_ + ": no value for field " + piece.text);
    out.append(*value);
  }
  return base::Ok();
}

const TextTemplate& MustParseTemplate(std::string_view name, std::string_view text) {
  auto parsed = TextTemplate::Parse(name, text);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
    std::abort();
  }
  return *new TextTemplate(std::move(*parsed));
}

}  // namespace encoder
