// Encodings checked by hand against the schema: constructor ids as the .tl
// files write them (stored little-endian), little-endian integers, TL strings
// with a length prefix and zero padding to a multiple of 4.
#include <gtest/gtest.h>

#include "base/wire.h"
#include "tl/tl.h"
#include "tl_test_util.h"

namespace zof::tl {
namespace {

using testing::hex;
using testing::unhex;

ObjPtr init_connection_call() {
  auto get_config = Object::make("help.getConfig");
  auto init = Object::make("initConnection");
  init->set("api_id", 12345)
      .set("device_model", "x86_64")
      .set("system_version", "linux")
      .set("app_version", "n/a")
      .set("system_lang_code", "en")
      .set("lang_pack", "")
      .set("lang_code", "en")
      .set("query", ObjPtr(get_config));
  auto layer = Object::make("invokeWithLayer");
  layer->set("layer", kLayer).set("query", ObjPtr(init));
  auto outer = Object::make("invokeWithoutUpdates");
  outer->set("query", ObjPtr(layer));
  return outer;
}

ObjPtr search_call() {
  auto peer = Object::make("inputPeerChannel");
  peer->set("channel_id", int64_t{1001}).set("access_hash", int64_t{0x0123456789abcdefLL});
  auto s = Object::make("messages.search");
  s->set("peer", ObjPtr(peer))
      .set("q", "pan")
      .set("filter", ObjPtr(Object::make("inputMessagesFilterEmpty")))
      .set("min_date", 0)
      .set("max_date", 0)
      .set("offset_id", 0)
      .set("add_offset", 0)
      .set("limit", 100)
      .set("max_id", 0)
      .set("min_id", 0)
      .set("hash", int64_t{0});
  return s;
}

ObjPtr dc_option_with_secret() {
  std::string secret;
  for (int i = 0; i < 16; ++i) secret += static_cast<char>(i);
  auto o = Object::make("dcOption");
  o->set("static", true).set("id", 2).set("ip_address", "149.154.167.50").set("port", 443).set("secret", secret);
  return o;
}

struct HandCase {
  const char* name;
  ObjPtr (*build)();
  const char* hex;
};

const HandCase kHandCases[] = {
    {"invokeWithoutUpdates(invokeWithLayer(initConnection(help.getConfig)))", init_connection_call,
     "b75994bf"                    // invokeWithoutUpdates#bf9459b7
     "0d0d9bda"                    // invokeWithLayer#da9b0d0d
     "c9000000"                    // layer 201
     "a95ecdc1"                    // initConnection#c1cd5ea9
     "00000000"                    // flags: no proxy, no params
     "39300000"                    // api_id 12345
     "06 7838365f3634 00"          // device_model "x86_64" + 1 byte padding
     "05 6c696e7578 0000"          // system_version "linux" + 2 bytes padding
     "03 6e2f61"                   // app_version "n/a"
     "02 656e 00"                  // system_lang_code "en"
     "00 000000"                   // lang_pack ""
     "02 656e 00"                  // lang_code "en"
     "6b18f9c4"},                  // help.getConfig#c4f9186b
    {"messages.search", search_call,
     "7a84ee29"                    // messages.search#29ee847a
     "00000000"                    // flags 0
     "fcbbbc27"                    // inputPeerChannel#27bcbbfc
     "e903000000000000"            // channel_id 1001
     "efcdab8967452301"            // access_hash 0x0123456789abcdef
     "03 70616e"                   // q "pan"
     "6cf6e257"                    // inputMessagesFilterEmpty#57e2f66c
     "00000000 00000000"           // min_date, max_date
     "00000000 00000000"           // offset_id, add_offset
     "64000000"                    // limit 100
     "00000000 00000000"           // max_id, min_id
     "0000000000000000"},          // hash 0
    {"dcOption with secret", dc_option_with_secret,
     "0da1b718"                    // dcOption#18b7a10d
     "10040000"                    // flags: static (bit 4), secret (bit 10)
     "02000000"                    // id 2
     "0e 3134392e3135342e3136372e3530 00"  // "149.154.167.50" (14) + 1 padding
     "bb010000"                    // port 443
     "10 000102030405060708090a0b0c0d0e0f 000000"},  // secret, 16 bytes + 3 padding
};

TEST(TlEncoding, HandCheckedBytes) {
  for (const auto& c : kHandCases) {
    SCOPED_TRACE(c.name);
    ObjPtr obj = c.build();
    auto bytes = encode(*obj);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    EXPECT_EQ(hex(*bytes), hex(unhex(c.hex)));

    // The hand-written bytes decode to the same object, every byte used.
    auto want = unhex(c.hex);
    size_t used = 0;
    auto back = decode_object(want, nullptr, &used);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(used, want.size());
    EXPECT_TRUE(**back == *obj);
  }
}

TEST(TlEncoding, DecodedDcOptionReadsThroughAccessors) {
  auto bytes = unhex(kHandCases[2].hex);
  auto v = decode(bytes, "DcOption");
  ASSERT_TRUE(v.ok()) << v.error().text();
  const Object* o = as_obj(*v);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->name(), "dcOption");
  EXPECT_EQ(o->i32("flags"), 0x410);  // the word as received
  EXPECT_TRUE(o->flag("static"));
  EXPECT_FALSE(o->flag("ipv6"));
  EXPECT_FALSE(o->has("media_only"));
  EXPECT_EQ(o->i32("id"), 2);
  EXPECT_EQ(o->str("ip_address"), "149.154.167.50");
  EXPECT_EQ(o->i32("port"), 443);
  EXPECT_EQ(o->str("secret").size(), 16u);
  EXPECT_EQ(kind_name(*v), "dcOption");
}

// Type expressions that no schema field uses are resolved when first met,
// after the table is built: a bare constructor by its name or as the single
// constructor of its type, and a boxed type by its number.
TEST(TlEncoding, TypeExpressionsFirstMetAfterTheTableIsBuilt) {
  auto boxed = unhex(kHandCases[2].hex);
  decltype(boxed) bare(boxed.begin() + 4, boxed.end());
  for (const char* type : {"%DcOption", "dcOption"}) {
    SCOPED_TRACE(type);
    size_t used = 0;
    auto v = decode(bare, type, nullptr, &used);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(used, bare.size());
    ASSERT_NE(as_obj(*v), nullptr);
    EXPECT_EQ(as_obj(*v)->i32("port"), 443);
  }
  auto v = decode(boxed, "Vector<DcOption>");
  EXPECT_FALSE(v.ok());  // a dcOption where a vector was expected
  EXPECT_TRUE(decode(boxed, "DcOption").ok());
  // A type with many constructors names none of them bare.
  EXPECT_FALSE(decode(bare, "%InputPeer").ok());
  // A boxed type of the right name only takes its own constructors.
  EXPECT_FALSE(decode(boxed, "messages.Messages").ok());
}

TEST(TlEncoding, TrueFlagSetToFalseIsLeftOut) {
  auto o = Object::make("dcOption");
  o->set("ipv6", false).set("id", 1).set("ip_address", "").set("port", 1);
  auto bytes = encode(*o);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(hex(*bytes), hex(unhex("0da1b718 00000000 01000000 00000000 01000000")));
}

// The longest TL string is 2^24 - 1 bytes. One byte more has no TL form:
// every writer refuses it and leaves its buffer as it was, and the encoder
// says so.
TEST(TlEncoding, StringsPastTheLengthLimitAreRefusedWhole) {
  for (size_t len : {size_t{0xffffff}, size_t{0x1000000}}) {
    SCOPED_TRACE(len);
    const bool fits = len < (size_t{1} << 24);
    const size_t written = fits ? (4 + len + 3) / 4 * 4 : 0;
    const std::string s(len, 'x');

    std::vector<uint8_t> raw{1, 2, 3, 4};
    EXPECT_EQ(wire::put_bytes(raw, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), len)), fits);
    EXPECT_EQ(raw.size(), 4 + written);

    Writer w;
    w.u32(7);
    EXPECT_EQ(w.bytes(s), fits);
    EXPECT_EQ(w.buffer().size(), 4 + written);

    Writer v;
    Error e = encode_value(Value(s), "string", v);
    EXPECT_EQ(e.is_error(), !fits);
    if (!fits) {
      EXPECT_EQ(e.text(), "string of 16777216 bytes is too long");
    }
  }
}

// TL strings: lengths up to 253 take one length byte; from 254 on the
// prefix is 0xfe and three little-endian length bytes. The whole is padded
// with zeros to a multiple of 4.
TEST(TlEncoding, StringLengthForms) {
  struct Case { size_t len; std::vector<uint8_t> head; size_t total; };
  const Case cases[] = {
      {0, {0x00}, 4},
      {1, {0x01}, 4},
      {3, {0x03}, 4},
      {4, {0x04}, 8},
      {252, {0xfc}, 256},
      {253, {0xfd}, 256},
      {254, {0xfe, 0xfe, 0x00, 0x00}, 260},
      {255, {0xfe, 0xff, 0x00, 0x00}, 260},
      {256, {0xfe, 0x00, 0x01, 0x00}, 260},
      {257, {0xfe, 0x01, 0x01, 0x00}, 264},
      {70000, {0xfe, 0x70, 0x11, 0x01}, 70004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string s(c.len, '\0');
    for (size_t i = 0; i < c.len; ++i) s[i] = static_cast<char>('a' + i % 26);
    Writer w;
    ASSERT_TRUE(w.bytes(s));
    auto& b = w.buffer();
    ASSERT_EQ(b.size(), c.total);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), b.begin()));
    EXPECT_EQ(std::string(b.begin() + c.head.size(), b.begin() + c.head.size() + c.len), s);
    for (size_t i = c.head.size() + c.len; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << "padding byte " << i;

    size_t used = 0;
    auto back = decode(b, "bytes", nullptr, &used);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(used, c.total);
    EXPECT_EQ(std::get<std::string>(back->v), s);
  }
}

TEST(TlEncoding, PrimitivesAreLittleEndian) {
  struct Case { Value v; const char* type; const char* hex; };
  Int128 n128;
  for (int i = 0; i < 16; ++i) n128.b[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {int32_t{-2}, "int", "feffffff"},
      {int64_t{0x0102030405060708LL}, "long", "0807060504030201"},
      {int32_t{7}, "long", "0700000000000000"},  // an int widens to a long
      {1.0, "double", "000000000000f03f"},
      {true, "Bool", "b5757299"},                 // boolTrue#997275b5
      {false, "Bool", "379779bc"},                // boolFalse#bc799737
      {n128, "int128", "000102030405060708090a0b0c0d0e0f"},
      {Vector{int64_t{1}, int64_t{2}}, "Vector<long>",
       "15c4b51c 02000000 0100000000000000 0200000000000000"},  // vector#1cb5c415
      {Vector{int32_t{5}}, "vector<int>", "01000000 05000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Writer w;
    auto e = encode_value(c.v, c.type, w);
    ASSERT_FALSE(e.is_error()) << e.text();
    EXPECT_EQ(hex(w.buffer()), hex(unhex(c.hex)));
  }
}

TEST(TlEncoding, EncodeErrors) {
  struct Case { const char* what; ObjPtr obj; const char* error; };
  auto missing = Object::make("inputPeerChannel");
  missing->set("channel_id", int64_t{1});
  auto wrong_kind = Object::make("inputPeerChannel");
  wrong_kind->set("channel_id", "x").set("access_hash", int64_t{1});
  auto wrong_type = Object::make("messages.search");
  *wrong_type = *std::static_pointer_cast<const Object>(search_call());
  wrong_type->set("filter", ObjPtr(Object::make("inputPeerEmpty")));
  const Case cases[] = {
      {"missing field", missing, "inputPeerChannel.access_hash: missing"},
      {"wrong kind", wrong_kind, "inputPeerChannel.channel_id: a string where long"},
      {"wrong boxed type", wrong_type, "inputPeerEmpty (type InputPeer) where MessagesFilter was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode(*c.obj);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  Writer w;
  auto e = encode_value(int64_t{1} << 40, "int", w);
  ASSERT_TRUE(e.is_error());
  EXPECT_NE(e.text().find("does not fit an int"), std::string::npos) << e.text();
}

TEST(TlEncodingDeathTest, UnknownNamesAbort) {
  EXPECT_DEATH(Object::make("noSuchConstructor"), "unknown TL constructor or function \"noSuchConstructor\"");
  EXPECT_DEATH(Object::make("inputPeerChannel")->set("chanel_id", int64_t{1}),
               "inputPeerChannel has no field \"chanel_id\"");
}

}  // namespace
}  // namespace zof::tl
