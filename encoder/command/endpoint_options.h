// The encoder's options for the browser connection the driver hands it. A private browser on a
// pipe comes with no endpoint (an empty URL): it has no page endpoint to dial, so its tabs are
// reached through flattened sessions on the browser connection, whatever QEL_BROWSER_SESSIONS says;
// and it runs on this machine, so the frame feed on 127.0.0.1 reaches it as it reaches a browser
// on a loopback endpoint.
//
//   encoder::EncoderOptions options = encoder::optionsForEndpoint(from_settings, browser_ws_url);
#ifndef ENCODER_COMMAND_ENDPOINT_OPTIONS_H_
#define ENCODER_COMMAND_ENDPOINT_OPTIONS_H_

#include <string_view>

#include "encoder/common/recording_types.h"

namespace encoder {

// Any thread. `options` as they are for an endpoint; for none, sessions on the browser connection
// and, unless QEL_FRAME_FEED chose, the loopback frame feed.
EncoderOptions optionsForEndpoint(EncoderOptions options, std::string_view browser_ws_url);

}  // namespace encoder

#endif  // ENCODER_COMMAND_ENDPOINT_OPTIONS_H_
