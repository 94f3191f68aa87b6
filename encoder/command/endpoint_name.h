// An endpoint of QEL_BROWSER_WS_URL as a log line names it: with several, its position and its
// shown form (endpoint_display.h), since a pool's URL is often listed twice and only the position
// tells the entries apart; with one, the shown form alone.
//
//   listedEndpoint(1, 2, "ws://pool:3000/?token=t") == "2 of 2 (ws://pool:3000/)"
//   listedEndpoint(0, 1, "ws://pool:3000/?token=t") == "ws://pool:3000/"
#ifndef ENCODER_COMMAND_ENDPOINT_NAME_H_
#define ENCODER_COMMAND_ENDPOINT_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace encoder {

// Any thread. `index` counts from 0; `count` is the length of the list.
std::string listedEndpoint(std::size_t index, std::size_t count, std::string_view url);

}  // namespace encoder

#endif  // ENCODER_COMMAND_ENDPOINT_NAME_H_
