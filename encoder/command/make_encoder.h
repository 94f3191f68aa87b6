// The encoder the settings ask for: one recorder in one hidden tab, or with QEL_PARALLEL > 1 the
// frames cut into segments recorded in tabs of their own, spread over every browser and joined
// (parallel_encoder.h).
//
//   deps.encode = encoder::makeEncoder(*settings, deps.output_budget, deps.stats);
//   deps.encode_on_browsers = encoder::makeParallelEncoder(*settings, deps.output_budget,
//                                                           deps.stats);
#ifndef ENCODER_COMMAND_MAKE_ENCODER_H_
#define ENCODER_COMMAND_MAKE_ENCODER_H_

#include <memory>

#include "base/byte_budget.h"
#include "encoder/command/driver.h"
#include "encoder/command/settings.h"
#include "encoder/common/run_stats.h"

namespace encoder {

// Any thread. The single recorder for `settings`, counting its output into `output_budget` and
// its frames into `stats` when they are set. Its set-up calls end with the set-up context it is
// given. Its errors are those of StartRecording.
Encode makeEncoder(const Settings& settings, std::shared_ptr<base::ByteBudget> output_budget,
                   std::shared_ptr<RunStats> stats);

// Any thread. With QEL_PARALLEL > 1, or one recorder on endpoints named by QEL_BROWSER_WS_URL
// with a QEL_FRAME_RATE, the segmented recording over every browser the driver connected (a
// browser lost there is dialled again at its endpoint); nullptr otherwise. The first segment's
// set-up ends with the set-up context, each later one has QEL_CONNECT_TIMEOUT of its own from its
// start. Its errors are those of EncodeParallel.
EncodeOnBrowsers makeParallelEncoder(const Settings& settings,
                                     std::shared_ptr<base::ByteBudget> output_budget,
                                     std::shared_ptr<RunStats> stats);

}  // namespace encoder

#endif  // ENCODER_COMMAND_MAKE_ENCODER_H_
