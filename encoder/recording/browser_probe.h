// Whether a browser still answers on its browser-level connection: after a segment's recording
// failed, this tells a lost tab (the browser answers) from a lost browser (it does not).
#ifndef ENCODER_RECORDING_BROWSER_PROBE_H_
#define ENCODER_RECORDING_BROWSER_PROBE_H_

#include <chrono>

namespace hvxclient {
class Holder;
}  // namespace hvxclient

namespace encoder {

// A healthy browser answers in milliseconds even under load; one that is silent this long is
// treated as gone.
inline constexpr std::chrono::seconds kBrowserProbeTimeout{5};

// Any thread. True when `browser` does not answer Browser.getVersion within
// kBrowserProbeTimeout: its connection is closed, fails or is silent.
bool browserGone(hvxclient::Holder& browser);

}  // namespace encoder

#endif  // ENCODER_RECORDING_BROWSER_PROBE_H_
