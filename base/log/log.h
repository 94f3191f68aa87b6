// Diagnostic log entry points (placeholder until the full log lands; the signatures are final).
//   base::log::Warningf("webm encoder: failed to activate target: %v", err);
#ifndef BASE_LOG_LOG_H_
#define BASE_LOG_LOG_H_
#include <cstdio>
#include <source_location>
#include <string>
namespace base::log {
template <typename... Args>
void Warningf(const char* format, const Args&...) { std::fprintf(stderr, "W %s\n", format); }
template <typename... Args>
void Errorf(const char* format, const Args&...) { std::fprintf(stderr, "E %s\n", format); }
}  // namespace base::log
#endif
