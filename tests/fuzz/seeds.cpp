// Seed inputs for the fuzz targets, built from the fake server's answers to
// the basic fixture, the protocol's service messages as the server sends
// them, and the session file and request encoders of zof itself.
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "fake_telegram.h"
#include "internal.h"  // the fake server's Api
#include "mtproto/transport.h"
#include "mtproto/wire.h"
#include "session/session_file.h"
#include "targets.h"
#include "tl/ids.h"

#ifndef ZOF_FIXTURE_FILE
#error "ZOF_FIXTURE_FILE names the fixture the seeds come from"
#endif

namespace zof::fuzz {
namespace {

namespace w = mtproto::wire;
namespace id = tl::id;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Fields are set in the order given. With no fields, the object has only its type name, which is
// enough for calls such as help.getConfig.
tl::ObjPtr make(std::string_view name, std::initializer_list<std::pair<const char*, tl::Value>> fields = {}) {
  auto o = tl::Object::make(name);
  for (auto& [k, v] : fields) o->set(k, v);
  return o;
}

// The encode result is taken without a test, so pass only objects whose required fields are all
// set.
Bytes enc(const tl::ObjPtr& o) { return *tl::encode(*o); }

// The fake server's answers to the calls zof makes, logged in as the
// fixture's accounts: the results of rpc_result.
std::vector<Bytes> server_answers() {
  auto fx = fake::load_fixture(ZOF_FIXTURE_FILE);
  // broken() does not return, so `*fx` below is reached only with a loaded fixture.
  if (!fx) broken("seed fixture: " + fx.error().text());
  fake::Api api(*fx);
  std::vector<Bytes> out;
  // Only successful results become seeds; a call answered with an error adds nothing and stops
  // nothing. The answer is handed back so that login can read the code hash from it.
  auto keep = [&](const fake::Answer& a) {
    if (!a.is_error()) out.push_back(a.result);
    return a;
  };
  // Signing in takes two calls in this order, because auth.signIn must quote the phone_code_hash
  // from the answer to auth.sendCode. If the first call fails there is no hash to quote, so the
  // login ends there. Later calls pass the same dc and key pair as the login they rely on.
  auto login = [&](int32_t dc, uint64_t key, const char* phone, const char* code) {
    auto sent = keep(api.handle(dc, key, *make("auth.sendCode", {{"phone_number", phone}, {"api_id", int32_t(1)},
                                                                  {"api_hash", "h"}, {"settings", make("codeSettings")}})));
    if (sent.is_error()) return;
    auto sc = tl::decode_object(sent.result);
    keep(api.handle(dc, key, *make("auth.signIn", {{"phone_number", phone},
                                                   {"phone_code_hash", (*sc)->str("phone_code_hash")},
                                                   {"phone_code", code}})));
  };
  keep(api.handle(2, 1, *make("help.getConfig")));
  login(2, 1, "15550001111", "22222");  // this account has a password
  keep(api.handle(2, 1, *make("account.getPassword")));
  login(4, 2, "15550004444", "44444");
  keep(api.handle(4, 2, *make("users.getUsers", {{"id", tl::Vector{make("inputUserSelf")}}})));
  for (const char* u : {"news", "ann", "grp", "slow"})
    keep(api.handle(4, 2, *make("contacts.resolveUsername", {{"username", u}})));
  keep(api.handle(4, 2, *make("contacts.getContacts", {{"hash", int64_t(0)}})));
  auto search = make("messages.search", {{"peer", make("inputPeerChannel", {{"channel_id", int64_t(1001)},
                                                                            {"access_hash", int64_t(777)}})},
                                         {"q", ""},
                                         {"filter", make("inputMessagesFilterEmpty")},
                                         {"limit", int32_t(100)},
                                         {"hash", int64_t(0)}});
  // make() returns a pointer to a const object, so the constness is cast away to add the six
  // integer fields that are all zero. This has to happen before api.handle reads the request.
  auto s = std::const_pointer_cast<tl::Object>(search);
  for (const char* f : {"min_date", "max_date", "offset_id", "add_offset", "max_id", "min_id"}) s->set(f, int32_t(0));
  keep(api.handle(4, 2, *s));
  out.push_back(enc(make("rpc_error", {{"error_code", int32_t(420)}, {"error_message", "FLOOD_WAIT_3"}})));
  // inbound_seeds packs answers.back() in gzip, so whatever is appended last here is what that
  // seed compresses.
  out.push_back(enc(make("boolTrue")));
  return out;
}

// Layout: 4 bytes of constructor, 8 bytes of the query's msg_id, then the result. The result is
// written raw, with no length, because it is already a boxed object that starts with its own
// constructor.
Bytes rpc_result(uint64_t req, const Bytes& result) {
  Bytes b;
  w::put_u32(b, id::rpc_result);
  w::put_u64(b, req);
  w::put_raw(b, result);
  return b;
}

Bytes gzip_packed(const Bytes& inner) {
  Bytes b;
  w::put_u32(b, id::gzip_packed);
  if (!w::put_bytes(b, fake::gzip_bytes(inner))) return {};  // a seed too large for TL bytes
  return b;
}

// Each message gets a 16-byte header (msg_id, seq_no, body length) before its body. Ids rise by 4,
// which keeps their low two bits as in first_id, and seq_no stays odd: three messages from id F
// get F, F+4, F+8 and 1, 3, 5.
Bytes container(const std::vector<Bytes>& msgs, uint64_t first_id) {
  Bytes b;
  w::put_u32(b, id::msg_container);
  w::put_u32(b, static_cast<uint32_t>(msgs.size()));
  uint64_t mid = first_id;
  uint32_t seq = 1;
  for (const auto& m : msgs) {
    w::put_u64(b, mid);
    w::put_u32(b, seq);
    w::put_u32(b, static_cast<uint32_t>(m.size()));
    w::put_raw(b, m);
    mid += 4;
    seq += 2;
  }
  return b;
}

// Builds messages whose whole content is one boxed vector of msg_ids. Two ids make 12 + 2 * 8 = 28
// bytes.
Bytes longs(uint32_t ctor, const std::vector<uint64_t>& ids) {
  Bytes b;
  w::put_u32(b, ctor);
  w::put_u32(b, id::vector);
  w::put_u32(b, static_cast<uint32_t>(ids.size()));
  for (auto i : ids) w::put_u64(b, i);
  return b;
}

std::vector<std::string> inbound_seeds() {
  // session_inbound opens a new session for each input and sends the same queries first, so every
  // seed may name q[0] to q[2] again as still pending.
  const auto q = inbound_query_msg_ids();
  const uint64_t server = inbound_first_server_msg_id();
  const auto answers = server_answers();
  const Bytes err = enc(make("rpc_error", {{"error_code", int32_t(303)}, {"error_message", "NETWORK_MIGRATE_4"}}));
  std::vector<std::string> out;
  // Answers go round the queries in turn: with three queries, answers[3] names q[0] again. The
  // result need not suit the query, whose body is help.getConfig each time.
  for (size_t i = 0; i < answers.size(); ++i) out.push_back(str(rpc_result(q[i % q.size()], answers[i])));
  // Here only the result inside rpc_result is compressed; further down whole messages are.
  out.push_back(str(rpc_result(q[0], gzip_packed(answers.back()))));
  out.push_back(str(rpc_result(q[1], err)));

  Bytes salt;
  w::put_u32(salt, id::bad_server_salt);
  w::put_u64(salt, q[0]);
  w::put_u32(salt, 1);
  w::put_u32(salt, 48);
  w::put_u64(salt, 0x1234567890abcdefULL);
  out.push_back(str(salt));
  // The remainder spreads the codes over the queries: 16 names q[1], 17 names q[2], 18 names q[0].
  for (uint32_t code : {16u, 17u, 18u, 19u, 20u, 32u, 33u, 34u, 35u, 48u, 64u}) {
    Bytes b;
    w::put_u32(b, id::bad_msg_notification);
    w::put_u64(b, q[code % q.size()]);
    w::put_u32(b, 1);
    w::put_u32(b, code);
    out.push_back(str(b));
  }
  Bytes ns;
  w::put_u32(ns, id::new_session_created);
  w::put_u64(ns, q[0]);
  w::put_u64(ns, 0x77);
  // One above the kSalt the session starts with, so this message carries a salt that differs from
  // the current one.
  w::put_u64(ns, 0x5a18);
  out.push_back(str(ns));
  Bytes pong;
  w::put_u32(pong, id::pong);
  w::put_u64(pong, q[2] + 0x100);  // a ping's msg_id, not a query's
  w::put_u64(pong, 99);
  out.push_back(str(pong));
  Bytes info;
  w::put_u32(info, id::msg_detailed_info);
  w::put_u64(info, q[0]);
  // Packets of an input are numbered from `server` in steps of 4, so this id would belong to the
  // 101st packet. The answer it announces does not arrive in this seed.
  w::put_u64(info, server + 400);
  w::put_u32(info, 100);
  w::put_u32(info, 0);
  out.push_back(str(info));
  Bytes salts;
  w::put_u32(salts, id::future_salts);
  w::put_u64(salts, q[1]);
  w::put_u32(salts, 1700000000);
  w::put_u32(salts, 1);
  w::put_u32(salts, id::future_salt);
  // The entry starts at the second where the harness clock stands and lasts 3600 seconds.
  w::put_u32(salts, 1700000000);
  w::put_u32(salts, 1700003600);
  w::put_u64(salts, 0x5a19);
  out.push_back(str(salts));
  out.push_back(str(longs(id::msgs_ack, {q[0], q[1]})));
  out.push_back(str(longs(id::msgs_state_req, {q[0]})));
  out.push_back(str(longs(id::msg_resend_req, {q[2]})));
  out.push_back(str(enc(make("updatesTooLong"))));

  // A container of several kinds, one nested in gzip_packed, and the same
  // answer twice in two packets.
  Bytes mixed = container({rpc_result(q[0], answers[0]), longs(id::msgs_ack, {q[1]}), rpc_result(q[1], err),
                           enc(make("updatesTooLong")), gzip_packed(rpc_result(q[2], answers[1]))},
                          server + 4);
  // The packet that carries the container has the id `server` itself, which is why the inner ids
  // start at server + 4 and do not repeat it.
  out.push_back(str(mixed));
  out.push_back(str(gzip_packed(mixed)));
  // The second packet gets a msg_id of its own, so it is not a replay: the session must see that
  // q[0] is already finished and report no second outcome.
  out.push_back(str(rpc_result(q[0], answers[0])) + std::string(kPacketSeparator) + str(rpc_result(q[0], answers[0])));
  // The harness reads the session's salt anew for each packet, so the second one goes out under
  // whatever salt the first has left in place.
  out.push_back(str(salt) + std::string(kPacketSeparator) + str(rpc_result(q[0], answers[1])));
  return out;
}

std::vector<std::string> transport_seeds() {
  std::vector<std::string> out;
  const auto answers = server_answers();
  Bytes stream;
  for (size_t i = 0; i < 3 && i < answers.size(); ++i) {
    Bytes padded = answers[i];
    // Pads with zero bytes to a multiple of 4: 13 bytes become 16, and 16 stay 16.
    padded.resize((padded.size() + 3) / 4 * 4);
    auto f = mtproto::IntermediateCodec::frame(padded);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Bytes err;
  // A transport error is a packet holding just a negative code as four bytes, here in two's
  // complement.
  w::put_u32(err, static_cast<uint32_t>(-404));
  auto ef = mtproto::IntermediateCodec::frame(err);
  stream.insert(stream.end(), ef.begin(), ef.end());
  // The same stream is used twice behind different leading bytes, which are there for the target
  // to choose its piece sizes from.
  out.push_back(std::string(1, '\0') + str(stream));
  out.push_back(std::string("\x05\x01\x03\x07\x20\xff", 6) + str(stream));
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first NUL and be empty. After the leading byte, the other four read little-endian as
  // 0x80000000: the quick-ack bit on a length of zero.
  out.push_back(std::string("\x00\x00\x00\x00\x80", 5));
  return out;
}

std::vector<std::string> document_seeds() {
  session::SessionData d;
  d.DC = 2;
  d.Addr = "127.0.0.1:4431";
  d.AuthKey = std::string(256, '\x11');
  d.AuthKeyID = std::string(8, '\x22');
  // A negative salt makes the sign part of the round trip.
  d.Salt = -5;
  d.Config.ThisDC = 2;
  d.Config.Date = 1700000000;
  d.Config.Expires = 1700003600;
  d.Config.DCTxtDomainName = "example.invalid";
  session::DcOptionDoc o;
  o.ID = 2;
  o.IPAddress = "127.0.0.1";
  o.Port = 4431;
  o.Static = true;
  // Copied once `o` is complete, so the IPv6 entry keeps the same ID, port and Static flag.
  session::DcOptionDoc o6 = o;
  o6.Ipv6 = true;
  o6.IPAddress = "::1";
  o6.Secret = std::string("\x01\x02", 2);
  d.Config.DCOptions = std::vector{o, o6};
  // Three documents come from the encoder: full data, default data, and full data under another
  // version. The handwritten ones add an empty object, a null, and lower-case keys with a null key
  // and a string for the salt.
  std::vector<std::string> out{session::encode_session_document(1, d), session::encode_session_document(1, {}),
                               session::encode_session_document(2, d), "{}", "null",
                               R"({"version":1,"data":{"authkey":null,"dc":3,"salt":"1"}})"};
  return out;
}

std::vector<std::string> http_seeds() {
  // Content-Length counts the base64 text, not the JSON: 3 bytes of JSON are sent as 4. It must be
  // exact, because one seed joins two of these requests and the second starts where the first body
  // ends.
  auto line = [](std::string_view json) {
    std::string b = base64::encode(json);
    return "POST /zofp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  // The chunked request carries one chunk of 4 bytes and the closing zero chunk. The one with
  // Content-Length 99999999 ends before its body begins.
  return {
      "GET /search?channels=news,@news,nope&query=https&timeout=700&size=2 HTTP/1.1\r\nHost: x\r\n"
      "Accept-Encoding: gzip\r\n\r\n",
      "GET /zofz?channels=news%2Cnope&query=a+b&timeout=-1&size=x HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /search HTTP/1.0\r\n\r\n",
      "GET //a/../search/?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://host/zofp?ChannelUsername=news|x,%20@news&Keyword=see HTTP/1.1\r\nHost: x\r\n\r\n",
      line(R"({"Keyword":"see","ChannelUsername":"news, nope|1,,@news","Encode":"1","Page":"1"})"),
      line(R"({"Keyword":null,"ChannelUsername":"news"})") + line("[]"),
      "POST /zofp?ChannelUsername=news HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nbnVs\r\n0\r\n\r\n",
      "POST /zofp HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
      "GET /nope HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
  };
}

// The run of 33 letters is one longer than the 32 characters Telegram allows in a username.
std::vector<std::string> reference_seeds() {
  return {"news", "@news", "  news  ", "t.me/news/", "https://www.telegram.me/news/12", "tg:resolve?domain=news",
          "tg://resolve?domain=news&post=1", "+1 (555) 000-1111", "http://t.me/news", "T.me/news",
          "https://t.me/joinchat/abc", "https://t.me/+abc", "https://t.me/", "https://example.com/news",
          "tg://join?invite=x", "tg://message?slug=x", "tg://resolve", "https://t.me/_x", "a__b", "a_",
          "_a", "", std::string(33, 'a'), "https://t.me/news?start=1", "telegram.dog/news", "ftp://t.me/x"};
}

std::vector<std::string> proxy_seeds() {
  const std::string b = "\x01";  // pieces of one byte
  return {b + std::string("\x05\x00\x05\x00\x00\x01\x0a\x00\x00\x01\x12\x34", 12),
          b + std::string("\x05\x02\x01\x00\x05\x00\x00\x04", 8) + std::string(18, '\0'),
          b + std::string("\x05\x00\x05\x00\x00\x03\x03" "abc\x00\x50", 11),
          std::string("\x07") + "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nafter",
          std::string("\x03") + "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
          b + std::string("\x16\x03\x03\x00\x02\x02\x00\x14\x03\x03\x00\x01\x01\x17\x03\x03\x00\x01\x00", 20),
          b + std::string("\x17\x03\x03\x00\x03" "abc\x17\x03\x03\x00\x00", 13),
          b + "tg://proxy?server=h&port=443&secret=ee00112233445566778899aabbccddeeff6578616d706c652e636f6d",
          b + "socks5://u%40x:p@[::1]:1080",
          b + "https://t.me/proxy?port=1&server=h&secret=3QEjRWeJq83vASNFZ4mrze8"};
}

}  // namespace

std::vector<std::string> seeds(std::string_view target) {
  if (target == "tl_answer") {
    std::vector<std::string> out;
    for (auto& a : server_answers()) out.push_back(str(a));
    return out;
  }
  if (target == "session_inbound") return inbound_seeds();
  if (target == "transport_frames") return transport_seeds();
  if (target == "session_document") return document_seeds();
  if (target == "http_request") return http_seeds();
  if (target == "channel_reference") return reference_seeds();
  if (target == "proxy_answer") return proxy_seeds();
  return {};
}

}  // namespace zof::fuzz
