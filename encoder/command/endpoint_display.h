// An endpoint as the log may show it: without user name, password, query and fragment, which may
// carry secrets (pools put tokens there). Any text is taken; what is no URL loses what follows a
// '?' or '#' and what comes before its last '@'.
//
//   endpointForDisplay("wss://user:secret@host:443/devtools/browser/x?token=t")
//       == "wss://host:443/devtools/browser/x"
#ifndef ENCODER_COMMAND_ENDPOINT_DISPLAY_H_
#define ENCODER_COMMAND_ENDPOINT_DISPLAY_H_

#include <string>
#include <string_view>

namespace encoder {

// Any thread.
std::string endpointForDisplay(std::string_view url);

}  // namespace encoder

#endif  // ENCODER_COMMAND_ENDPOINT_DISPLAY_H_
