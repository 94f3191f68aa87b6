/*
 * Checks how the browser executable is chosen from ORVANE_PATH and PATH, and how paths are
 * cleaned. Each search case is a row: the files to create, the two variables and the expected
 * text. The parameterised test builds the files in a fresh directory, makes it the working
 * directory, sets the variables, and only then asks for the executable, since the search reads all
 * of these at the time of the call. Two plain tests cover the error texts of lookPath and the
 * cleaning rules.
 */
#include "encoder/launch/orvane_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "encoder/launch/orvane_test_support.h"

namespace encoder {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

constexpr char kInstalled[] = "/usr/bin/vantle-orvane";

// What this machine's search falls back to when PATH holds none of the names.
std::string Fallback() {
  // Follows the last two steps of getOrvaneExecutablePath: anything at the installed path counts,
  // else the bare name. The answer depends on the machine, so rows say "fallback" instead of
  // naming a result.
  struct stat st;
  return ::stat(kInstalled, &st) == 0 ? kInstalled : "vantle-orvane";
}

enum class Kind { kExecutable, kNotExecutable, kDirectory, kLinkToExecutable, kDanglingLink };

struct Entry {
  std::string path;  // relative to the test's directory, which is also the working directory
  // Most rows want a plain executable, so {"a/talvenor"} is enough and only the exceptions name a
  // kind.
  Kind kind = Kind::kExecutable;
};

struct SearchCase {
  std::string name;
  std::vector<Entry> entries;
  // An empty string differs from nullopt here: the variable is then set but holds nothing. Both
  // must give a search over no directories.
  std::optional<std::string> path_env;  // "$T" stands for the test's directory; nullopt unsets
  std::optional<std::string> orvane_path;
  std::string want;  // "$T" as above; "fallback" for Fallback()
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
};

std::string Expand(std::string text, const std::string& root) {
  // With root "/tmp/x", "$T/b:$T/a" becomes "/tmp/x/b:/tmp/x/a". The search starts from the
  // beginning after each replacement, so `root` must not contain "$T" itself, or the loop would
  // not end.
  for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, root);
  return text;
}

void Make(const TempDir& root, const Entry& entry) {
  std::string file = root / entry.path;
  switch (entry.kind) {
    case Kind::kExecutable:
      WriteFile(file, "#!/bin/sh\n", 0755);
      break;
    case Kind::kNotExecutable:
      // No execute bit for anyone, so the check fails even for root, who may otherwise run a file
      // with any such bit set.
      WriteFile(file, "#!/bin/sh\n", 0644);
      break;
    case Kind::kDirectory:
      // Directories normally carry execute bits, so only the explicit directory test in the search
      // rules this one out.
      std::filesystem::create_directories(file);
      break;
    case Kind::kLinkToExecutable:
      // The target lies in a directory that is not on the row's PATH and has another name, so a
      // hit must come through the link, and the link's own path is what is expected.
      WriteFile(root / "elsewhere/real-browser", "#!/bin/sh\n", 0755);
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::filesystem::create_symlink(root / "elsewhere/real-browser", file);
      break;
    case Kind::kDanglingLink:
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      // stat follows the link to nothing and fails, so the search must move on to the next
      // directory.
      std::filesystem::create_symlink(root / "no-such-file", file);
      break;
  }
}

class SearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTest, FindsExecutable) {
  const SearchCase& c = GetParam();
  // Declared before the guards for the working directory and the variables, so it is destroyed
  // after them.
  TempDir root;
  for (const Entry& entry : c.entries) Make(root, entry);
  ScopedCwd cwd(root.path());
  std::optional<std::string> path_env;
  if (c.path_env) path_env = Expand(*c.path_env, root.path());
  ScopedEnv path("PATH", path_env);
  ScopedEnv orvane_path("ORVANE_PATH", c.orvane_path);

  std::string want = c.want == "fallback" ? Fallback() : Expand(c.want, root.path());
  EXPECT_EQ(getOrvaneExecutablePath(), want);
}

// Rows put a less wanted name in an earlier directory to show that names are the outer loop. In
// BetaBeforeTalvenor the first two names miss everywhere, the beta is found in a, and b/talvenor
// is never looked for. In OnlyRelativeHits both files are reachable only through the current
// directory, so every name fails and the fallback is left. EmptyPath has no entries at all, unlike
// ":", which has two empty ones, so the file in the working directory is not found.
const SearchCase kSearchCases[] = {
    {"OrvanePathVerbatim",
     {{"a/vantle-orvane"}},
     "$T/a",
     "  /no/such dir/browser  ",
     "  /no/such dir/browser  "},
    {"OrvanePathBareName", {{"a/vantle-orvane"}}, "$T/a", "browser", "browser"},
    {"EmptyOrvanePathSearches", {{"a/vantle-orvane"}}, "$T/a", "", "$T/a/vantle-orvane"},
    {"UnsetOrvanePathSearches", {{"a/vantle-orvane"}}, "$T/a", std::nullopt, "$T/a/vantle-orvane"},
    // The name order beats the directory order.
    {"BetaBeforeTalvenor",
     {{"b/talvenor"}, {"a/vantle-orvane-beta"}},
     "$T/b:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane-beta"},
    {"StableBeforeLaterNames",
     {{"a/talvenor"}, {"a/talvenor-browser"}, {"b/vantle-orvane-beta"}, {"c/vantle-orvane-stable"}},
     "$T/a:$T/b:$T/c",
     std::nullopt,
     "$T/c/vantle-orvane-stable"},
    {"TalvenorBrowserBeforeTalvenor",
     {{"a/talvenor"}, {"b/talvenor-browser"}},
     "$T/a:$T/b",
     std::nullopt,
     "$T/b/talvenor-browser"},
    {"TalvenorLast", {{"a/talvenor"}}, "/nonexistent:$T/a", std::nullopt, "$T/a/talvenor"},
    {"FirstDirectoryWins",
     {{"a/vantle-orvane"}, {"b/vantle-orvane"}},
     "$T/b:$T/a",
     std::nullopt,
     "$T/b/vantle-orvane"},
    {"NotExecutableSkipped",
     {{"b/vantle-orvane", Kind::kNotExecutable}, {"a/vantle-orvane"}},
     "$T/b:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane"},
    {"DirectorySkipped",
     {{"b/vantle-orvane", Kind::kDirectory}, {"a/vantle-orvane"}},
     "$T/b:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane"},
    {"LinkToExecutableFound",
     {{"a/vantle-orvane", Kind::kLinkToExecutable}},
     "$T/a",
     std::nullopt,
     "$T/a/vantle-orvane"},
    {"DanglingLinkSkipped",
     {{"b/vantle-orvane", Kind::kDanglingLink}, {"a/vantle-orvane"}},
     "$T/b:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane"},
    {"UncleanEntryJoinedCleanly",
     {{"a/vantle-orvane"}},
     "$T//a/./",
     std::nullopt,
     "$T/a/vantle-orvane"},
    // A hit in the current directory makes the name count as not found, even though an absolute
    // directory later on PATH holds it too.
    {"EmptyEntryFirst",
     {{"vantle-orvane"}, {"a/vantle-orvane"}, {"a/vantle-orvane-stable"}},
     ":$T/a",
     std::nullopt,
     "$T/a/vantle-orvane-stable"},
    {"DotEntryFirst",
     {{"vantle-orvane"}, {"a/vantle-orvane"}, {"a/vantle-orvane-stable"}},
     ".:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane-stable"},
    {"EmptyEntryInMiddle",
     {{"vantle-orvane"}, {"a/vantle-orvane"}, {"a/talvenor"}},
     "$T/b::$T/a",
     std::nullopt,
     "$T/a/talvenor"},
    {"RelativeDirectoryEntry",
     {{"rel/vantle-orvane"}, {"a/vantle-orvane"}, {"a/vantle-orvane-stable"}},
     "rel:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane-stable"},
    // A relative entry without a hit does not hide later absolute ones.
    {"RelativeEntryWithoutHit",
     {{"a/vantle-orvane"}},
     ".:rel:$T/a",
     std::nullopt,
     "$T/a/vantle-orvane"},
    // Debian's and Ubuntu's names come after every one of the names above.
    {"ChromiumWhenNoOtherName", {{"a/chromium"}}, "$T/a", std::nullopt, "$T/a/chromium"},
    {"ChromiumBrowserLast",
     {{"a/chromium-browser"}},
     "$T/a",
     std::nullopt,
     "$T/a/chromium-browser"},
    {"ChromiumBeforeChromiumBrowser",
     {{"a/chromium-browser"}, {"b/chromium"}},
     "$T/a:$T/b",
     std::nullopt,
     "$T/b/chromium"},
    {"TalvenorBeforeChromium",
     {{"a/chromium"}, {"b/talvenor"}},
     "$T/a:$T/b",
     std::nullopt,
     "$T/b/talvenor"},
    {"OrvanePathBeforeChromium", {{"a/chromium"}}, "$T/a", "/opt/browser", "/opt/browser"},
    {"OnlyRelativeHits", {{"vantle-orvane"}, {"talvenor"}}, ":.", std::nullopt, "fallback"},
    {"NothingOnPath", {{"a/other-browser"}}, "$T/a", std::nullopt, "fallback"},
    {"EmptyPath", {{"vantle-orvane"}}, "", std::nullopt, "fallback"},
    {"UnsetPath", {{"vantle-orvane"}}, std::nullopt, std::nullopt, "fallback"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return info.param.name; });

TEST(LookPathTest, ErrorsNameTheProgram) {
  TempDir root;
  WriteFile(root / "vantle-orvane", "#!/bin/sh\n", 0755);
  ScopedCwd cwd(root.path());
  {
    // This directory is never created, so the lookup misses. The executable in the working
    // directory does not count, because no PATH entry refers to it.
    ScopedEnv path("PATH", root / "empty");
    auto found = lookPath("vantle-orvane");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "\"vantle-orvane\": executable file not found in PATH");
  }
  {
    // Both entries lead to the same directory, but the empty one comes first and decides: it is
    // read as ".", which is not absolute, so the search ends with the error ending in "in .".
    ScopedEnv path("PATH", ":" + root.path());
    auto found = lookPath("vantle-orvane");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "\"vantle-orvane\": executable found only relative to the current directory, in .");
  }
}

TEST(CleanPathTest, Cleans) {
  // Cleaning works on the text alone, so none of these paths need exist. A ".." at the root
  // vanishes, as in "/../qel", while a leading one in a relative path stays: "../a/../qel" loses
  // only "a/..". A trailing slash is cut except from "/" itself, and "a/..", which cancels out,
  // gives ".".
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/tmp/qel", "/tmp/qel"},
      {"/tmp//qel", "/tmp/qel"},
      {"/tmp/./qel", "/tmp/qel"},
      {"/tmp/x/../qel", "/tmp/qel"},
      {"/../qel", "/qel"},
      {"tmp/qel/", "tmp/qel"},
      {"./qel", "qel"},
      {"../a/../qel", "../qel"},
      {"a/..", "."},
      {"//tmp///qel//", "/tmp/qel"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace encoder
