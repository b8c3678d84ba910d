// The decoder on broken and hostile input: every case is an error value that
// says what was wrong, never a crash, an out-of-bounds read or a huge
// allocation (these tests run under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <random>

#include "tl/tl.h"
#include "tl_test_util.h"

namespace zof::tl {
namespace {

using testing::unhex;

struct BadCase {
  const char* what;
  const char* type;
  const char* hex;
  const char* error;  // a part of the error text
};

const BadCase kBadCases[] = {
    {"empty input", "Object", "", "truncated: constructor id needs 4 bytes at offset 0, 0 left"},
    {"truncated long", "InputPeer", "fcbbbc27 e9030000",
     "inputPeerChannel.channel_id: truncated: long needs 8 bytes at offset 4, 4 left"},
    {"truncated int", "int", "0102", "truncated: int needs 4 bytes"},
    {"unknown constructor", "Object", "efbeadde", "unknown constructor 0xdeadbeef at offset 0"},
    {"unknown constructor in a field", "messages.Messages",
     "4eba76c7 00000000 00000000 00000000 15c4b51c 01000000 01020304",
     "messages.channelMessages.messages: element 0: unknown constructor 0x04030201 at offset 24"},
    {"wrong vector id", "Vector<long>", "78563412 00000000",
     "expected vector id 0x1cb5c415, got 0x12345678 at offset 0"},
    {"string length past the end", "string", "c8 616263", "string length 200 past the end"},
    {"long string length past the end", "bytes", "fe 000001 61626364",
     "string length 65536 past the end"},
    {"string padding missing", "string", "05 6c696e7578", "string length 5 past the end"},
    {"bad string prefix", "string", "ff 000000", "bad string length prefix 0xff"},
    {"flags pointing past the data", "DcOption",
     "0da1b718 00040000 02000000 00000000 bb010000",  // secret flag set, no secret
     "dcOption.secret (flags.10 set): truncated"},
    {"flags2 pointing past the data", "Chat",
     // channel with flags2.0 (usernames) set, everything required present, then the end
     "7e148274 00000000 01000000 e903000000000000 00000000 1c01c137 00000000",
     "channel.usernames (flags2.0 set): truncated"},
    {"huge vector count", "Vector<long>", "15c4b51c ffffff7f 0100000000000000",
     "vector count 2147483647 past the end (8 bytes left)"},
    {"huge bare vector count", "vector<int>", "00000010", "vector count 268435456 past the end"},
    {"negative vector count", "Vector<int>", "15c4b51c ffffffff", "negative vector count -1"},
    {"constructor of another type", "InputPeer", "6cf6e257",
     "constructor inputMessagesFilterEmpty (type MessagesFilter) where InputPeer was expected"},
    {"function where a constructor belongs", "Config", "6b18f9c4",
     "function help.getConfig where a constructor of Config was expected"},
    {"not a Bool", "Bool", "00000000", "expected Bool, got 0x00000000"},
    {"vector where an object belongs", "Object", "15c4b51c 00000000",
     "a vector where an object was expected"},
    {"unparsable type", "Vector<", "", "bad type expression"},
};

TEST(TlDecodeErrors, Table) {
  for (const auto& c : kBadCases) {
    SCOPED_TRACE(c.what);
    auto bytes = unhex(c.hex);
    auto r = decode(bytes, c.type);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

// textBold#6724abc4 text:RichText nested n times around textEmpty#dc3d824f.
std::vector<uint8_t> nested_rich_text(size_t n) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), {0xc4, 0xab, 0x24, 0x67});
  b.insert(b.end(), {0x4f, 0x82, 0x3d, 0xdc});
  return b;
}

TEST(TlDecodeErrors, DeepNestingIsBounded) {
  // Far deeper than any stack could take if the decoder recursed freely.
  auto deep = nested_rich_text(200000);
  auto r = decode(deep, "RichText");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("nesting deeper than 64 levels"), std::string::npos)
      << r.error().text().substr(0, 200);

  // Within the bound it decodes; the bound is the caller's to choose.
  auto ok = decode(nested_rich_text(50), "RichText");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  DecodeOptions tight;
  tight.max_depth = 10;
  EXPECT_FALSE(decode(nested_rich_text(50), "RichText", &tight).ok());
  EXPECT_TRUE(decode(nested_rich_text(5), "RichText", &tight).ok());
}

// A valid answer to build broken inputs from.
std::vector<uint8_t> sample_answer() {
  Vector messages;
  for (int i = 0; i < 3; ++i) {
    auto peer = Object::make("peerChannel");
    peer->set("channel_id", int64_t{1001});
    auto url = Object::make("messageEntityTextUrl");
    url->set("offset", 0).set("length", 4).set("url", std::string(300, 'u'));
    auto m = Object::make("message");
    m->set("id", i + 1).set("peer_id", ObjPtr(peer)).set("date", 1700000000)
        .set("message", "link https://a.example").set("entities", Vector{ObjPtr(url)})
        .set("views", 10).set("forwards", 2);
    messages.push_back(ObjPtr(m));
  }
  auto answer = Object::make("messages.channelMessages");
  answer->set("pts", 1).set("count", 3).set("messages", std::move(messages))
      .set("topics", Vector{}).set("chats", Vector{}).set("users", Vector{});
  auto bytes = encode(*answer);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

TEST(TlDecodeErrors, EveryTruncationIsAnError) {
  auto full = sample_answer();
  ASSERT_FALSE(full.empty());
  ASSERT_TRUE(decode(full, "messages.Messages").ok());
  DecodeOptions skipping;
  skipping.skip_types = {"Vector<MessageEntity>"};
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past it.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    auto r = decode(cut, "messages.Messages");
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes decoded";
    EXPECT_FALSE(decode(cut, "messages.Messages", &skipping).ok()) << n;
  }
}

// The types the options skip are passed over by the fast skip; where it
// refuses, the error is the one decoding the same bytes gives, so skipping
// never changes what an answer's fault is called. Whole, the skipped fields
// read as absent and the rest as decoded without options.
TEST(TlDecodeErrors, SkippedTypesWordTheirFaultsAsDecodingDoes) {
  auto full = sample_answer();
  ASSERT_FALSE(full.empty());
  DecodeOptions skipping;
  skipping.skip_types = {"Vector<MessageEntity>", "Peer", "MessageMedia"};
  std::mt19937 rng(20270104);
  for (size_t round = 0; round < full.size() + 400; ++round) {
    std::vector<uint8_t> bad(full.begin(), full.begin() + static_cast<long>(std::min(round, full.size())));
    if (round >= full.size()) {  // damaged words rather than cuts
      bad = full;
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    auto plain = decode(bad, "messages.Messages");
    auto skipped = decode(bad, "messages.Messages", &skipping);
    ASSERT_EQ(plain.ok(), skipped.ok()) << round << ": " << (plain.ok() ? skipped : plain).error().text();
    if (!plain.ok()) {
      EXPECT_EQ(skipped.error().text(), plain.error().text()) << round;
    }
  }
  auto whole = decode(full, "messages.Messages", &skipping);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  const Value* messages = std::get<ObjPtr>(whole->v)->get("messages");
  ASSERT_TRUE(messages && !std::get<Vector>(messages->v).empty());
  const Object& first = *std::get<ObjPtr>(std::get<Vector>(messages->v)[0].v);
  EXPECT_EQ(first.get("peer_id"), nullptr);
  EXPECT_EQ(first.get("entities"), nullptr);
  ASSERT_NE(first.get("id"), nullptr);
  EXPECT_EQ(std::get<int32_t>(first.get("id")->v), 1);
}

TEST(TlDecodeErrors, CorruptedBytesNeverCrash) {
  auto full = sample_answer();
  ASSERT_FALSE(full.empty());
  std::mt19937 rng(7);
  size_t failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = full;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = decode(bad, "messages.Messages");
    if (!r.ok()) {
      ++failures;
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  EXPECT_GT(failures, 0u);
}

TEST(TlDecodeErrors, SameBitFieldsMustBeSetTogether) {
  // views and forwards share flags.10: one without the other would make a
  // stream that no reader can follow.
  auto peer = Object::make("peerChannel");
  peer->set("channel_id", int64_t{1});
  auto m = Object::make("message");
  m->set("id", 1).set("peer_id", ObjPtr(peer)).set("date", 1).set("message", "").set("views", 10);
  auto r = encode(*m);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("message.forwards: missing (flags.10 is set by another field)"),
            std::string::npos)
      << r.error().text();
}

}  // namespace
}  // namespace zof::tl
