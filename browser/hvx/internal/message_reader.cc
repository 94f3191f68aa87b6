#include "browser/hvx/internal/message_reader.h"

#include "browser/hvx/internal/str.h"

namespace hvx::internal {
namespace {

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = 256;
  options.allow_invalid_utf8 = true;  // take what the browser sends; strings are passed on as is
  return options;
}

base::Status DecodeError(const boost::system::error_code& ec) {
  return base::Fail(Cat("decode message: ", ec.message()));
}

}  // namespace

MessageReader::MessageReader() : parser_({}, Options()) {}

base::Status MessageReader::Feed(std::string_view bytes, bool message_end,
                                 const std::function<void(boost::json::value)>& on_value) {
  const auto take = [&] {
    boost::json::value value = parser_.release();
    parser_.reset();
    value_started_ = false;
    on_value(std::move(value));
  };
  while (!bytes.empty()) {
    if (!value_started_) {
      // Whitespace between values (the line feed after each message) starts nothing.
      const auto start = bytes.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      bytes.remove_prefix(start);
      value_started_ = true;
    }
    boost::system::error_code ec;
    const std::size_t used = parser_.write_some(bytes.data(), bytes.size(), ec);
    if (ec) return DecodeError(ec);
    bytes.remove_prefix(used);
    if (parser_.done()) take();
  }
  if (message_end && value_started_) {
    // A number at the very end of a message is complete only here.
    boost::system::error_code ec;
    parser_.finish(ec);
    if (ec) return DecodeError(ec);
    take();
  }
  return base::Ok();
}

}  // namespace hvx::internal
