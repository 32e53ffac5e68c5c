// The stream datagram header: field offsets pinned by hand-written bytes, round trips, and the
// inputs a receiver must refuse.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"

namespace {

using kivex::zembo::DecodeVrexHeader;
using kivex::zembo::EncodeVrexHeader;
using kivex::zembo::kVrexHeaderSize;
using kivex::zembo::VrexByteOrder;
using kivex::zembo::VrexPacketHeader;
using kivex::zembo::VrexPayload;

// Checked at compile time, so a change to either constant stops this test from building.
static_assert(kVrexHeaderSize == 36);
static_assert(kivex::zembo::kVrexOverhead == 78);

// Every field holds a different value, so a field read from or written to the wrong offset
// shows.
constexpr std::array<std::uint8_t, kVrexHeaderSize> kPinnedBytes{
    0x5A, 0x56, 0x52, 0x58,                          // magic "ZVRX"
    0x01,                                            // version
    0x01,                                            // big-endian pixels
    0x20, 0x00,                                      // payload length 8192
    0x11, 0x12, 0x13, 0x14,                          // topic id
    0x21, 0x22, 0x23, 0x24,                          // application tag
    0x31, 0x32, 0x33, 0x34,                          // frame counter
    0x00, 0x00, 0x00, 0x4F,                          // packet index 79
    0x00, 0x00, 0x00, 0x50,                          // packets per frame 80
    0x17, 0x9C, 0x2D, 0x4E, 0x5F, 0x60, 0x71, 0x82,  // timestamp
};

// The same values as kPinnedBytes, written most significant byte first, e.g. topic 0x11121314
// becomes 11 12 13 14 and packet index 79 becomes 00 00 00 4F.
VrexPacketHeader PinnedHeader() {
  VrexPacketHeader header;
  header.byteOrder = VrexByteOrder::BigEndian;
  header.payloadLength = 8192;
  header.topicId = 0x11121314;
  header.appTag = 0x21222324;
  header.frameCounter = 0x31323334;
  header.packetIndex = 79;
  header.packetsPerFrame = 80;
  header.timestampNs = 0x179C2D4E5F607182;
  return header;
}

std::array<std::uint8_t, kVrexHeaderSize> Encode(const VrexPacketHeader& header) {
  // Zero-initialised, so a byte the encoder skips shows as 0.
  std::array<std::uint8_t, kVrexHeaderSize> bytes{};
  EncodeVrexHeader(header, bytes);
  return bytes;
}

TEST(VrexHeader, FieldsSitAtTheirOffsetsBigEndian) {
  // Checks both directions: the encoder's exact bytes and the decoder's reading of them.
  EXPECT_EQ(Encode(PinnedHeader()), kPinnedBytes);
  const auto decoded = DecodeVrexHeader(kPinnedBytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, PinnedHeader());
}

TEST(VrexHeader, RoundTripsExtremeValues) {
  VrexPacketHeader all;
  all.byteOrder = VrexByteOrder::BigEndian;
  all.payloadLength = 0xFFFF;
  all.topicId = 0xFFFFFFFF;
  all.appTag = 0xFFFFFFFF;
  all.frameCounter = 0xFFFFFFFF;
  all.packetIndex = 0xFFFFFFFE;
  all.packetsPerFrame = 0xFFFFFFFF;
  all.timestampNs = 0xFFFFFFFFFFFFFFFF;
  // Values with both the top and the bottom bit set show a field kept in too few bytes or widened
  // with a sign.
  VrexPacketHeader highBits;
  highBits.payloadLength = 0x8001;
  highBits.topicId = 0x80000001;
  highBits.frameCounter = 0x80000000;
  highBits.timestampNs = 0x8000000000000001;
  // The default header joins the cases, so zero values round-trip as well.
  for (const VrexPacketHeader& header : {VrexPacketHeader{}, PinnedHeader(), all, highBits}) {
    const auto bytes = Encode(header);
    const auto decoded = DecodeVrexHeader(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, header);
  }
}

TEST(VrexHeader, StampingThePacketIndexChangesOnlyThatField) {
  auto bytes = Encode(PinnedHeader());
  // The index is written in place. Comparing against a full encoding shows no other byte changed.
  kivex::zembo::SetVrexPacketIndex(bytes, 0x01020304);
  VrexPacketHeader expected = PinnedHeader();
  expected.packetIndex = 0x01020304;
  EXPECT_EQ(bytes, Encode(expected));
}

TEST(VrexHeader, RefusesShortOrForeignDatagrams) {
  struct Case {
    const char* name;
    std::size_t length;  // bytes of the pinned header offered
    std::size_t offset;  // byte to change, or kVrexHeaderSize for none
    std::uint8_t value;
  };
  const Case cases[] = {
      {"empty", 0, kVrexHeaderSize, 0},
      {"magic only", 4, kVrexHeaderSize, 0},
      {"one byte short", kVrexHeaderSize - 1, kVrexHeaderSize, 0},
      {"magic first byte", kVrexHeaderSize, 0, 0x5B},
      {"magic last byte", kVrexHeaderSize, 3, 0x59},
      {"version 0", kVrexHeaderSize, 4, 0},
      {"version 2", kVrexHeaderSize, 4, 2},
      {"byte order flag 2", kVrexHeaderSize, 5, 2},
      {"byte order flag 0xFF", kVrexHeaderSize, 5, 0xFF},
  };
  for (const Case& c : cases) {
    // A prefix of the pinned bytes `length` long; the whole 36 bytes when only one byte is
    // altered.
    std::vector<std::uint8_t> bytes(kPinnedBytes.begin(), kPinnedBytes.begin() + c.length);
    // An offset equal to the header size is past the end, so no byte changes.
    if (c.offset < bytes.size()) {
      bytes[c.offset] = c.value;
    }
    // Every case must be refused: short input, a changed magic byte, a version other than 1 or a
    // byte-order flag outside the accepted values.
    EXPECT_FALSE(DecodeVrexHeader(bytes).has_value()) << c.name;
  }
}

TEST(VrexHeader, PayloadMustBeThereInFull) {
  VrexPacketHeader header;
  header.payloadLength = 5;
  const auto encoded = Encode(header);
  struct Case {
    std::size_t datagramLength;
    bool whole;
  };
  // The header promises 5 payload bytes. A datagram with 0 or 4 bytes after the header is
  // incomplete; one with 5 or 9 yields exactly the 5.
  const Case cases[] = {{kVrexHeaderSize, false},
                        {kVrexHeaderSize + 4, false},
                        {kVrexHeaderSize + 5, true},
                        {kVrexHeaderSize + 9, true}};  // trailing padding is not payload
  for (const Case& c : cases) {
    std::vector<std::uint8_t> datagram(encoded.begin(), encoded.end());
    for (std::size_t i = kVrexHeaderSize; i < c.datagramLength; ++i) {
      datagram.push_back(static_cast<std::uint8_t>(i));
    }
    const auto decoded = DecodeVrexHeader(datagram);
    ASSERT_TRUE(decoded.has_value()) << c.datagramLength;
    const auto payload = VrexPayload(*decoded, datagram);
    ASSERT_EQ(payload.has_value(), c.whole) << c.datagramLength;
    if (payload) {
      EXPECT_EQ(payload->size(), 5u);
      // The payload is a view into the datagram, starting right after the header, not a copy.
      EXPECT_EQ(payload->data(), datagram.data() + kVrexHeaderSize);
    }
  }
  // A header without payload is whole by itself.
  EXPECT_TRUE(VrexPayload(VrexPacketHeader{}, encoded).has_value());
}

}  // namespace
