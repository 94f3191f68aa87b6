// An incremental reader of a WebM byte stream as the browser's recorder writes it, in pieces cut
// anywhere. It hands out one element at a time, at the level the writer works on: the EBML header
// whole; the Segment and each Cluster opened (their header only, since a live stream gives them
// an unknown size) and closed again; every other element whole, with its header and payload, so
// that it can be passed on verbatim. A master of unknown size ends where an element that cannot
// be its child begins, or at the end of the stream.
//
//   ebml::Reader reader;
//   reader.Append(chunk);
//   while (true) {
//     auto item = reader.Next();
//     if (!item) return item.error();      // not a WebM stream
//     if (!*item) break;                   // more bytes needed
//     ... (*item)->kind, (*item)->header.id, (*item)->bytes ...
//   }
#ifndef ENCODER_OUTPUT_WEBM_WRITER_EBML_READER_H_
#define ENCODER_OUTPUT_WEBM_WRITER_EBML_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "encoder/output/webm_writer/ebml.h"

namespace encoder::ebml {

// The largest element the reader buffers whole: far above any frame the recorder writes, and a
// bound on the memory a broken stream can make it take.
inline constexpr uint64_t kMaxElementSize = 64 << 20;

struct Item {
  enum Kind {
    kElement,  // a whole element: `bytes` is its header and payload
    kOpen,     // the start of a Segment or a Cluster: `bytes` is its header
    kClose,    // the end of the Segment or Cluster opened last: `bytes` is empty
  };
  Kind kind = kElement;
  Header header;
  int depth = 0;  // 0 for the EBML header and the Segment, 1 for their children, 2 below Cluster
  std::string_view bytes;  // valid until the next call on the reader
};

class Reader {
 public:
  // One task only. Adds the next bytes of the stream.
  void Append(std::string_view bytes);
  // The next item, or nullopt when it needs more bytes. With `at_end` the stream is over: the
  // open masters are closed, and bytes left over that form no whole element are an error.
  // Errors: not an EBML stream, an element too large, a child that overruns its parent. After
  // an error the reader is spent.
  base::Result<std::optional<Item>> Next(bool at_end = false);

  // The bytes taken but not yet handed out as items.
  std::string_view Pending() const { return std::string_view(buffer_).substr(read_); }

 private:
  struct Open {
    uint32_t id;
    std::optional<uint64_t> end;  // stream offset where it ends; nullopt for unknown size
  };

  base::Result<std::optional<Item>> fail(std::string message);

  std::string buffer_;
  std::size_t read_ = 0;    // offset in buffer_ of the next item
  uint64_t consumed_ = 0;   // stream offset of buffer_[read_]
  std::vector<Open> open_;  // Segment, then Cluster
  bool failed_ = false;
};

}  // namespace encoder::ebml

#endif  // ENCODER_OUTPUT_WEBM_WRITER_EBML_READER_H_
