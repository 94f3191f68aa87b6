// The message that the recorder script sends through the page binding for every recorded chunk:
// {"data": base64 of the chunk's bytes, "done": whether it is the recording's last chunk}, and for
// a failure inside the page {"warning": what failed, "done": false}. This is its reader, with the
// leniencies the page may rely on: member names are matched without regard to letter case, unknown
// members are ignored, a later duplicate wins and null leaves a field as it was; anything else that
// is not exactly such an object is an error.
//
//   auto message = encoder::parseWebMMessage(event.payload);
//   if (!message) return;  // malformed
//   if (!message->Data.empty()) ... AppendBase64Decoded(message->Data, chunk) ...
#ifndef ENCODER_PAGE_WEBM_MESSAGE_H_
#define ENCODER_PAGE_WEBM_MESSAGE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace encoder {

struct webmMessage {
  // The chunk in base64, as the page's data URL had it; empty: nothing to pass on.
  std::string Data;
  // The recorder had stopped when this chunk was taken: nothing follows.
  bool Done = false;
  // A failure the page reports, such as "frame 17: image could not be decoded"; empty: none.
  std::string Warning;
  // A failure that breaks the recording, such as a chunk the page could not read: the video has a
  // hole. Empty: none.
  std::string Failure;
};

// Any thread. Reads `payload` (one JSON text) into a fresh message (empty Data, Done false):
// "data" must be a string, "done" a boolean, either may be null (field unchanged) or absent;
// "warning" and "failure" are read when they are strings and otherwise ignored; the whole payload
// may also be just null. Errors: malformed JSON, a value of the wrong type (also a top-level value
// that is neither an object nor null), or anything but white space after the value.
base::Result<webmMessage> parseWebMMessage(std::string_view payload);

}  // namespace encoder

#endif  // ENCODER_PAGE_WEBM_MESSAGE_H_
