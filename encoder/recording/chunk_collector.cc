/*
 * Carries the page's binding calls to the writer's queue through two detached threads: a listener
 * that picks out the payloads and a decoder that turns each into an output chunk. The decoder is
 * chosen at the start, either for ready container bytes or for coded frames that still have to be
 * muxed. A listener that ends closes the payload queue, which ends the decoder; the decoder in
 * turn closes the output queue and fires final_chunks on every way out. Nothing closes the payload
 * queue from the decoder's side, so after a decoder ends early the listener may stay until the
 * stop signal fires.
 */
#include "encoder/recording/chunk_collector.h"

#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/scope_exit.h"
#include "base/select.h"
#include "encoder/page/base64.h"
#include "encoder/page/coded_chunk_message.h"
#include "encoder/page/webm_message.h"
#include "encoder/recording/coded_frames.h"

namespace encoder {
namespace {

// The page's warnings, logged the first time each kind comes; how many came in all is said once
// at the end for a kind that came again. The kind is the text without a leading "frame <n>: ".
class PageWarnings {
 public:
  // Counts every warning under its kind but logs only the first, with its frame number: "frame 17:
  // x" and then "frame 18: x" give one line now and "x: 2 times in all" at the end.
  void Add(const std::string& text) {
    auto [it, first] = counts_.try_emplace(std::string(kindOf(text)), 0);
    if (++it->second == 1) base::log::Warningf("webm recorder: page: %v", text);
  }
  ~PageWarnings() {
    for (const auto& [kind, count] : counts_) {
      if (count > 1) base::log::Warningf("webm recorder: page: %v: %d times in all", kind, count);
    }
  }

 private:
  // "frame 17: x" gives "x": the digits end at index 8, where ": " must follow. Without a digit or
  // without ": ", as in "frame 17 lost", the whole text is the kind. The result points into the
  // argument, so Add copies it for the key.
  static std::string_view kindOf(std::string_view text) {
    if (!text.starts_with("frame ")) return text;
    std::size_t at = 6;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == 6 || !text.substr(at).starts_with(": ")) return text;
    return text.substr(at + 2);
  }

  std::map<std::string, int, std::less<>> counts_;
};

}  // namespace

void listenForBindingCalls(base::Signal stop,
                           std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                           std::string binding_name, std::shared_ptr<PayloadQueue> payloads,
                           std::shared_ptr<base::WaitGroup> tasks) {
  base::ScopeExit on_exit;
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { payloads->Close(); });
  for (;;) {
    // Index 0 is the stop signal; any other result means that the subscription has an event or has
    // ended.
    if (base::Select(base::Fired(stop), base::Fired(bindings->Ready())) == 0) return;
    auto event = bindings->Recv();  // does not wait: an event is there, or the end
    if (!event) return;
    if (event->name != binding_name) continue;
    // Watching the stop signal here too keeps a listener whose decoder has gone from holding the
    // clean-up up for ever.
    bool delivered = false;
    if (base::Select(base::Fired(stop), base::Put(*payloads, event->payload, &delivered)) == 0 ||
        !delivered) {
      return;
    }
  }
}

namespace {

void unreadable(std::string_view why) {
  base::log::Errorf("webm recorder: cannot read the page's message (%v): the video ends here", why);
}

// Does not end decoding: data in the same message and in later ones still goes to the writer.
// Without a signal the failure is only logged.
void pageFailure(const std::string& failure, const std::optional<base::Signal>& failed) {
  base::log::Errorf("webm recorder: page: %v", failure);
  if (failed) failed->Close();
}

// Hands one chunk to the writer; false once the stop signal came first.
bool deliver(const base::Signal& stop, OutputQueue& chunks, OutputChunk chunk,
             const std::shared_ptr<base::ByteBudget>& output_budget) {
  // Measured before Put is given the chunk, so that Add and Release use the same number. Add comes
  // before Put because the writer may take the chunk, and count it out, at once.
  const std::size_t bytes = BytesOf(chunk);
  if (output_budget) output_budget->Add(bytes);  // counted out by the writer as it takes it
  bool delivered = false;
  if (base::Select(base::Fired(stop), base::Put(chunks, chunk, &delivered)) == 1 && delivered) {
    return true;
  }
  if (output_budget) output_budget->Release(bytes);  // nobody will take it
  return false;
}

}  // namespace

void decodeContainerChunks(base::Signal stop, std::shared_ptr<PayloadQueue> payloads,
                           std::shared_ptr<OutputQueue> chunks, base::Signal final_chunks,
                           std::shared_ptr<base::WaitGroup> tasks,
                           std::shared_ptr<base::ByteBudget> output_budget,
                           std::optional<base::Signal> failed) {
  base::ScopeExit on_exit;
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { chunks->Close(); });
  on_exit.Defer([&] { final_chunks.Close(); });
  PageWarnings warnings;  // its summary goes before the output closes
  for (;;) {
    std::optional<std::string> payload;
    if (base::Select(base::Fired(stop), base::Take(*payloads, payload)) == 0 || !payload) return;
    auto message = parseWebMMessage(*payload);
    if (!message) return unreadable(message.error().message());
    if (!message->Warning.empty()) warnings.Add(message->Warning);
    if (!message->Failure.empty()) pageFailure(message->Failure, failed);
    // Empty for a message that only reports a warning or a failure, and for null data.
    if (!message->Data.empty()) {
      std::string chunk;
      if (!AppendBase64Decoded(message->Data, chunk)) return unreadable("data is not base64");
      if (!deliver(stop, *chunks, std::move(chunk), output_budget)) return;
    }
    // Tested last, so that data sent along with done is delivered before the output closes.
    if (message->Done) return;
  }
}

void decodeCodedChunks(base::Signal stop, std::shared_ptr<PayloadQueue> payloads,
                       std::shared_ptr<OutputQueue> chunks, base::Signal final_chunks,
                       std::shared_ptr<base::WaitGroup> tasks, VideoTrack track,
                       std::shared_ptr<base::ByteBudget> output_budget, base::Signal failed) {
  base::ScopeExit on_exit;
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { chunks->Close(); });
  on_exit.Defer([&] { final_chunks.Close(); });
  PageWarnings warnings;
  // Lives across all messages, since a configuration from one message applies to chunks in later
  // ones.
  CodedFrames frames(std::move(track));
  for (;;) {
    std::optional<std::string> payload;
    if (base::Select(base::Fired(stop), base::Take(*payloads, payload)) == 0 || !payload) return;
    auto message = parseCodedChunkMessage(*payload);
    if (!message) {
      // Fired before the return closes the output queue, so whoever sees that queue end can
      // already see the failure.
      failed.Close();
      return unreadable(message.error().message());
    }
    if (!message->warning.empty()) warnings.Add(message->warning);
    if (!message->failure.empty()) pageFailure(message->failure, failed);
    // Comes before the chunk, so that a message with both has its chunk taken under the new
    // configuration.
    if (message->config) frames.Configure(*message->config);
    if (message->chunk) {
      auto frame = frames.Take(std::move(*message->chunk));
      if (!frame) {
        base::log::Errorf("webm recorder: cannot mux the page's chunk (%v): the video ends here",
                          frame.error().message());
        failed.Close();
        return;
      }
      if (!deliver(stop, *chunks, std::move(*frame), output_budget)) return;
    }
    if (message->done) return;
  }
}

void startChunkCollection(base::Signal stop,
                          std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                          std::string binding_name, std::shared_ptr<OutputQueue> chunks,
                          base::Signal final_chunks, std::shared_ptr<base::WaitGroup> tasks,
                          std::shared_ptr<base::ByteBudget> output_budget,
                          std::optional<VideoTrack> coded, std::optional<base::Signal> failed) {
  const auto payloads = std::make_shared<PayloadQueue>(1);
  // Counted before the thread starts; otherwise a wait on tasks could pass before the thread had
  // been counted.
  tasks->Add(1);
  std::thread(listenForBindingCalls, stop, std::move(bindings), std::move(binding_name), payloads,
              tasks)
      .detach();
  tasks->Add(1);
  if (coded) {
    // When the caller gave no failure signal, the decoder fires a fresh one that nobody else
    // holds.
    std::thread(decodeCodedChunks, stop, payloads, std::move(chunks), std::move(final_chunks),
                tasks, std::move(*coded), std::move(output_budget), failed.value_or(base::Signal()))
        .detach();
    return;
  }
  std::thread(decodeContainerChunks, stop, payloads, std::move(chunks), std::move(final_chunks),
              tasks, std::move(output_budget), std::move(failed))
      .detach();
}

}  // namespace encoder
