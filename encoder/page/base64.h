// Base64 with the standard alphabet and "=" padding (RFC 4648), for the frame data URLs that go
// into the page and the recorded chunks that come back. Both directions append straight into the
// caller's string, so a frame is encoded once into the request that carries it and a chunk is
// decoded once into the bytes that are handed to the writer.
//
//   std::string request = "\"data:image/png;base64,";
//   encoder::AppendBase64(png, request);
//   if (!encoder::AppendBase64Decoded(text, chunk)) { /* not base64 */ }
#ifndef ENCODER_PAGE_BASE64_H_
#define ENCODER_PAGE_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace encoder {

// Length of the base64 text of `n` bytes, padding included.
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Any thread. Appends the base64 text of `bytes` to `out`, padded with "=" to a multiple of four.
void AppendBase64(std::string_view bytes, std::string& out);

// Any thread. Appends the bytes that `text` encodes to `out` and returns true; returns false when
// `text` is not base64 (a character outside the alphabet, a missing or misplaced "=", anything but
// line breaks after the padding, or a dangling last group), and `out` then holds an unspecified
// prefix of them. Carriage returns and line feeds are skipped wherever they stand; the unused bits
// of the last group are not checked.
[[nodiscard]] bool AppendBase64Decoded(std::string_view text, std::string& out);

}  // namespace encoder

#endif  // ENCODER_PAGE_BASE64_H_
