#include "encoder/output/webm_writer/ebml_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace encoder::ebml {
namespace {

std::string recorded() {
  std::ifstream in(QEL_WEBM_TESTDATA "/recorded_alpha.webm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "kind id depth bytes" for every item, reading `stream` in pieces that end at `cuts`.
std::vector<std::string> items(const std::string& stream, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  Reader reader;
  std::size_t from = 0;
  const auto take = [&](bool at_end) {
    while (true) {
      auto item = reader.Next(at_end);
      if (!item) {
        out.push_back("error " + item.error().message());
        return;
      }
      if (!*item) return;
      // Large items by their length and hash: the test compares thousands of readings.
      const std::string_view bytes = (*item)->bytes;
      const std::string content = bytes.size() < 64
                                      ? std::string(bytes)
                                      : std::to_string(bytes.size()) + ":" +
                                            std::to_string(std::hash<std::string_view>{}(bytes));
      out.push_back(std::to_string((*item)->kind) + " " + std::to_string((*item)->header.id) + " " +
                    std::to_string((*item)->depth) + " " + content);
    }
  };
  for (std::size_t cut : cuts) {
    reader.Append(std::string_view(stream).substr(from, cut - from));
    from = cut;
    take(false);
  }
  reader.Append(std::string_view(stream).substr(from));
  take(true);
  return out;
}

TEST(EbmlReader, ReadsTheRecordersStructure) {
  const std::string stream = recorded();
  const std::vector<std::string> whole = items(stream, {});
  ASSERT_GT(whole.size(), 100u);
  EXPECT_EQ(whole.front().substr(0, 13), "0 440786851 0");  // the EBML header, whole
  EXPECT_EQ(whole[1].substr(0, 11), "1 408125543");         // Segment opened
  EXPECT_EQ(whole.back(), "2 408125543 0 ");                // and closed at the end
  std::size_t clusters = 0, blocks = 0;
  for (const auto& item : whole) {
    if (item.starts_with("1 524531317 1")) ++clusters;
    if (item.starts_with("0 160 2")) ++blocks;
  }
  EXPECT_EQ(clusters, 2u);
  EXPECT_EQ(blocks, 110u);
}

TEST(EbmlReader, GivesTheSameItemsWhereverTheStreamIsCut) {
  const std::string stream = recorded();
  const std::vector<std::string> whole = items(stream, {});
  // Every byte of the header, the Tracks and the first blocks, then every 7th.
  for (std::size_t cut = 1; cut < stream.size(); cut += cut < 4096 ? 1 : 7) {
    ASSERT_EQ(items(stream, {cut}), whole) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) every_byte.push_back(cut);
  EXPECT_EQ(items(stream, every_byte), whole);
}

TEST(EbmlReader, RejectsWhatIsNotWebM) {
  EXPECT_EQ(items("\x1A\x45\xDF", {})[0].substr(0, 5), "error");  // cut inside the first ID
  EXPECT_EQ(items("PNG image", {})[0].substr(0, 5), "error");
  const std::string stream = recorded();
  // A block whose size runs past the end of the stream.
  const auto truncated = items(stream.substr(0, stream.size() - 3), {});
  EXPECT_TRUE(truncated.back().starts_with("error the stream ends inside an element"))
      << truncated.back();
  // An element too large to buffer.
  const auto huge =
      items(stream.substr(0, 0x30) + std::string("\xA3\x01\x00\x00\x00\x10\x00\x00\x00", 9), {});
  EXPECT_TRUE(huge.back().starts_with("error element 0xA3")) << huge.back();
}

}  // namespace
}  // namespace encoder::ebml
