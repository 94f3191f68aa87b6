#include "encoder/page/webm_message.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace encoder {
namespace {

namespace json = boost::json;

// ASCII case-insensitive comparison with a lower-case name; JSON names here are plain ASCII.
bool EqualFoldLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Event handler for Boost.JSON's SAX parser. Reading events in order (rather than building a
// value) is what makes "the later duplicate wins" hold among differently-cased names too, and it
// writes the data text once, straight into the message.
class MessageHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit MessageHandler(webmMessage* message) : message_(message) {}
  bool wrong_type() const { return wrong_type_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return Container(ec); }
  bool on_object_end(std::size_t, json::error_code&) { return EndContainer(); }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0 || ValueOfField()) return WrongType(ec);  // top level must be an object
    return Container(ec);
  }
  bool on_array_end(std::size_t, json::error_code&) { return EndContainer(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    AppendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    AppendKey(s);
    if (depth_ == 1) {
      field_ = key_overflow_                     ? Field::kOther
               : EqualFoldLower(key_, "data")    ? Field::kData
               : EqualFoldLower(key_, "done")    ? Field::kDone
               : EqualFoldLower(key_, "warning") ? Field::kWarning
               : EqualFoldLower(key_, "failure") ? Field::kFailure
                                                 : Field::kOther;
    }
    key_.clear();
    key_overflow_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    return StringPiece(s, n, ec);
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!StringPiece(s, n, ec)) return false;
    in_string_ = false;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return Scalar(ec); }

  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ == 0) return WrongType(ec);
    if (depth_ == 1 && field_ == Field::kData) return WrongType(ec);
    if (depth_ == 1 && field_ == Field::kDone) message_->Done = b;
    return true;
  }
  bool on_null(json::error_code&) { return true; }  // top-level null, or a field left unchanged

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Field { kOther, kData, kDone, kWarning, kFailure };

  // True when the value now starting belongs to "data" or "done" of the top-level object. A
  // "warning" that is not a string is ignored like an unknown member: a page's report must not
  // cost a chunk.
  bool ValueOfField() const {
    return depth_ == 1 && (field_ == Field::kData || field_ == Field::kDone);
  }

  bool WrongType(json::error_code& ec) {
    ec = json::error::syntax;  // stops the parser; the caller reports wrong_type()
    wrong_type_ = true;
    return false;
  }

  bool Container(json::error_code& ec) {
    if (ValueOfField()) return WrongType(ec);
    ++depth_;
    return true;
  }
  bool EndContainer() {
    --depth_;
    return true;
  }

  bool Scalar(json::error_code& ec) {
    if (depth_ == 0 || ValueOfField()) return WrongType(ec);
    return true;
  }

  bool StringPiece(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return WrongType(ec);
    if (depth_ != 1 || field_ == Field::kOther) return true;
    if (field_ == Field::kDone) return WrongType(ec);
    std::string& target = field_ == Field::kData      ? message_->Data
                          : field_ == Field::kWarning ? message_->Warning
                                                      : message_->Failure;
    if (!in_string_) {  // a new value replaces any earlier one
      target.clear();
      in_string_ = true;
    }
    target.append(s.data(), s.size());
    return true;
  }

  void AppendKey(json::string_view s) {
    // Only names of up to seven letters can match; longer ones need not be kept.
    if (key_overflow_ || key_.size() + s.size() > 7) {
      key_overflow_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }

  webmMessage* message_;
  bool wrong_type_ = false;
  int depth_ = 0;  // 1 inside the top-level object
  Field field_ = Field::kOther;
  std::string key_;
  bool key_overflow_ = false;
  bool in_string_ = false;
};

}  // namespace

base::Result<webmMessage> parseWebMMessage(std::string_view payload) {
  webmMessage message;
  json::basic_parser<MessageHandler> parser(json::parse_options{}, &message);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (ec) {
    if (parser.handler().wrong_type()) return base::Fail("webm message: value of the wrong type");
    return base::Fail("webm message: " + ec.message());
  }
  if (used != payload.size()) return base::Fail("webm message: data after the JSON value");
  return message;
}

}  // namespace encoder
