#include "encoder/base64.h"

#include <array>
#include <cstdint>

namespace encoder {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kSkip = 0xFD;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPad;
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

void AppendBase64(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  // resize_and_overwrite: the text is written once, with no zero-fill of the (large) tail first.
  const std::size_t end = start + Base64EncodedSize(bytes.size());
  out.resize_and_overwrite(end, [&](char* buf, std::size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    char* p = buf + start;
    for (std::size_t i = 0; i < whole; i += 3) {
      const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
      p[0] = kAlphabet[v >> 18];
      p[1] = kAlphabet[(v >> 12) & 63];
      p[2] = kAlphabet[(v >> 6) & 63];
      p[3] = kAlphabet[v & 63];
      p += 4;
    }
    const std::size_t rest = bytes.size() - whole;
    if (rest > 0) {
      const std::uint32_t v = (in[whole] << 16) | (rest == 2 ? in[whole + 1] << 8 : 0);
      p[0] = kAlphabet[v >> 18];
      p[1] = kAlphabet[(v >> 12) & 63];
      p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      p[3] = '=';
    }
    return end;  // not the size argument: g++ 12's library may pass a larger one after growing
  });
}

bool AppendBase64Decoded(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() / 4 * 3);
  std::uint32_t group = 0;  // sextets of the current group, high first
  int have = 0;             // sextets in `group`
  int pads = 0;             // "=" seen; once non-zero only "=" (to complete the group) or breaks
  for (const char c : text) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    if (v == kInvalid) return false;
    if (v == kPad) {
      // "=" may only complete a group of two or three sextets.
      if (have + pads < 2 || have + pads >= 4) return false;
      ++pads;
      continue;
    }
    if (pads > 0) return false;  // data after the padding
    group = (group << 6) | v;
    if (++have == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      have = 0;
    }
  }
  if (pads == 0) return have == 0;
  if (have + pads != 4) return false;
  if (have == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else {  // three sextets
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return true;
}

}  // namespace encoder
