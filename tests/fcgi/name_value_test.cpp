// Name-value pairs: both length forms as exact bytes, and a decoder that refuses every overrun.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fcgi/name_value.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using testing_records::hex;
using testing_records::pair;

// The pairs of a list as "name=value", or "malformed" after the pairs read before the fault.
std::vector<std::string> decode(const std::string& bytes) {
  std::vector<std::string> pairs;
  fcgi::PairDecoder decoder(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  fcgi::NameValuePair p;
  while (decoder.next(&p)) {
    pairs.push_back(std::string(reinterpret_cast<const char*>(p.name), p.nameLength) + "=" +
                    std::string(reinterpret_cast<const char*>(p.value), p.valueLength));
  }
  if (decoder.malformed()) pairs.push_back("malformed");
  return pairs;
}

TEST(PairLengths, OneByteBelow128ElseFourWithTheTopBit) {
  uint8_t out[fcgi::kLongestPairLengths];
  ASSERT_EQ(fcgi::encodePairLengths(out, 127, 128), 5u);
  EXPECT_EQ(hex(out, 5), "7F 80 00 00 80");
  ASSERT_EQ(fcgi::encodePairLengths(out, 200000, 0), 5u);
  EXPECT_EQ(hex(out, 5), "80 03 0D 40 00");
  ASSERT_EQ(fcgi::encodePairLengths(out, 0, 0), 2u);
  EXPECT_EQ(hex(out, 2), "00 00");
  ASSERT_EQ(fcgi::encodePairLengths(out, 0x7FFFFFFF, 1000), 8u);
  EXPECT_EQ(hex(out, 8), "FF FF FF FF 80 00 03 E8");
}

TEST(Pairs, WholePairsAsExactBytes) {
  EXPECT_EQ(hex(pair("NAME", "")), "04 00 4E 41 4D 45");
  EXPECT_EQ(hex(pair("K", "V=W")), "01 03 4B 56 3D 57");
  std::string longValue = pair("N", std::string(200, 'v'));
  EXPECT_EQ(hex(longValue.substr(0, 6)), "01 80 00 00 C8 4E");
  EXPECT_EQ(longValue.size(), fcgi::encodedPairSize(1, 200));
  EXPECT_EQ(longValue.size(), 206u);
}

TEST(PairDecoder, ParsesBothLengthForms) {
  std::string bytes = pair("A", "") + pair(std::string(130, 'n'), std::string(300, 'v')) + pair("", "x");
  EXPECT_EQ(decode(bytes),
            (std::vector<std::string>{"A=", std::string(130, 'n') + "=" + std::string(300, 'v'), "=x"}));
  EXPECT_EQ(decode(""), std::vector<std::string>{});
}

TEST(PairDecoder, OverrunsAreRejected) {
  struct Case { int line; std::string bytes; std::vector<std::string> pairs; } cases[] = {
      {__LINE__, std::string("\x05\x01" "abc", 5), {"malformed"}},                  // name runs past the end
      {__LINE__, std::string("\x01\x05" "ab", 4), {"malformed"}},                   // value runs past the end
      {__LINE__, std::string("\x80\x00\x01", 3), {"malformed"}},                    // four-byte length cut short
      {__LINE__, std::string("\x01", 1), {"malformed"}},                            // value length missing
      {__LINE__, std::string("\xff\xff\xff\xff\x00", 5), {"malformed"}},            // huge name length
      {__LINE__, std::string("\x01\x00" "a" "\x01\x02" "bc", 7), {"a=", "malformed"}},  // second pair overruns
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.pairs) << "line " << c.line;
}

}  // namespace
