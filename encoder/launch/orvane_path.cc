#include "encoder/launch/orvane_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace encoder {
namespace {

// Searched in this order; the first name found anywhere on PATH wins over later names. The last
// two are the open-source build's names on Debian and Ubuntu, where nothing else is installed.
constexpr std::array<std::string_view, 7> kBrowserNames = {
    "vantle-orvane", "vantle-orvane-stable", "vantle-orvane-beta", "talvenor-browser", "talvenor",
    "chromium",      "chromium-browser",
};
constexpr char kInstalledBrowser[] = "/usr/bin/vantle-orvane";

std::string_view getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// A file (after following links) that is not a directory and that this user may execute.
bool isExecutableFile(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

// The entries of PATH in order, empty ones included ("a::b" and "a:" hold one each). An unset or
// empty PATH names no directory at all.
std::vector<std::string_view> pathEntries() {
  std::string_view path = getEnv("PATH");
  std::vector<std::string_view> entries;
  if (path.empty()) return entries;
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    entries.push_back(path.substr(start, colon - start));
    if (colon == std::string_view::npos) return entries;
    start = colon + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = ".";
  return clean;
}

base::Result<std::string> lookPath(std::string_view name) {
  for (std::string_view dir : pathEntries()) {
    if (dir.empty()) dir = ".";
    std::string file = cleanPath(std::string(dir) + "/" + std::string(name));
    if (!isExecutableFile(file)) continue;
    // Running a program that only the current directory supplies would let whoever controls that
    // directory choose the browser.
    if (dir.front() != '/') {
      return base::Fail("\"" + std::string(name) +
                        "\": executable found only relative to the current directory, in " +
                        std::string(dir));
    }
    return file;
  }
  return base::Fail("\"" + std::string(name) + "\": executable file not found in PATH");
}

std::string getOrvaneExecutablePath() {
  if (std::string_view given = getEnv("ORVANE_PATH"); !given.empty()) return std::string(given);
  for (std::string_view name : kBrowserNames) {
    if (auto file = lookPath(name)) return *file;
  }
  // Anything at all there counts, whatever its kind or permissions: starting it then reports the
  // real problem.
  if (struct stat st; ::stat(kInstalledBrowser, &st) == 0) return kInstalledBrowser;
  return std::string(kBrowserNames.front());
}

}  // namespace encoder
