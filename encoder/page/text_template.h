// A plain-text template with named placeholders, "{{.Name}}", each replaced by a value exactly as
// it is, with no escaping of any kind. Parsing checks the placeholder syntax once, so that
// rendering can fail only on a name that has no value.
//
//   auto tmpl = encoder::TextTemplate::Parse("greeting", "Hello {{.Who}}!");
//   std::string out;
//   auto status = tmpl->Render([](std::string_view name) -> std::optional<std::string> {
//     return name == "Who" ? std::optional<std::string>("world") : std::nullopt;
//   }, out);  // out == "Hello world!"
#ifndef ENCODER_PAGE_TEXT_TEMPLATE_H_
#define ENCODER_PAGE_TEXT_TEMPLATE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace encoder {

class TextTemplate {
 public:
  // The value of a placeholder, or nullopt when the name has none.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Any thread. Splits `text` into literal text and placeholders. Errors (prefixed
  // "template: <name>:<line>: "): "{{" without "}}", or an action that is not "." followed by a
  // name of letters, digits and underscores (blanks around it are allowed).
  static base::Result<TextTemplate> Parse(std::string_view name, std::string_view text);

  // Any thread; the template is read-only. Appends the rendered text to `out`. Error: a placeholder
  // whose name `lookup` does not know ("template: <name>: no value for field <field>"); `out` then
  // holds the text up to it.
  base::Status Render(const Lookup& lookup, std::string& out) const;

 private:
  struct Piece {
    std::string text;  // literal text, or the placeholder's name
    bool placeholder = false;
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

// Parses at program start: on failure writes the error to standard error and aborts the program.
// The result lives for the whole run and is never freed.
const TextTemplate& MustParseTemplate(std::string_view name, std::string_view text);

}  // namespace encoder

#endif  // ENCODER_PAGE_TEXT_TEMPLATE_H_
