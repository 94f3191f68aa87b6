// A stack of clean-up actions for one task or function. Each action is registered right after the
// resource it releases is acquired; all of them run, last registered first, when the ScopeExit is
// destroyed or Run() is called, whichever comes first, on every way out of the scope.
//
//   base::ScopeExit cleanup;
//   auto conn = Dial(...);
//   cleanup.Defer([&] { conn->Close(); });
#ifndef BASE_SCOPE_EXIT_H_
#define BASE_SCOPE_EXIT_H_

#include <functional>
#include <utility>
#include <vector>

namespace base {

class ScopeExit {
 public:
  ScopeExit() = default;
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { Run(); }

  void Defer(std::function<void()> action) { actions_.push_back(std::move(action)); }

  // Runs the registered actions now, last first; later calls run only actions added since.
  void Run() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace base

#endif  // BASE_SCOPE_EXIT_H_
