/*
 * Turns browser binding calls into decoded video chunks with two detached threads joined by a
 * small queue. The first passes on the payloads of one binding; the second parses each, decodes
 * its base64 and queues the bytes. Each closes its outgoing queue on every way out, so the end of
 * the input travels downstream, while `stop` ends both early.
 */
#include "encoder/chunk_collector.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/scope_exit.h"
#include "base/select.h"
#include "encoder/base64.h"
#include "encoder/webm_message.h"

namespace encoder {

void listenForBindingCalls(base::Signal stop,
                           std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                           std::string binding_name, std::shared_ptr<PayloadQueue> payloads,
                           std::shared_ptr<base::WaitGroup> tasks) {
  base::ScopeExit on_exit;
  // Deferred calls run last-registered first, so the queue is closed before the task counts as
  // done.
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { payloads->Close(); });
  for (;;) {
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

void decodeChunks(base::Signal stop, std::shared_ptr<PayloadQueue> payloads,
                  std::shared_ptr<ChunkQueue> chunks, base::Signal final_chunks,
                  std::shared_ptr<base::WaitGroup> tasks) {
  base::ScopeExit on_exit;
  on_exit.Defer([&] { tasks->Done(); });
  on_exit.Defer([&] { chunks->Close(); });
  // Runs first: a reader that finds `chunks` closed can rely on `final_chunks` having fired.
  on_exit.Defer([&] { final_chunks.Close(); });
  for (;;) {
    std::optional<std::string> payload;
    if (base::Select(base::Fired(stop), base::Take(*payloads, payload)) == 0 || !payload) return;
    auto message = parseWebMMessage(*payload);
    if (!message) return;
    // A message without data queues nothing, yet its Done flag still counts; one with both has its
    // data delivered before the return.
    if (!message->Data.empty()) {
      std::string chunk;
      // Decoding may append some bytes before it fails; they are in a local string, so no partial
      // chunk gets out.
      if (!AppendBase64Decoded(message->Data, chunk)) return;
      bool delivered = false;
      if (base::Select(base::Fired(stop), base::Put(*chunks, chunk, &delivered)) == 0 ||
          !delivered) {
        return;
      }
    }
    if (message->Done) return;
  }
}

void startChunkCollection(base::Signal stop,
                          std::shared_ptr<hvx::runtime::BindingCalledClient> bindings,
                          std::string binding_name, std::shared_ptr<ChunkQueue> chunks,
                          base::Signal final_chunks, std::shared_ptr<base::WaitGroup> tasks) {
  const auto payloads = std::make_shared<PayloadQueue>(1);
  // Counted before the thread starts, so that a waiter cannot see zero while a task is still to
  // come.
  tasks->Add(1);
  std::thread(listenForBindingCalls, stop, std::move(bindings), std::move(binding_name), payloads,
              tasks)
      .detach();
  tasks->Add(1);
  std::thread(decodeChunks, stop, payloads, std::move(chunks), std::move(final_chunks), tasks)
      .detach();
}

}  // namespace encoder
