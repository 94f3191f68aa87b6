// Fuzzes the binding-message reader. The raw input, as a payload, must be read or refused without
// a crash. Then the same input drives the making of a valid message: some of its bytes in base64,
// wrapped in an object with member names in random letter case and escapes, white space, members
// the reader must skip (nested ones named "data" too), earlier values that a later duplicate
// replaces and nulls that change nothing; that message must give back exactly those bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/page/base64.h"
#include "encoder/page/webm_message.h"

namespace encoder {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "webm_message_fuzzer: %s\n", what);
  std::abort();
}

constexpr char kHex[] = "0123456789abcdef";

// Values of every scalar kind, some at the edges of what a number may be.
constexpr std::array<std::string_view, 10> kScalars = {
    "0",     "-12",  "3.5e-7", "18446744073709551616",           "1E+400", "true",
    "false", "null", "\"\"",   "\"text \\\"quoted\\\" \\u00e9\""};

class MessageMaker {
 public:
  explicit MessageMaker(FuzzedDataProvider& fdp) : fdp_(fdp) {}

  // Up to three characters of JSON white space.
  void Space() {
    static constexpr std::string_view kSpace(" \t\n\r");
    for (int n = fdp_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      out_.push_back(kSpace[fdp_.ConsumeIntegralInRange<std::size_t>(0, kSpace.size() - 1)]);
    }
  }

  // A JSON string holding `text`, some of its characters written as escapes.
  void String(std::string_view text, bool vary_case) {
    out_.push_back('"');
    for (char c : text) {
      if (vary_case && c >= 'a' && c <= 'z' && fdp_.ConsumeBool()) c = static_cast<char>(c - 32);
      switch (fdp_.ConsumeIntegralInRange(0, 7)) {
        case 0:
          out_.append("\\u00");
          out_.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out_.push_back(kHex[c & 0xF]);
          break;
        case 1:
          if (c == '/') {
            out_.append("\\/");
            break;
          }
          [[fallthrough]];
        default:
          out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  // The base64 text of `bytes`, with escaped line breaks now and then (the decoder skips them).
  void Base64(std::string_view bytes) {
    std::string text;
    AppendBase64(bytes, text);
    out_.push_back('"');
    for (const char c : text) {
      if (fdp_.ConsumeIntegralInRange(0, 15) == 0)
        out_.append(fdp_.ConsumeBool() ? "\\r\\n" : "\\n");
      if (c == '/' && fdp_.ConsumeBool()) {
        out_.append("\\/");
      } else if (fdp_.ConsumeIntegralInRange(0, 15) == 0) {
        out_.append("\\u00");
        out_.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out_.push_back(kHex[c & 0xF]);
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  // Any JSON value: every kind, nested up to `depth` levels, including objects whose own "data"
  // and "done" are of the wrong type (they are not the message's).
  void AnyValue(int depth) {
    const int kind = depth > 0 ? fdp_.ConsumeIntegralInRange(0, 3) : 0;
    if (kind == 0) {
      out_.append(kScalars[fdp_.ConsumeIntegralInRange<std::size_t>(0, kScalars.size() - 1)]);
      return;
    }
    const bool object = kind != 1;
    out_.push_back(object ? '{' : '[');
    for (int n = fdp_.ConsumeIntegralInRange(0, 3), i = 0; i < n; ++i) {
      if (i > 0) out_.push_back(',');
      Space();
      if (object) {
        static constexpr std::array<std::string_view, 4> kNames{"data", "done", "x", ""};
        String(kNames[fdp_.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)], true);
        Space();
        out_.push_back(':');
        Space();
      }
      AnyValue(depth - 1);
      Space();
    }
    out_.push_back(object ? '}' : ']');
  }

  // A member the reader must skip: its name is never "data" or "done" in any letter case.
  void OtherMember() {
    static constexpr std::array<std::string_view, 7> kNames{"type", "dat", "datas", "donee",
                                                            "d",    "seq", ""};
    Name(kNames[fdp_.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)]);
    AnyValue(2);
  }

  void Name(std::string_view name) {
    Space();
    String(name, true);
    Space();
    out_.push_back(':');
    Space();
  }

  // Separates members; the first member of the object gets none.
  void Comma() {
    if (members_++ > 0) out_.push_back(',');
  }

  std::string& out() { return out_; }
  FuzzedDataProvider& fdp() { return fdp_; }

 private:
  FuzzedDataProvider& fdp_;
  std::string out_;
  int members_ = 0;
};

void checkValidMessage(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t length = fdp.ConsumeIntegral<std::uint16_t>() % (fdp.remaining_bytes() / 2 + 1);
  const std::string bytes = fdp.ConsumeBytesAsString(length);
  const bool has_data = !bytes.empty() || fdp.ConsumeBool();
  const bool has_done = fdp.ConsumeBool();
  const bool done = has_done && fdp.ConsumeBool();

  MessageMaker maker(fdp);
  maker.Space();
  maker.out().push_back('{');
  // Before the real members: skipped members and earlier values that the real ones replace.
  for (int n = fdp.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    maker.Comma();
    switch (fdp.ConsumeIntegralInRange(0, 2)) {
      case 0:
        maker.OtherMember();
        break;
      case 1:
        maker.Name("data");
        if (has_data) {
          maker.Base64(fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange(0, 8)));
        } else {
          maker.out().append("null");
        }
        break;
      default:
        maker.Name("done");
        maker.out().append(has_done ? (fdp.ConsumeBool() ? "true" : "false") : "null");
        break;
    }
    maker.Space();
  }
  const bool done_first = fdp.ConsumeBool();
  for (int i = 0; i < 2; ++i) {
    if ((i == 0) == done_first) {
      if (!has_done) continue;
      maker.Comma();
      maker.Name("done");
      maker.out().append(done ? "true" : "false");
    } else {
      if (!has_data) continue;
      maker.Comma();
      maker.Name("data");
      maker.Base64(bytes);
    }
    maker.Space();
    if (fdp.ConsumeBool()) {
      maker.Comma();
      maker.OtherMember();
      maker.Space();
    }
  }
  // After them: nulls, which leave the fields as they are, and more skipped members.
  for (int n = fdp.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    maker.Comma();
    if (fdp.ConsumeBool()) {
      maker.OtherMember();
    } else {
      maker.Name(fdp.ConsumeBool() ? "data" : "done");
      maker.out().append("null");
    }
    maker.Space();
  }
  maker.out().push_back('}');
  maker.Space();

  const auto message = parseWebMMessage(maker.out());
  if (!message) {
    std::fprintf(stderr, "%s\n%s\n", maker.out().c_str(), message.error().message().c_str());
  }
  check(message.has_value(), "a valid message was refused");
  std::string decoded;
  check(AppendBase64Decoded(message->Data, decoded), "the data is not base64");
  check(decoded == bytes, "the data decodes to other bytes");
  check(message->Done == done, "done");
}

}  // namespace
}  // namespace encoder

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace encoder;
  const auto message =
      parseWebMMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (message) {
    std::string decoded;
    (void)AppendBase64Decoded(message->Data, decoded);
  }
  checkValidMessage(data, size);
  return 0;
}
