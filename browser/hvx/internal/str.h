// Building message texts from pieces (g++ 12's library has no std::format).
//
//   internal::Cat("connect to ", host, ": ", ec.message())
#ifndef BROWSER_HVX_INTERNAL_STR_H_
#define BROWSER_HVX_INTERNAL_STR_H_

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace hvx::internal {

namespace str_internal {

inline void Append(std::string& out, std::string_view piece) { out.append(piece); }
inline void Append(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void Append(std::string& out, T value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace str_internal

// Any thread. The pieces (texts, characters, integers) written one after the other.
template <typename... Pieces>
std::string Cat(const Pieces&... pieces) {
  std::string out;
  (str_internal::Append(out, pieces), ...);
  return out;
}

}  // namespace hvx::internal

#endif  // BROWSER_HVX_INTERNAL_STR_H_
