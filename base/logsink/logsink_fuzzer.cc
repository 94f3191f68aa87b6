// Fuzzes the making of a log line: any format with any arguments (texts, numbers, errors,
// durations and the rest) under any header must give a line of at most kMaxLineBytes bytes that
// is the header and the message cut to fit, ended by one newline added when the cut message does
// not already end in one.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/logsink/format.h"
#include "base/logsink/logsink.h"

namespace base::logsink {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "logsink_fuzzer: %s\n", what);
  std::abort();
}

// Keeps the first `limit` bytes of what is appended; long texts would otherwise make the reference
// text far longer than any line.
class PrefixOutput final : public Output {
 public:
  PrefixOutput(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}
  void Append(std::string_view bytes) override {
    if (text_.size() < limit_) text_.append(bytes.substr(0, limit_ - text_.size()));
  }

 private:
  std::string& text_;
  const std::size_t limit_;
};

std::string line(const Meta& meta, std::string_view format, std::span<const Arg> args) {
  LineBuffer buffer;
  return std::string(FormatLine(buffer, meta, format, args));
}

}  // namespace
}  // namespace base::logsink

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace base::logsink;
  FuzzedDataProvider fdp(data, size);

  Meta meta;
  meta.severity = static_cast<Severity>(fdp.ConsumeIntegralInRange(0, 3));
  meta.thread = fdp.ConsumeIntegral<std::int64_t>();
  meta.line = fdp.ConsumeIntegral<std::int64_t>();
  const std::string file = fdp.ConsumeRandomLengthString(64);
  meta.file = file;
  // Times within a few centuries of 1970, as a clock gives them.
  meta.time.instant = std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(fdp.ConsumeIntegral<std::int64_t>() / 4));
  meta.time.utc_offset = std::chrono::seconds(fdp.ConsumeIntegralInRange(-50400, 50400));

  // The arguments' texts must stay in place while the Args point at them.
  std::deque<std::string> texts;
  std::deque<base::Error> errors;
  std::deque<std::error_code> codes;
  std::deque<char> chars;
  std::vector<Arg> args;
  for (int n = fdp.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    switch (fdp.ConsumeIntegralInRange(0, 9)) {
      case 0:
        texts.push_back(fdp.ConsumeRandomLengthString(fdp.ConsumeBool() ? 32 : 20000));
        args.push_back(MakeArg(texts.back()));
        break;
      case 1:
        args.push_back(MakeArg(fdp.ConsumeIntegral<std::int64_t>()));
        break;
      case 2:
        args.push_back(MakeArg(fdp.ConsumeIntegral<std::uint64_t>()));
        break;
      case 3:
        errors.emplace_back(fdp.ConsumeRandomLengthString(64));
        args.push_back(MakeArg(errors.back()));
        break;
      case 4:
        args.push_back(MakeArg(std::chrono::nanoseconds(fdp.ConsumeIntegral<std::int64_t>())));
        break;
      case 5:
        args.push_back(MakeArg(fdp.ConsumeFloatingPoint<double>()));
        break;
      case 6:
        args.push_back(MakeArg(fdp.ConsumeBool()));
        break;
      case 7:
        args.push_back(Arg::Pointer(reinterpret_cast<const void*>(
            static_cast<std::uintptr_t>(fdp.ConsumeIntegral<std::uint64_t>()))));
        break;
      case 8:
        codes.emplace_back(fdp.ConsumeIntegralInRange(0, 200), std::generic_category());
        args.push_back(MakeArg(codes.back()));
        break;
      default:
        chars.push_back(fdp.ConsumeIntegral<char>());
        args.push_back(MakeArg(chars.back()));
        break;
    }
  }
  const std::string format = fdp.ConsumeRemainingBytesAsString();

  const std::string got = line(meta, format, args);
  check(got.size() <= kMaxLineBytes, "line longer than the limit");
  check(!got.empty() && got.back() == '\n', "line without its newline");

  // The reference: the header alone (an empty message gets only the newline), then the message.
  std::string expected = line(meta, "", {});
  check(expected.ends_with("] \n"), "header");
  expected.pop_back();
  PrefixOutput out(expected, kMaxLineBytes - 1);
  Format(out, format, args);
  if (expected.back() != '\n') expected.push_back('\n');
  check(got == expected, "line is not the header and the message cut to fit");
  return 0;
}
