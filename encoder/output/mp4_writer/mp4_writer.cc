#include "encoder/output/mp4_writer/mp4_writer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "encoder/output/av1/av1_config.h"
#include "encoder/output/mp4_writer/box.h"
#include "encoder/output/mp4_writer/sample_entry.h"

namespace encoder {
namespace {

using mp4::Box;
using mp4::PutType;
using mp4::PutU16;
using mp4::PutU32;
using mp4::PutU64;
using mp4::PutU8;
using mp4::PutZeros;

constexpr uint32_t kTrackId = 1;
// Sample flags of a fragment's samples: a key frame depends on no other; any other frame does
// and is no sync sample.
constexpr uint32_t kKeySampleFlags = 0x02000000;
constexpr uint32_t kOtherSampleFlags = 0x01010000;
// trun: data offset, and each sample's duration, size and flags.
constexpr uint32_t kTrunFlags = 0x000701;
// tfhd: offsets count from the moof.
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
// A frame's duration when nothing says it: the last of a video without a rate, alone.
constexpr uint32_t kFallbackDurationUs = 33'333;
// The block in which frames are moved forward to make room for a grown index.
constexpr std::size_t kMoveBlock = 4 * 1024 * 1024;

void putMatrix(std::string& out) {
  for (uint32_t value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
    PutU32(out, value);
  }
}

// A time field of mvhd, tkhd or mdhd: 32 bits in version 0, 64 in version 1.
void putTime(std::string& out, bool wide, uint64_t value) {
  if (wide) {
    PutU64(out, value);
  } else {
    PutU32(out, static_cast<uint32_t>(value));
  }
}

std::string freeHeader(uint64_t size) {
  std::string header;
  PutU32(header, static_cast<uint32_t>(size));
  PutType(header, "free");
  return header;
}

base::Error writeError(std::string_view what, const base::Error& cause) {
  return base::Wrap(what, cause);
}

}  // namespace

base::Result<std::size_t> Mp4Output::ReadAt(uint64_t, char*, std::size_t) {
  return base::Fail("output cannot be read back");
}

Mp4Writer::Mp4Writer(Mp4WriterOptions options, Mp4Output& output)
    : options_(std::move(options)), output_(output) {}

base::Status Mp4Writer::append(std::string_view bytes) {
  if (failed_) return base::Fail("mp4 writer used after an error");
  if (bytes.empty()) return base::Ok();
  if (auto status = output_.Append(bytes); !status) {
    failed_ = true;
    return base::Fail(writeError("write mp4", status.error()));
  }
  written_ += bytes.size();
  return base::Ok();
}

base::Status Mp4Writer::Start(const VideoTrack& track) {
  if (started_ || failed_) return base::Fail("mp4 writer started twice");
  failed_ = true;  // until the header is out
  auto entry = mp4::SampleEntry(track);
  if (!entry) return base::Fail("mp4 track", entry.error());
  if (options_.frame_rate) {
    auto clock = mp4::ClockForRate(*options_.frame_rate);
    if (!clock) return base::Fail("mp4 frame rate", clock.error());
    clock_ = *clock;
    timescale_ = clock->timescale;
  }
  track_ = track;
  sample_entry_ = std::move(*entry);

  std::string header;
  {
    Box ftyp(header, "ftyp");
    PutType(header, "isom");
    PutU32(header, 0x200);
    PutType(header, "isom");
    PutType(header, "iso6");
    PutType(header, "iso2");
    if (std::string_view brand = mp4::CodecBrand(track.codec); !brand.empty()) {
      PutType(header, brand);
    }
    PutType(header, "mp41");
  }
  moov_start_ = header.size();
  header += moov(false, 0);
  if (options_.finish && options_.moov_reserve >= 8) {
    uint64_t reserve = std::min<uint64_t>(options_.moov_reserve, 64ull << 20);
    header += freeHeader(reserve);
    PutZeros(header, reserve - 8);
  }
  data_start_ = header.size();
  failed_ = false;
  QEL_RETURN_IF_ERROR(append(header));
  started_ = true;
  return base::Ok();
}

base::Status Mp4Writer::Add(EncodedChunk chunk) {
  if (!started_ || failed_) return base::Fail("mp4 writer not started");
  if (track_.codec == Codec::kAV1) {
    // An MP4 sample is one temporal unit already: the delimiter the coder puts first is left out,
    // as the AV1 mapping to ISO-BMFF asks.
    chunk.data.erase(0, chunk.data.size() - WithoutTemporalDelimiters(chunk.data).size());
  }
  if (chunk.data.size() >= std::numeric_limits<uint32_t>::max()) {
    failed_ = true;
    return base::Fail("frame of 4 GiB or more");
  }
  uint64_t time = 0;
  if (clock_) {
    time = frames_ * clock_->frame_ticks;
  } else {
    if (!first_timestamp_us_) first_timestamp_us_ = chunk.timestamp_us;
    // Times count from the first frame and must rise, by at most what a duration holds.
    int64_t since_first = 0;
    if (__builtin_sub_overflow(chunk.timestamp_us, *first_timestamp_us_, &since_first)) {
      since_first = chunk.timestamp_us > *first_timestamp_us_ ? std::numeric_limits<int64_t>::max()
                                                              : std::numeric_limits<int64_t>::min();
    }
    uint64_t wanted = since_first > 0 ? static_cast<uint64_t>(since_first) : 0;
    if (frames_ > 0) {
      wanted = std::clamp<uint64_t>(wanted, last_time_ + 1,
                                    last_time_ + std::numeric_limits<uint32_t>::max());
    }
    time = wanted;
    if (!fragment_.samples.empty()) {
      fragment_.samples.back().duration = static_cast<uint32_t>(time - last_time_);
    }
  }
  if (!fragment_.samples.empty()) {
    uint64_t held_us = (time - fragment_.start_time) * 1'000'000 / timescale_;
    bool long_enough = static_cast<int64_t>(held_us) >= options_.max_fragment_duration_us;
    bool big_enough = fragment_.data.size() + chunk.data.size() > options_.max_fragment_bytes;
    if (chunk.key || long_enough || big_enough) QEL_RETURN_IF_ERROR(flushFragment());
  }
  if (fragment_.samples.empty()) fragment_.start_time = time;
  fragment_.samples.push_back({.size = static_cast<uint32_t>(chunk.data.size()),
                               .duration = clock_ ? clock_->frame_ticks : 0,
                               .key = chunk.key});
  if (fragment_.data.empty()) {
    fragment_.data = std::move(chunk.data);
  } else {
    fragment_.data += chunk.data;
  }
  last_time_ = time;
  last_duration_us_ = chunk.duration_us;
  ++frames_;
  return base::Ok();
}

void Mp4Writer::recordSample(const Sample& sample) {
  sizes_.push_back(sample.size);
  if (sample.key) sync_.push_back(static_cast<uint32_t>(sizes_.size()));
  if (!times_.empty() && times_.back().delta == sample.duration &&
      times_.back().count < std::numeric_limits<uint32_t>::max()) {
    ++times_.back().count;
  } else {
    times_.push_back({.count = 1, .delta = sample.duration});
  }
  duration_ += sample.duration;
}

base::Status Mp4Writer::flushFragment() {
  if (fragment_.samples.empty()) return base::Ok();
  std::string moof;
  std::size_t data_offset_at = 0;
  {
    Box box(moof, "moof");
    {
      Box mfhd(moof, "mfhd", 0, 0);
      PutU32(moof, ++sequence_);
    }
    Box traf(moof, "traf");
    {
      Box tfhd(moof, "tfhd", 0, kDefaultBaseIsMoof);
      PutU32(moof, kTrackId);
    }
    {
      Box tfdt(moof, "tfdt", 1, 0);
      PutU64(moof, fragment_.start_time);
    }
    Box trun(moof, "trun", 0, kTrunFlags);
    PutU32(moof, static_cast<uint32_t>(fragment_.samples.size()));
    data_offset_at = moof.size();
    PutU32(moof, 0);
    for (const Sample& sample : fragment_.samples) {
      PutU32(moof, sample.duration);
      PutU32(moof, sample.size);
      PutU32(moof, sample.key ? kKeySampleFlags : kOtherSampleFlags);
    }
  }
  std::string mdat = mp4::MdatHeader(fragment_.data.size());
  mp4::SetU32(moof.data() + data_offset_at, static_cast<uint32_t>(moof.size() + mdat.size()));
  uint64_t moof_offset = written_;
  moof += mdat;
  QEL_RETURN_IF_ERROR(append(moof));
  QEL_RETURN_IF_ERROR(append(fragment_.data));
  if (options_.finish) {
    chunks_.push_back({.moof_offset = moof_offset,
                       .data_offset = moof_offset + moof.size(),
                       .samples = static_cast<uint32_t>(fragment_.samples.size())});
    for (const Sample& sample : fragment_.samples) recordSample(sample);
  }
  fragment_.samples.clear();
  // A fragment's buffer is reused, unless one huge frame made it larger than fragments get.
  if (fragment_.data.capacity() > 2 * options_.max_fragment_bytes) {
    std::string().swap(fragment_.data);
  } else {
    fragment_.data.clear();
  }
  return base::Ok();
}

base::Status Mp4Writer::Finish() {
  if (!started_ || failed_) return base::Fail("mp4 writer not started");
  if (!fragment_.samples.empty() && fragment_.samples.back().duration == 0) {
    // The last frame of a video without a rate: its own duration, else the one before it.
    uint32_t duration = kFallbackDurationUs;
    if (last_duration_us_ && *last_duration_us_ > 0) {
      duration = static_cast<uint32_t>(
          std::min<int64_t>(*last_duration_us_, std::numeric_limits<uint32_t>::max()));
    } else if (fragment_.samples.size() > 1) {
      duration = fragment_.samples[fragment_.samples.size() - 2].duration;
    } else if (!times_.empty()) {
      duration = times_.back().delta;
    }
    fragment_.samples.back().duration = duration;
  }
  QEL_RETURN_IF_ERROR(flushFragment());
  if (!options_.finish) return base::Ok();
  if (auto status = finishFile(); !status) {
    failed_ = true;
    return base::Fail("finish mp4", status.error());
  }
  return base::Ok();
}

std::string Mp4Writer::moov(bool finished, uint64_t shift) const {
  uint64_t duration = finished ? duration_ : 0;
  bool wide = duration > std::numeric_limits<uint32_t>::max();
  std::string out;
  Box moov(out, "moov");
  {
    Box mvhd(out, "mvhd", wide, 0);
    putTime(out, wide, 0);  // creation and modification time
    putTime(out, wide, 0);
    PutU32(out, timescale_);
    putTime(out, wide, duration);
    PutU32(out, 0x00010000);  // rate 1.0
    PutU16(out, 0x0100);      // volume 1.0
    PutZeros(out, 10);
    putMatrix(out);
    PutZeros(out, 24);
    PutU32(out, kTrackId + 1);
  }
  {
    Box trak(out, "trak");
    {
      Box tkhd(out, "tkhd", wide, 0x000003);  // enabled, in the movie
      putTime(out, wide, 0);
      putTime(out, wide, 0);
      PutU32(out, kTrackId);
      PutU32(out, 0);
      putTime(out, wide, duration);
      PutZeros(out, 8);
      PutU16(out, 0);  // layer
      PutU16(out, 0);  // alternate group
      PutU16(out, 0);  // volume: none for video
      PutU16(out, 0);
      putMatrix(out);
      PutU32(out, static_cast<uint32_t>(track_.width) << 16);
      PutU32(out, static_cast<uint32_t>(track_.height) << 16);
    }
    Box mdia(out, "mdia");
    {
      Box mdhd(out, "mdhd", wide, 0);
      putTime(out, wide, 0);
      putTime(out, wide, 0);
      PutU32(out, timescale_);
      putTime(out, wide, duration);
      PutU16(out, 0x55C4);  // language "und"
      PutU16(out, 0);
    }
    {
      Box hdlr(out, "hdlr", 0, 0);
      PutU32(out, 0);
      PutType(out, "vide");
      PutZeros(out, 12);
      out.append("VideoHandler", 12);
      PutU8(out, 0);
    }
    Box minf(out, "minf");
    {
      Box vmhd(out, "vmhd", 0, 1);
      PutZeros(out, 8);
    }
    {
      Box dinf(out, "dinf");
      Box dref(out, "dref", 0, 0);
      PutU32(out, 1);
      Box url(out, "url ", 0, 1);  // the data is in this file
    }
    Box stbl(out, "stbl");
    {
      Box stsd(out, "stsd", 0, 0);
      PutU32(out, 1);
      out += sample_entry_;
    }
    {
      Box stts(out, "stts", 0, 0);
      PutU32(out, finished ? static_cast<uint32_t>(times_.size()) : 0);
      for (std::size_t i = 0; finished && i < times_.size(); ++i) {
        PutU32(out, times_[i].count);
        PutU32(out, times_[i].delta);
      }
    }
    if (finished && sync_.size() < sizes_.size()) {  // without stss every frame is a key frame
      Box stss(out, "stss", 0, 0);
      PutU32(out, static_cast<uint32_t>(sync_.size()));
      for (uint32_t number : sync_) PutU32(out, number);
    }
    {
      // Runs of chunks with the same number of frames.
      Box stsc(out, "stsc", 0, 0);
      std::size_t count_at = out.size();
      PutU32(out, 0);
      uint32_t entries = 0;
      for (std::size_t i = 0; finished && i < chunks_.size(); ++i) {
        if (i > 0 && chunks_[i].samples == chunks_[i - 1].samples) continue;
        PutU32(out, static_cast<uint32_t>(i + 1));
        PutU32(out, chunks_[i].samples);
        PutU32(out, 1);
        ++entries;
      }
      mp4::SetU32(out.data() + count_at, entries);
    }
    {
      Box stsz(out, "stsz", 0, 0);
      PutU32(out, 0);  // sizes differ
      PutU32(out, finished ? static_cast<uint32_t>(sizes_.size()) : 0);
      for (std::size_t i = 0; finished && i < sizes_.size(); ++i) PutU32(out, sizes_[i]);
    }
    bool wide_offsets = finished && !chunks_.empty() &&
                        chunks_.back().data_offset + shift > std::numeric_limits<uint32_t>::max();
    {
      Box stco(out, wide_offsets ? "co64" : "stco", 0, 0);
      PutU32(out, finished ? static_cast<uint32_t>(chunks_.size()) : 0);
      for (std::size_t i = 0; finished && i < chunks_.size(); ++i) {
        if (wide_offsets) {
          PutU64(out, chunks_[i].data_offset + shift);
        } else {
          PutU32(out, static_cast<uint32_t>(chunks_[i].data_offset + shift));
        }
      }
    }
  }
  if (!finished) {
    Box mvex(out, "mvex");
    Box trex(out, "trex", 0, 0);
    PutU32(out, kTrackId);
    PutU32(out, 1);  // sample description
    PutU32(out, 0);  // duration, size and flags: each fragment says
    PutU32(out, 0);
    PutU32(out, 0);
  }
  return out;
}

base::Status Mp4Writer::finishFile() {
  const uint64_t room = data_start_ - moov_start_;
  // The index fits where it fills the room exactly or leaves at least a free box's header.
  auto fits = [](uint64_t index, uint64_t space) { return index == space || index + 8 <= space; };
  std::string index = moov(true, 0);
  uint64_t shift = 0;
  if (!fits(index.size(), room)) {
    char probe = 0;
    if (!output_.ReadAt(data_start_, &probe, 1)) {
      // Without reading back, the index goes at the end and the first moov becomes free space.
      if (auto status = output_.WriteAt(written_, index); !status) {
        return base::Fail("write moov", status.error());
      }
      written_ += index.size();
      if (auto status = output_.WriteAt(moov_start_, freeHeader(room)); !status) {
        return base::Fail("free first moov", status.error());
      }
      return freeMoofs(0);
    }
    // The frames move forward by what the index lacks; offsets past 4 GiB may make it longer.
    for (int i = 0; i < 4 && !fits(index.size(), room + shift); ++i) {
      shift = index.size() > room ? index.size() - room : index.size() + 8 - room;
      index = moov(true, shift);
    }
    if (!fits(index.size(), room + shift)) return base::Fail("index does not settle");
    QEL_RETURN_IF_ERROR(moveFrames(shift));
  }
  if (room + shift > index.size()) index += freeHeader(room + shift - index.size());
  if (auto status = output_.WriteAt(moov_start_, index); !status) {
    return base::Fail("write moov", status.error());
  }
  fast_start_ = true;
  return freeMoofs(shift);
}

base::Status Mp4Writer::freeMoofs(uint64_t shift) {
  // Last, the fragments' moof boxes become free space, leaving their mdat boxes as the chunks.
  for (const Chunk& chunk : chunks_) {
    if (auto status = output_.WriteAt(chunk.moof_offset + shift + 4, "free"); !status) {
      return base::Fail("free moof", status.error());
    }
  }
  return base::Ok();
}

base::Status Mp4Writer::moveFrames(uint64_t shift) {
  // From the end backwards, so that nothing is overwritten before it has been moved.
  std::string block(std::min<uint64_t>(kMoveBlock, written_ - data_start_), '\0');
  uint64_t end = written_;
  while (end > data_start_) {
    std::size_t length =
        static_cast<std::size_t>(std::min<uint64_t>(block.size(), end - data_start_));
    uint64_t from = end - length;
    for (std::size_t got = 0; got < length;) {
      auto n = output_.ReadAt(from + got, block.data() + got, length - got);
      if (!n) return base::Fail("read back frames", n.error());
      if (*n == 0) return base::Fail("read back frames: file shorter than written");
      got += *n;
    }
    if (auto status = output_.WriteAt(from + shift, std::string_view(block.data(), length));
        !status) {
      return base::Fail("move frames", status.error());
    }
    end = from;
  }
  written_ += shift;
  return base::Ok();
}

}  // namespace encoder
