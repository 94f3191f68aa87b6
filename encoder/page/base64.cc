#include "encoder/page/base64.h"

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
  const std::size_t start = out.size();
  bool ok = true;
  // At most three bytes for every four characters. Written once through a pointer: appending byte
  // by byte was half the cost of decoding a recorded chunk.
  out.resize_and_overwrite(start + text.size() / 4 * 3 + 3, [&](char* buf, std::size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char* p = buf + start;
    std::uint32_t group = 0;  // sextets of the current group, high first
    int have = 0;             // sextets in `group`
    int pads = 0;             // "=" seen; once non-zero only "=" (to complete the group) or breaks
    for (std::size_t i = 0; i < n; ++i) {
      // Four alphabet characters at a group boundary, the common case, in one step.
      if (have == 0 && pads == 0 && i + 4 <= n) {
        const std::uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                            d = kDecode[in[i + 3]];
        if ((a | b | c | d) < 64) {
          const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
          p[0] = static_cast<char>(v >> 16);
          p[1] = static_cast<char>(v >> 8);
          p[2] = static_cast<char>(v);
          p += 3;
          i += 3;
          continue;
        }
      }
      const std::uint8_t v = kDecode[in[i]];
      if (v == kSkip) continue;
      if (v == kInvalid) {
        ok = false;
        break;
      }
      if (v == kPad) {
        // "=" may only complete a group of two or three sextets.
        if (have + pads < 2 || have + pads >= 4) {
          ok = false;
          break;
        }
        ++pads;
        continue;
      }
      if (pads > 0) {  // data after the padding
        ok = false;
        break;
      }
      group = (group << 6) | v;
      if (++have == 4) {
        p[0] = static_cast<char>(group >> 16);
        p[1] = static_cast<char>(group >> 8);
        p[2] = static_cast<char>(group);
        p += 3;
        group = 0;
        have = 0;
      }
    }
    if (ok && pads == 0) {
      ok = have == 0;
    } else if (ok && have + pads != 4) {
      ok = false;
    } else if (ok && have == 2) {
      *p++ = static_cast<char>(group >> 4);
    } else if (ok) {  // three sextets
      *p++ = static_cast<char>(group >> 10);
      *p++ = static_cast<char>(group >> 2);
    }
    return static_cast<std::size_t>(p - buf);
  });
  return ok;
}

}  // namespace encoder
