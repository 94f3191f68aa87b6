// The text of the recorder script template (see recorder_script.h for what it does).
#ifndef ENCODER_PAGE_RECORDER_SCRIPT_TEXT_H_
#define ENCODER_PAGE_RECORDER_SCRIPT_TEXT_H_

namespace encoder {

extern const char kRecorderScriptText[];

}  // namespace encoder

#endif  // ENCODER_PAGE_RECORDER_SCRIPT_TEXT_H_
