// Finding the browser executable for the private headless browser. The search honours
// ORVANE_PATH first, then a fixed list of browser names over PATH, and refuses hits that PATH
// reaches only through a relative directory (such as "" or "."), so that the current directory can
// never choose which program the encoder starts.
//
//   std::string text = encoder::getOrvaneExecutablePath();  // e.g. "/usr/bin/vantle-orvane"
//   base::Result<std::string> file = encoder::lookPath("vantle-orvane");
#ifndef ENCODER_LAUNCH_ORVANE_PATH_H_
#define ENCODER_LAUNCH_ORVANE_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder {

// The text by which the browser is to be started: ORVANE_PATH verbatim when it is set and not
// empty; else the first of the known browser names that lookPath finds ("chromium" and
// "chromium-browser" after the product's own); else
// "/usr/bin/vantle-orvane" when anything exists there; else the bare name "vantle-orvane".
// Never fails, never empty. Reads the environment, so call it from the driver's task only.
std::string getOrvaneExecutablePath();

// Searches the directories of PATH in order for `name` (which holds no "/"); an empty entry
// stands for the current directory. The first directory with a non-directory file of that name
// that the user may execute decides: returns that directory joined with the name, or an error
// when that directory is not absolute. Errors: not found on PATH; found only relative to the
// current directory. Reads the environment, so call it from the driver's task only.
base::Result<std::string> lookPath(std::string_view name);

// `path` with doubled separators, "." elements and ".." elements removed lexically ("/a//b/../c"
// gives "/a/c"); an empty result is ".". Any thread.
std::string cleanPath(std::string_view path);

}  // namespace encoder

#endif  // ENCODER_LAUNCH_ORVANE_PATH_H_
