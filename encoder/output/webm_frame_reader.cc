/*
 * Pulls the frames of one video track out of a WebM stream that arrives in pieces. Push and Finish
 * both run drain, which takes items from the EBML reader until it has none to give and acts on
 * each by its ID: Info sets the time scale, Tracks chooses the track, a Cluster's Timestamp sets
 * the base time, and blocks become chunks. Those three values live in members between calls, so a
 * block is read with whatever the stream has set before it. An error from parsing or from a
 * callback ends the call at once.
 */
#include "encoder/output/webm_frame_reader.h"

#include <string>
#include <utility>

#include "encoder/output/webm_writer/ebml.h"

namespace encoder {
namespace {

constexpr uint64_t kVideoTrackType = 1;

// The match is exact. An ID not listed gives nullopt, which tracks() turns into an error once it
// knows that the entry is a video track.
std::optional<Codec> codecOf(std::string_view codec_id) {
  if (codec_id == "V_VP9") return Codec::kVP9;
  if (codec_id == "V_VP8") return Codec::kVP8;
  if (codec_id == "V_AV1") return Codec::kAV1;
  if (codec_id == "V_MPEG4/ISO/AVC") return Codec::kH264;
  return std::nullopt;
}

// Only the fields present in the payload are written, so the others keep the values `colour` came
// with.
base::Status readColour(std::string_view payload, ColourInfo& colour) {
  return ebml::ForEachChild(payload, [&](const ebml::Header& header, std::string_view whole) -> base::Status {
    const auto value = static_cast<int>(ebml::ReadUint(ebml::PayloadOf(header, whole)));
    switch (header.id) {
      case ebml::kMatrixCoefficients:
        colour.matrix = value;
        break;
      case ebml::kRange:  // 1 broadcast, 2 full; 0 and 3 leave the default
        if (value == 1 || value == 2) colour.full_range = value == 2 ? 1 : 0;
        break;
      case ebml::kTransferCharacteristics:
        colour.transfer = value;
        break;
      case ebml::kPrimaries:
        colour.primaries = value;
        break;
    }
    return base::Ok();
  });
}

base::Status readVideo(std::string_view payload, VideoTrack& track) {
  return ebml::ForEachChild(payload, [&](const ebml::Header& header, std::string_view whole) -> base::Status {
    const auto body = ebml::PayloadOf(header, whole);
    if (header.id == ebml::kPixelWidth) track.width = static_cast<std::int64_t>(ebml::ReadUint(body));
    if (header.id == ebml::kPixelHeight) track.height = static_cast<std::int64_t>(ebml::ReadUint(body));
    if (header.id == ebml::kColour) return readColour(body, track.colour);
    return base::Ok();
  });
}

// False for an element of unknown size and for one longer than the 8 bytes a uint64_t holds.
// Callers skip such an element, which leaves the earlier value in place.
bool fitsUint(const ebml::Header& header) { return header.size && *header.size <= 8; }

}  // namespace

base::Status WebMFrameReader::Push(std::string_view bytes, const OnTrack& on_track,
                                   const OnChunk& on_chunk) {
  reader_.Append(bytes);
  return drain(/*at_end=*/false, on_track, on_chunk);
}

base::Status WebMFrameReader::Finish(const OnTrack& on_track, const OnChunk& on_chunk) {
  return drain(/*at_end=*/true, on_track, on_chunk);
}

base::Status WebMFrameReader::drain(bool at_end, const OnTrack& on_track,
                                    const OnChunk& on_chunk) {
  while (true) {
    auto item = reader_.Next(at_end);
    if (!item) return base::Fail(item.error());
    // No item and no error means that the reader can go no further for now; the next Push or
    // Finish carries on from there.
    if (!*item) return base::Ok();
    const ebml::Item& it = **item;
    if (it.kind != ebml::Item::kElement) continue;
    const auto payload = ebml::PayloadOf(it.header, it.bytes);
    switch (it.header.id) {
      case ebml::kInfo:
        QEL_RETURN_IF_ERROR(ebml::ForEachChild(
            payload, [&](const ebml::Header& header, std::string_view whole) -> base::Status {
              if (header.id == ebml::kTimestampScale && fitsUint(header)) {
                const uint64_t scale = ebml::ReadUint(ebml::PayloadOf(header, whole));
                // A scale of 0 would put every block at time 0.
                if (scale == 0) return base::Fail("a timestamp scale of 0");
                timestamp_scale_ns_ = scale;
              }
              return base::Ok();
            }));
        break;
      case ebml::kTracks:
        QEL_RETURN_IF_ERROR(tracks(payload, on_track));
        break;
      case ebml::kTimestamp:
        // Applies to the blocks that come after it, so a Cluster's Timestamp has to precede its
        // blocks. The depth keeps an element with this ID at another level from moving the base.
        if (it.depth == 2 && fitsUint(it.header)) cluster_timestamp_ = ebml::ReadUint(payload);
        break;
      case ebml::kSimpleBlock:
        QEL_RETURN_IF_ERROR(block(payload, /*simple=*/true, /*referenced=*/false, on_chunk));
        break;
      case ebml::kBlockGroup: {
        // The children are gathered first and the block read afterwards, because a ReferenceBlock
        // may follow the Block it belongs to. Other children, such as BlockAdditions, are passed
        // over.
        std::optional<std::string_view> inner;
        bool referenced = false;
        QEL_RETURN_IF_ERROR(ebml::ForEachChild(
            payload, [&](const ebml::Header& header, std::string_view whole) -> base::Status {
              if (header.id == ebml::kBlock) inner = ebml::PayloadOf(header, whole);
              if (header.id == ebml::kReferenceBlock) referenced = true;
              return base::Ok();
            }));
        if (!inner) return base::Fail("a block group without a block");
        QEL_RETURN_IF_ERROR(block(*inner, /*simple=*/false, referenced, on_chunk));
        break;
      }
    }
  }
}

base::Status WebMFrameReader::tracks(std::string_view payload, const OnTrack& on_track) {
  if (track_number_) return base::Ok();  // a second Tracks (a joined segment's) says nothing new
  return ebml::ForEachChild(payload, [&](const ebml::Header& entry, std::string_view whole) -> base::Status {
    // Checked again for each entry, since an earlier entry of the same Tracks may have just set
    // the number. The first usable video track wins.
    if (entry.id != ebml::kTrackEntry || track_number_) return base::Ok();
    VideoTrack track;
    std::optional<uint64_t> number;
    std::optional<uint64_t> type;
    std::string codec_id;
    QEL_RETURN_IF_ERROR(ebml::ForEachChild(
        ebml::PayloadOf(entry, whole), [&](const ebml::Header& header, std::string_view child) -> base::Status {
          const auto body = ebml::PayloadOf(header, child);
          switch (header.id) {
            case ebml::kTrackNumber:
              if (fitsUint(header)) number = ebml::ReadUint(body);
              break;
            case ebml::kTrackType:
              if (fitsUint(header)) type = ebml::ReadUint(body);
              break;
            case ebml::kCodecID:
              codec_id = std::string(body);
              break;
            case ebml::kCodecPrivate:
              track.description = std::string(body);
              break;
            case ebml::kCodecName:  // the coder's codec string, where our muxer wrote the stream
              track.codec_string = std::string(body);
              break;
            case ebml::kVideo:
              return readVideo(body, track);
          }
          return base::Ok();
        }));
    // An entry without a type is skipped too, as an empty optional differs from 1. The codec is
    // looked up only after this, so an audio track with an unlisted codec does not fail the
    // stream.
    if (type != kVideoTrackType || !number) return base::Ok();
    const auto codec = codecOf(codec_id);
    if (!codec) return base::Fail("a video codec this container cannot take: " + codec_id);
    track.codec = *codec;
    // Set before the callback runs, so has_track() is already true inside it and stays true if it
    // fails.
    track_number_ = number;
    return on_track(track);
  });
}

base::Status WebMFrameReader::block(std::string_view body, bool simple, bool referenced,
                                    const OnChunk& on_chunk) {
  // A block starts with the track number as a varint, two bytes of relative time and one of flags.
  // The varint's length is in `second`: 0x81 is track 1 in one byte, so the frame starts at byte
  // 4, and a body of exactly 4 bytes passes with an empty frame.
  const auto number = ebml::ReadVarint(body);
  if (!number || body.size() < number->second + 3) return base::Fail("a block cut short");
  if (!track_number_) return base::Fail("a block before the stream's Tracks");
  if (number->first != *track_number_) return base::Ok();  // another track's
  const auto relative = ebml::ReadInt(body.substr(number->second, 2));
  const auto flags = static_cast<unsigned char>(body[number->second + 2]);
  // These two bits give the lacing mode. A laced block holds several frames, while one chunk goes
  // out per block.
  if ((flags & 0x06) != 0) return base::Fail("a laced block");
  // In long double, where a Cluster timestamp or scale from a broken stream cannot overflow, and
  // refused where microseconds would not fit.
  const long double us =
      (static_cast<long double>(cluster_timestamp_) + relative) * timestamp_scale_ns_ / 1000;
  // With the Cluster at 1000, a relative time of -5 and a scale of 1000000 ns, this is 995 *
  // 1000000 / 1000 = 995000. The upper bound lies just under the int64_t limit of about 9.22e18,
  // so the cast below is defined.
  if (!(us >= 0 && us < 9.0e18L)) return base::Fail("a block timestamp out of range");
  EncodedChunk chunk;
  chunk.data = std::string(body.substr(number->second + 3));
  chunk.timestamp_us = static_cast<std::int64_t>(us);
  // Only a SimpleBlock has a key bit in its flags. A Block in a group counts as a key frame when
  // the group names no reference.
  chunk.key = simple ? (flags & 0x80) != 0 : !referenced;
  return on_chunk(std::move(chunk));
}

}  // namespace encoder
