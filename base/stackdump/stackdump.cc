#include "base/stackdump/stackdump.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace base::stackdump {
namespace {

constexpr int kMaxFrames = 128;

// The frames from `caller` (the return address of the public function that captures) outward,
// leaving out `skip` of them. Looking for the return address rather than counting frames keeps
// this right where a sanitizer's wrapper of backtrace adds frames of its own.
std::vector<std::uintptr_t> capture(void* caller, int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  int first = 0;
  while (first < n && frames[first] != caller) ++first;
  if (first == n) first = 2;  // the caller of capture's caller, as a fallback
  first += skip > 0 ? skip : 0;
  std::vector<std::uintptr_t> pc;
  for (int i = first; i < n; ++i) pc.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return pc;
}

// One line of backtrace_symbols, "module(symbol+0xoff) [0xaddr]", as two lines of text with the
// symbol demangled.
void appendFrame(std::string& out, std::string_view entry) {
  std::string_view module = entry;
  std::string_view symbol;
  std::string_view offset;
  std::string_view address;
  if (const auto open = entry.find('('); open != std::string_view::npos) {
    module = entry.substr(0, open);
    const auto close = entry.find(')', open);
    std::string_view inside = entry.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    if (const auto plus = inside.rfind('+'); plus != std::string_view::npos) {
      symbol = inside.substr(0, plus);
      offset = inside.substr(plus);
    } else {
      symbol = inside;
    }
  }
  if (const auto bracket = entry.rfind('['); bracket != std::string_view::npos) {
    address = entry.substr(bracket);
  }

  if (symbol.empty()) {
    out.append("?");
  } else {
    const std::string mangled(symbol);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    out.append(status == 0 && demangled ? std::string_view(demangled.get()) : symbol);
  }
  out.append(offset).append("\n\t").append(module);
  if (!address.empty()) out.append(" ").append(address);
  out.append("\n");
}

// The text of the frames, two lines each.
std::string symbolize(const std::vector<std::uintptr_t>& pc) {
  if (pc.empty()) return {};
  std::vector<void*> frames;
  frames.reserve(pc.size());
  for (const std::uintptr_t address : pc) frames.push_back(reinterpret_cast<void*>(address));
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (symbols) {
      appendFrame(text, symbols.get()[i]);
    } else {
      char line[32];
      std::snprintf(line, sizeof line, "?\n\t[%p]\n", frames[i]);
      text.append(line);
    }
  }
  return text;
}

}  // namespace

[[gnu::noinline]] ArgStack CallerWithArgs(int skip) {
  ArgStack stack;
  stack.pc = capture(__builtin_return_address(0), skip);
  stack.text = symbolize(stack.pc);
  return stack;
}

void WriteStack(int fd) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, fd);
}

void Prepare() {
  void* frames[1];
  backtrace(frames, 1);
}

}  // namespace base::stackdump
