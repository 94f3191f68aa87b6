// The arguments of a log format, passed type-erased: each Arg is a small tagged value (a number, a
// view of a text, or a pointer to an object with a function that prints it) made by MakeArg from
// the caller's argument. The set of accepted types is checked at compile time; the referenced
// objects must outlive the formatting call, which they do when the Args are built inside it.
//
//   const std::array<Arg, 2> args{MakeArg(err), MakeArg(15s)};
#ifndef BASE_LOGSINK_ARG_H_
#define BASE_LOGSINK_ARG_H_

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/stackdump/stackdump.h"

namespace base::logsink {

// Where formatted bytes go: a line buffer, a std::string, a byte counter.
class Output {
 public:
  virtual void Append(std::string_view bytes) = 0;

 protected:
  ~Output() = default;
};

class Arg {
 public:
  enum class Kind : std::uint8_t {
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kError,     // an error's message
    kDuration,  // nanoseconds
    kPointer,
    kCustom,  // an object printed by its own function (an error code's message)
  };
  using PrintFn = void (*)(const void* value, Output& out);

  static Arg Bool(bool value) {
    Arg arg(Kind::kBool);
    arg.b_ = value;
    return arg;
  }
  static Arg Int(std::int64_t value) {
    Arg arg(Kind::kInt);
    arg.i_ = value;
    return arg;
  }
  static Arg Uint(std::uint64_t value) {
    Arg arg(Kind::kUint);
    arg.u_ = value;
    return arg;
  }
  static Arg Float(double value) {
    Arg arg(Kind::kFloat);
    arg.f_ = value;
    return arg;
  }
  static Arg String(std::string_view value, Kind kind = Kind::kString) {
    Arg arg(kind);
    arg.s_ = {value.data(), value.size()};
    return arg;
  }
  static Arg Duration(std::int64_t nanoseconds) {
    Arg arg(Kind::kDuration);
    arg.i_ = nanoseconds;
    return arg;
  }
  static Arg Pointer(const void* value) {
    Arg arg(Kind::kPointer);
    arg.p_ = value;
    return arg;
  }
  static Arg Custom(const void* value, PrintFn print) {
    Arg arg(Kind::kCustom);
    arg.c_ = {value, print};
    return arg;
  }

  Kind kind() const { return kind_; }
  bool boolean() const { return b_; }
  std::int64_t integer() const { return i_; }  // kInt and kDuration
  std::uint64_t unsigned_integer() const { return u_; }
  double floating() const { return f_; }
  std::string_view text() const { return {s_.data, s_.size}; }  // kString and kError
  const void* pointer() const { return p_; }
  void PrintCustom(Output& out) const { c_.print(c_.value, out); }

 private:
  explicit Arg(Kind kind) : kind_(kind) {}

  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    const void* p_;
    struct {
      const char* data;
      std::size_t size;
    } s_;
    struct {
      const void* value;
      PrintFn print;
    } c_;
  };
};

namespace internal {

template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

}  // namespace internal

// Any thread. The Arg for `value`: bool; integers and enums; floating point; texts (std::string,
// std::string_view, C strings, char, std::filesystem::path); base::Error (its message); durations
// (std::chrono, printed in the short form "1.5s"); stacks (their text); objects with a message()
// method, such as std::error_code; other pointers. Anything else does not compile.
template <typename T>
Arg MakeArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Arg::Bool(value);
  } else if constexpr (std::is_same_v<U, char>) {
    return Arg::String(std::string_view(&value, 1));
  } else if constexpr (std::is_same_v<U, Error>) {
    return Arg::String(value.message(), Arg::Kind::kError);
  } else if constexpr (std::is_same_v<U, stackdump::ArgStack>) {
    return Arg::String(value.text);
  } else if constexpr (internal::IsDuration<U>::value) {
    return Arg::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::Int(value);
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::Uint(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::Float(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return Arg::String(value != nullptr ? std::string_view(value) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg::String(std::string_view(value));
  } else if constexpr (requires {
                         value.native();
                         value.filename();
                       }) {
    return Arg::String(value.native());  // std::filesystem::path
  } else if constexpr (requires {
                         { value.message() } -> std::convertible_to<std::string_view>;
                       }) {
    return Arg::Custom(&value, [](const void* object, Output& out) {
      const auto message = static_cast<const U*>(object)->message();
      out.Append(std::string_view(message));
    });
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return Arg::Pointer(value);
  } else {
    static_assert(internal::kUnsupported<U>, "this type cannot be a log argument");
  }
}

}  // namespace base::logsink

#endif  // BASE_LOGSINK_ARG_H_
