// The chunk collection of a recording: two tasks that turn the page's binding calls into the
// writer task's chunks (output_chunk.h). The binding listener passes on the payloads of the
// binding's events; the chunk decoder parses each as a webmMessage (webm_message.h), decodes its
// base64 and hands the bytes to the writer on the output-chunk queue, which it closes after the
// message marked done.
//
//   encoder::startChunkCollection(stop, std::move(bindings), "sendWebMChunk", chunks,
//                                 final_chunks, tasks);
//   ... stop.Close(); tasks->Wait();
#ifndef ENCODER_RECORDING_CHUNK_COLLECTOR_H_
#define ENCODER_RECORDING_CHUNK_COLLECTOR_H_

#include <memory>
#include <optional>
#include <string>

#include "base/byte_budget.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "browser/hvx/runtime.h"
#include "encoder/common/encoded_chunk.h"
#include "encoder/common/recording_types.h"

namespace encoder {

// Binding payloads from the listener to the decoder.
using PayloadQueue = base::Queue<std::string>;

// Listener task. Passes on the payload of every call of `binding_name` until the stop signal or
// the end of the subscription. Closes `payloads`, then lowers `tasks`.
void listenForBindingCalls(base::Signal stop,
                           std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                           std::string binding_name, std::shared_ptr<PayloadQueue> payloads,
                           std::shared_ptr<base::WaitGroup> tasks);

// Decoder task. Turns payloads into chunks until the message marked done, the stop signal, or the
// first payload that is not a webmMessage with base64 data ("webm recorder: cannot read the page's
// message (%v): the video ends here", ERROR). Logs a message's warning, "webm recorder: page:
// <warning>" (WARNING), once per kind (the text without a leading "frame <n>: "), and at its end
// "webm recorder: page: <kind>: <n> times in all" for a kind that came again; a message's failure
// as "webm recorder: page: <failure>" (ERROR), closing `failed` when given. Counts every chunk
// into `output_budget` (when set), for the writer to count out. Closes `final_chunks`, then
// `chunks`, then lowers `tasks`.
void decodeContainerChunks(base::Signal stop, std::shared_ptr<PayloadQueue> payloads,
                           std::shared_ptr<OutputQueue> chunks, base::Signal final_chunks,
                           std::shared_ptr<base::WaitGroup> tasks,
                           std::shared_ptr<base::ByteBudget> output_budget = nullptr,
                           std::optional<base::Signal> failed = std::nullopt);

// Decoder task of the WebCodecs route: as decodeContainerChunks, but reads the coder script's
// messages (coded_chunk_message.h) and hands their chunks on as coded frames of `track`
// (coded_frames.h), for the writer task to mux. A chunk no container could take is a failure
// ("webm recorder: cannot mux the page's chunk (%v): the video ends here", ERROR) and ends the
// task, closing `failed`.
void decodeCodedChunks(base::Signal stop, std::shared_ptr<PayloadQueue> payloads,
                       std::shared_ptr<OutputQueue> chunks, base::Signal final_chunks,
                       std::shared_ptr<base::WaitGroup> tasks, VideoTrack track,
                       std::shared_ptr<base::ByteBudget> output_budget, base::Signal failed);

// Any thread. Starts both tasks, detached, joined by a payload queue of capacity 1, each counted
// in `tasks`. `final_chunks` closes once the output is complete or the decoder gives up; `stop`
// ends both.
// With `coded`, the decoder is decodeCodedChunks for that track; `failed` closes on a failure
// the page reports, or a chunk that cannot be muxed.
void startChunkCollection(base::Signal stop,
                          std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                          std::string binding_name, std::shared_ptr<OutputQueue> chunks,
                          base::Signal final_chunks, std::shared_ptr<base::WaitGroup> tasks,
                          std::shared_ptr<base::ByteBudget> output_budget = nullptr,
                          std::optional<VideoTrack> coded = std::nullopt,
                          std::optional<base::Signal> failed = std::nullopt);

}  // namespace encoder

#endif  // ENCODER_RECORDING_CHUNK_COLLECTOR_H_
