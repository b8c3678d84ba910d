// The encrypted session, driven with byte vectors: packets it sends are
// decrypted with the server's direction of the key, packets from the server
// are built and encrypted here.
#include "mtproto/session.h"

#include <zlib.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "mtproto/gzip.h"
#include "mtproto/wire.h"

namespace zof::mtproto {
namespace {

namespace w = wire;

constexpr int64_t kNow = 1700000000LL * 1000000000LL;
constexpr uint64_t kSessionId = 0x1122334455667788ull;

Bytes gzip(const Bytes& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, data.size()) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes ctor(uint32_t id) {
  Bytes b;
  w::put_u32(b, id);
  return b;
}
Bytes rpc_result(uint64_t req, const Bytes& result) {
  Bytes b = ctor(0xf35c6d01);
  w::put_u64(b, req);
  w::put_raw(b, result);
  return b;
}
Bytes rpc_error(int32_t code, std::string_view msg) {
  Bytes b = ctor(0x2144ca19);
  w::put_i32(b, code);
  EXPECT_TRUE(w::put_bytes(b, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  return b;
}
Bytes gzip_packed(const Bytes& inner) {
  Bytes b = ctor(0x3072cfa1);
  EXPECT_TRUE(w::put_bytes(b, gzip(inner)));
  return b;
}
Bytes new_session_created(int64_t salt, uint64_t first_msg_id = 1) {
  Bytes b = ctor(0x9ec20908);
  w::put_u64(b, first_msg_id);
  w::put_u64(b, 2);
  w::put_i64(b, salt);
  return b;
}
Bytes bad_server_salt(uint64_t bad, int64_t salt) {
  Bytes b = ctor(0xedab447b);
  w::put_u64(b, bad);
  w::put_u32(b, 1);
  w::put_i32(b, 48);
  w::put_i64(b, salt);
  return b;
}
Bytes bad_msg(uint64_t bad, int32_t code) {
  Bytes b = ctor(0xa7eff811);
  w::put_u64(b, bad);
  w::put_u32(b, 1);
  w::put_i32(b, code);
  return b;
}
// Some result object: boolTrue.
Bytes some_result(uint32_t tag = 0x997275b5) { return ctor(tag); }

struct Sent {
  int64_t salt = 0;
  uint64_t session_id = 0;
  uint64_t msg_id = 0;
  uint32_t seq_no = 0;
  Bytes body;
  uint32_t ctor() const { return body.size() >= 4 ? w::get_u32(body.data()) : 0; }
};

// Ways to spoil a packet from the server.
struct Tamper {
  std::optional<uint64_t> msg_id;
  std::optional<uint64_t> session_id;
  int32_t length_delta = 0;
  size_t extra_padding = 0;                // multiples of 16
  std::optional<size_t> claimed_padding;  // length field set so the padding seems this long
  bool flip_byte = false;
  bool other_key = false;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::random_bytes(key_);
    make_session();
  }
  void make_session(int64_t offset = 0, bool time_synced = true) {
    Session::Params p;
    p.init_prefix = init_prefix_;
    p.key = key_;
    p.salt = 0x5a17;
    p.time_offset_ns = offset;
    p.time_synced = time_synced;
    p.session_id = kSessionId;
    p.clock = [this] { return now_; };
    s_ = std::make_unique<Session>(p);
    s_->on_drop = [this](Drop d) { drops_.push_back(d); };
  }

  Sent open(const Bytes& packet) {
    auto d = crypto::decrypt_message(key_, packet, crypto::Direction::ClientToServer);
    EXPECT_TRUE(d.ok());
    Sent s;
    if (!d) return s;
    w::Reader r(*d);
    s.salt = r.i64();
    s.session_id = r.u64();
    s.msg_id = r.u64();
    s.seq_no = r.u32();
    uint32_t len = r.u32();
    auto body = r.raw(len);
    s.body.assign(body.begin(), body.end());
    size_t pad = r.remaining();
    EXPECT_GE(pad, 12u);
    EXPECT_LE(pad, 1024u);
    return s;
  }
  // The messages of a packet: the container's contents or the message itself.
  std::vector<Sent> messages(const Sent& p) {
    if (p.ctor() != 0x73f1f8dc) return {p};
    std::vector<Sent> out;
    w::Reader r(p.body);
    r.u32();
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n; ++i) {
      Sent m;
      m.salt = p.salt;
      m.session_id = p.session_id;
      m.msg_id = r.u64();
      m.seq_no = r.u32();
      uint32_t len = r.u32();
      auto b = r.raw(len);
      m.body.assign(b.begin(), b.end());
      out.push_back(m);
    }
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.remaining(), 0u);
    return out;
  }
  Sent flush() {
    auto p = s_->flush();
    EXPECT_TRUE(p.has_value());
    return p ? open(*p) : Sent{};
  }

  uint64_t next_server_msg_id() {
    server_msg_id_ = server_msg_id_ ? server_msg_id_ + 4 : (msg_id_at(now_) | 1);
    return server_msg_id_;
  }
  Bytes server_packet(const Bytes& body, uint32_t seq_no, const Tamper& t = {}) {
    size_t pad = 12 + (16 - (32 + body.size() + 12) % 16) % 16 + t.extra_padding;
    int64_t len = int64_t(body.size()) + t.length_delta;
    if (t.claimed_padding) len = int64_t(body.size() + pad) - int64_t(*t.claimed_padding);
    Bytes plain;
    w::put_i64(plain, 0x5a17);
    w::put_u64(plain, t.session_id.value_or(kSessionId));
    w::put_u64(plain, t.msg_id.value_or(next_server_msg_id()));
    w::put_u32(plain, seq_no);
    w::put_u32(plain, uint32_t(len));
    w::put_raw(plain, body);
    Bytes padding(pad, 0x42);
    crypto::AuthKey k = key_;
    if (t.other_key) k[100] ^= 1;
    Bytes packet = crypto::encrypt_message_with_padding(k, plain, padding, crypto::Direction::ServerToClient);
    EXPECT_FALSE(packet.empty());
    if (t.flip_byte) packet[packet.size() - 5] ^= 0x10;
    return packet;
  }
  Session::Events deliver(const Bytes& body, uint32_t seq_no = 1) { return s_->on_packet(server_packet(body, seq_no)); }

  // Whether a query went out with the connection set-up in front of it.
  bool with_init(const Sent& m) const {
    return m.body.size() >= init_prefix_.size() && std::equal(init_prefix_.begin(), init_prefix_.end(), m.body.begin());
  }
  Bytes init_prefix_;  // set before make_session()

  // Sends one query and gives its msg_id.
  uint64_t send_one(Session::RequestId* id = nullptr) {
    auto rid = s_->send(some_result(0x12345678));
    if (id) *id = rid;
    // Pending acknowledgements may travel in the same container.
    auto msgs = messages(flush());
    EXPECT_EQ(msgs.back().ctor(), 0x12345678u);
    return msgs.back().msg_id;
  }

  crypto::AuthKey key_{};
  int64_t now_ = kNow;
  uint64_t server_msg_id_ = 0;
  std::unique_ptr<Session> s_;
  std::vector<Drop> drops_;
};

TEST_F(SessionTest, MsgIdsIncreaseAndContentSeqNosAreOdd) {
  std::vector<Sent> sent;
  for (int i = 0; i < 3; ++i) {
    s_->send(some_result());
    sent.push_back(flush());  // the clock stands still: ids must still grow
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].msg_id % 4, 0u);
    EXPECT_EQ(sent[i].seq_no, 2 * i + 1);
    EXPECT_EQ(sent[i].salt, 0x5a17);
    EXPECT_EQ(sent[i].session_id, kSessionId);
    EXPECT_NEAR(double(msg_id_time_ns(sent[i].msg_id)), double(kNow), 1e6);
    if (i) {
      EXPECT_GT(sent[i].msg_id, sent[i - 1].msg_id);
    }
  }
  EXPECT_FALSE(s_->has_output());
  EXPECT_FALSE(s_->flush().has_value());
}

TEST_F(SessionTest, SeveralMessagesGoInOneContainer) {
  for (int i = 0; i < 3; ++i) s_->send(some_result(0x1000 + i));
  Sent p = flush();
  ASSERT_EQ(p.ctor(), 0x73f1f8dcu);
  EXPECT_EQ(p.seq_no % 2, 0u);  // a container is not content-related
  auto msgs = messages(p);
  ASSERT_EQ(msgs.size(), 3u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].ctor(), 0x1000 + i);
    EXPECT_EQ(msgs[i].seq_no, 2 * i + 1);
    EXPECT_LT(msgs[i].msg_id, p.msg_id);
    if (i) {
      EXPECT_GT(msgs[i].msg_id, msgs[i - 1].msg_id);
    }
  }
}

TEST_F(SessionTest, LargeQueuesAreSplitWithinContainerLimits) {
  for (size_t i = 0; i < Session::kMaxContainerMessages + 5; ++i) s_->send(some_result());
  auto first = messages(flush());
  EXPECT_EQ(first.size(), Session::kMaxContainerMessages);
  auto second = messages(flush());
  EXPECT_EQ(second.size(), 5u);
  EXPECT_FALSE(s_->has_output());
}

// Where a result lies: a large one stays in the packet's buffer and keeps
// it alive; a small one and an unpacked one have bytes of their own, which
// the next read into the buffer leaves as they are.
TEST_F(SessionTest, LargeResultsStayInThePacketBufferSmallOnesAreCopied) {
  auto result_of = [](size_t n) {
    Bytes r = ctor(0x1cb5c415);
    for (size_t i = 0; r.size() < n; ++i) r.push_back(uint8_t(i * 11 + 3));
    return r;
  };
  struct Case {
    const char* name;
    Bytes result;
    bool gzip;
    bool shares;
  } cases[] = {
      {"small", result_of(64), false, false},
      {"just under the limit", result_of(Session::kShareFrom - 4), false, false},
      {"at the limit", result_of(Session::kShareFrom), false, true},
      {"large", result_of(46 << 10), false, true},
      {"large, gzip_packed", result_of(46 << 10), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t msg_id = send_one();
    Bytes packet = server_packet(rpc_result(msg_id, c.gzip ? gzip_packed(c.result) : c.result), 1);
    std::shared_ptr<uint8_t[]> buffer = std::make_shared_for_overwrite<uint8_t[]>(packet.size());
    std::copy(packet.begin(), packet.end(), buffer.get());
    auto ev = s_->on_packet_in_place(std::span<uint8_t>(buffer.get(), packet.size()), buffer);
    ASSERT_EQ(ev.outcomes.size(), 1u);
    ASSERT_TRUE(ev.outcomes[0].result.ok()) << ev.outcomes[0].result.error().text();
    SharedBytes got = std::move(*ev.outcomes[0].result);
    EXPECT_EQ(got.shares_block(), c.shares);
    if (c.shares) {
      EXPECT_GE(got.data(), buffer.get());
      EXPECT_LE(got.end(), buffer.get() + packet.size());
    } else {
      std::fill_n(buffer.get(), packet.size(), 0xee);  // the next read, nothing holding the buffer
    }
    buffer.reset();  // the codec lets the buffer go: a result in it keeps it
    EXPECT_TRUE(got == c.result);
  }
}

TEST_F(SessionTest, ResultsErrorsAndGzip) {
  Bytes big(5000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  Bytes big_result = ctor(0x1cb5c415);
  big_result.insert(big_result.end(), big.begin(), big.end());

  struct Case {
    const char* name;
    Bytes answer;
    std::optional<Bytes> result;
    std::string error;
  } cases[] = {
      {"plain", some_result(), some_result(), ""},
      {"rpc_error", rpc_error(420, "FLOOD_WAIT_31"), std::nullopt, "rpc error code 420: FLOOD_WAIT (31)"},
      {"rpc_error no number", rpc_error(400, "CHANNEL_INVALID"), std::nullopt, "rpc error code 400: CHANNEL_INVALID"},
      {"gzip_packed", gzip_packed(big_result), big_result, ""},
      {"gzip_packed rpc_error", gzip_packed(rpc_error(303, "PHONE_MIGRATE_4")), std::nullopt,
       "rpc error code 303: PHONE_MIGRATE (4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session::RequestId id;
    uint64_t msg_id = send_one(&id);
    auto ev = deliver(rpc_result(msg_id, c.answer));
    ASSERT_EQ(ev.outcomes.size(), 1u);
    EXPECT_EQ(ev.outcomes[0].id, id);
    if (c.result) {
      ASSERT_TRUE(ev.outcomes[0].result.ok()) << ev.outcomes[0].result.error().text();
      EXPECT_EQ(*ev.outcomes[0].result, *c.result);
    } else {
      ASSERT_FALSE(ev.outcomes[0].result.ok());
      EXPECT_EQ(ev.outcomes[0].result.error().text(), c.error);
      EXPECT_NE(ev.outcomes[0].result.error().rpc(), nullptr);
    }
    EXPECT_EQ(s_->waiting(), 0u);
    // A second answer to the same query is not delivered again.
    auto again = deliver(rpc_result(msg_id, c.answer));
    EXPECT_TRUE(again.outcomes.empty());
  }
}

TEST_F(SessionTest, GunzipIsBounded) {
  Bytes zeros(1 << 20, 0);
  auto packed = gzip(zeros);
  auto ok = gunzip(packed);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), zeros.size());
  auto bounded = gunzip(packed, 4096);
  ASSERT_FALSE(bounded.ok());
  EXPECT_NE(bounded.error().text().find("larger than 4096"), std::string::npos);
  auto truncated = gunzip(std::span<const uint8_t>(packed.data(), packed.size() / 2));
  EXPECT_FALSE(truncated.ok());
  Bytes junk{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(gunzip(junk).ok());
}

TEST_F(SessionTest, ContentMessagesOfTheServerAreAcknowledgedInOneBatch) {
  uint64_t a = send_one();
  uint64_t b = send_one();
  // One container from the server: two content messages and one that is not.
  Bytes body = ctor(0x73f1f8dc);
  w::put_u32(body, 3);
  uint64_t ids[3];
  Bytes inner[3] = {rpc_result(a, some_result()), rpc_result(b, some_result()), ctor(0x62d6b459)};
  uint32_t seqs[3] = {1, 3, 4};
  for (int i = 0; i < 3; ++i) {
    ids[i] = next_server_msg_id();
    w::put_u64(body, ids[i]);
    w::put_u32(body, seqs[i]);
    if (i == 2) {  // an empty msgs_ack
      w::put_u32(inner[2], 0x1cb5c415);
      w::put_u32(inner[2], 0);
    }
    w::put_u32(body, uint32_t(inner[i].size()));
    w::put_raw(body, inner[i]);
  }
  auto ev = deliver(body, 2);
  EXPECT_EQ(ev.outcomes.size(), 2u);
  ASSERT_TRUE(s_->has_output());
  Sent ack = flush();
  ASSERT_EQ(ack.ctor(), 0x62d6b459u);
  EXPECT_EQ(ack.seq_no % 2, 0u);
  w::Reader r(ack.body);
  r.u32();
  EXPECT_EQ(r.u32(), 0x1cb5c415u);
  ASSERT_EQ(r.u32(), 2u);
  EXPECT_EQ(r.u64(), ids[0]);
  EXPECT_EQ(r.u64(), ids[1]);
}

TEST_F(SessionTest, AcksTravelWithTheNextQuery) {
  deliver(new_session_created(7), 1);
  s_->send(some_result(0x7777));
  auto msgs = messages(flush());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ctor(), 0x62d6b459u);
  EXPECT_EQ(msgs[1].ctor(), 0x7777u);
}

TEST_F(SessionTest, NewSessionCreatedUpdatesTheSalt) {
  auto ev = deliver(new_session_created(-99));
  EXPECT_EQ(ev.new_sessions, 1);
  EXPECT_EQ(s_->salt(), -99);
  s_->send(some_result());
  auto msgs = messages(flush());
  EXPECT_EQ(msgs.back().salt, -99);
}

TEST_F(SessionTest, NewSessionCreatedResendsWhatTheServerForgot) {
  // Two queries and a ping sent; then the server starts a new session whose
  // first_msg_id lies after them but not after the last query.
  Session::RequestId a, b, c;
  uint64_t ma = send_one(&a);
  uint64_t mb = send_one(&b);
  s_->ping(5, 75);
  Sent ping = flush();
  ASSERT_EQ(ping.ctor(), 0xf3427b8cu);
  uint64_t mc = send_one(&c);
  auto ev = deliver(new_session_created(0x1234, mc), 1);
  EXPECT_EQ(ev.new_sessions, 1);
  auto msgs = messages(flush());
  std::vector<uint32_t> ctors;
  std::vector<uint64_t> ids;
  for (auto& m : msgs) {
    if (m.ctor() == 0x62d6b459) continue;  // the acknowledgement of the notice
    ctors.push_back(m.ctor());
    ids.push_back(m.msg_id);
    EXPECT_GT(m.msg_id, mc);
    EXPECT_EQ(m.salt, 0x1234);
  }
  EXPECT_EQ(ctors, (std::vector<uint32_t>{0x12345678, 0x12345678, 0xf3427b8c}));
  ASSERT_EQ(ids.size(), 3u);
  // Answers reach the queries under their new msg_ids; the old ones are gone.
  EXPECT_TRUE(deliver(rpc_result(ma, some_result())).outcomes.empty());
  auto ra = deliver(rpc_result(ids[0], some_result()));
  ASSERT_EQ(ra.outcomes.size(), 1u);
  EXPECT_EQ(ra.outcomes[0].id, a);
  auto rb = deliver(rpc_result(ids[1], some_result()));
  ASSERT_EQ(rb.outcomes.size(), 1u);
  EXPECT_EQ(rb.outcomes[0].id, b);
  auto rc = deliver(rpc_result(mc, some_result()));
  ASSERT_EQ(rc.outcomes.size(), 1u);
  EXPECT_EQ(rc.outcomes[0].id, c);
  (void)mb;
}

TEST_F(SessionTest, PongNamingAQueryDoesNotEndIt) {
  Session::RequestId id;
  uint64_t msg_id = send_one(&id);
  Bytes pong = ctor(0x347773c5);
  w::put_u64(pong, msg_id);
  w::put_i64(pong, 77);
  auto ev = deliver(pong, 0);
  EXPECT_TRUE(ev.pongs.empty());
  EXPECT_EQ(s_->waiting(), 1u);
  ev = deliver(rpc_result(msg_id, some_result()));
  ASSERT_EQ(ev.outcomes.size(), 1u);
  EXPECT_EQ(ev.outcomes[0].id, id);
}

TEST_F(SessionTest, BadServerSaltResendsWithTheNewSalt) {
  uint64_t first = send_one();
  auto ev = deliver(bad_server_salt(first, 0x777), 1);
  EXPECT_TRUE(ev.outcomes.empty());
  EXPECT_EQ(s_->salt(), 0x777);
  auto msgs = messages(flush());
  Sent resent = msgs.back();
  EXPECT_EQ(resent.ctor(), 0x12345678u);
  EXPECT_EQ(resent.salt, 0x777);
  EXPECT_GT(resent.msg_id, first);
  // The answer to the new msg_id reaches the query; one to the old is dropped.
  EXPECT_TRUE(deliver(rpc_result(first, some_result())).outcomes.empty());
  EXPECT_EQ(deliver(rpc_result(resent.msg_id, some_result())).outcomes.size(), 1u);
}

TEST_F(SessionTest, AcksInARejectedPacketAreSentAgain) {
  // Acknowledgements travel until a packet carrying them is accepted: alone
  // or beside a query, rejected for its salt or for its age.
  struct Case {
    const char* name;
    bool with_query;
    bool salt;  // bad_server_salt, else bad_msg_notification 20
  } cases[] = {
      {"alone, bad salt", false, true},
      {"with a query, bad salt", true, true},
      {"alone, too old", false, false},
      {"with a query, too old", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_session();
    uint64_t update = next_server_msg_id();
    s_->on_packet(server_packet(some_result(0x74ae4240), 1, Tamper{update}));  // content: to be acknowledged
    if (c.with_query) s_->send(some_result(0x7777));
    Sent first = flush();
    auto acked = [&](const Sent& p) {
      for (auto& m : messages(p))
        if (m.ctor() == 0x62d6b459 && m.body.size() == 20 && w::get_u64(m.body.data() + 12) == update) return true;
      return false;
    };
    ASSERT_TRUE(acked(first));
    Bytes notice = c.salt ? bad_server_salt(first.msg_id, 0x999) : bad_msg(first.msg_id, 20);
    s_->on_packet(server_packet(notice, 0));
    ASSERT_TRUE(s_->has_output());
    Sent again = flush();
    EXPECT_TRUE(acked(again));
    bool query = false;
    for (auto& m : messages(again)) query = query || m.ctor() == 0x7777;
    EXPECT_EQ(query, c.with_query);
    // Accepted this time: nothing more goes out.
    EXPECT_FALSE(s_->has_output());
  }
}

TEST_F(SessionTest, BadServerSaltForAContainerResendsEverythingInIt) {
  s_->send(some_result(0x1));
  s_->send(some_result(0x2));
  Sent c = flush();
  ASSERT_EQ(c.ctor(), 0x73f1f8dcu);
  deliver(bad_server_salt(c.msg_id, 0x888), 2);
  auto msgs = messages(flush());
  std::vector<uint32_t> ctors;
  for (auto& m : msgs) ctors.push_back(m.ctor());
  EXPECT_EQ(ctors, (std::vector<uint32_t>{0x1, 0x2}));
  for (auto& m : msgs) EXPECT_EQ(m.salt, 0x888);
}

TEST_F(SessionTest, ARejectedContainerIsResentAfterThousandsOfPackets) {
  // A long-running session sends far more packets than it remembers: the
  // record of what each packet carried is reused slot by slot, and must
  // still hold the newest packets whole, with nothing of older ones mixed in.
  auto add_acked = [](const Sent& m, std::vector<uint64_t>& to) {
    if (m.ctor() != 0x62d6b459) return;
    for (size_t at = 12; at + 8 <= m.body.size(); at += 8) to.push_back(w::get_u64(m.body.data() + at));
  };
  Sent last, before_last;
  uint64_t last_acked = 0;
  for (int i = 0; i < 2500; ++i) {
    now_ += 1000000;  // a millisecond a round
    last_acked = next_server_msg_id();
    s_->on_packet(server_packet(some_result(0x74ae4240), 1, Tamper{last_acked}));  // to be acknowledged
    Session::RequestId id = s_->send(some_result(0x7000 + uint32_t(i % 16)));
    before_last = last;
    last = flush();
    ASSERT_EQ(last.ctor(), 0x73f1f8dcu);
    if (i < 2499) {
      // Answered: only the packet's record remains.
      auto msgs = messages(last);
      deliver(rpc_result(msgs.back().msg_id, some_result()));
      (void)id;
    }
  }
  // The newest container is rejected: its acknowledgement and its query go
  // again, and nothing else.
  deliver(bad_server_salt(last.msg_id, 0x777), 2);
  std::vector<uint32_t> ctors;
  std::vector<uint64_t> acked;
  for (auto& m : messages(flush())) {
    ctors.push_back(m.ctor());
    add_acked(m, acked);
  }
  EXPECT_NE(std::find(ctors.begin(), ctors.end(), 0x7000u + 2499 % 16), ctors.end());
  EXPECT_NE(std::find(acked.begin(), acked.end(), last_acked), acked.end());
  // Its own acknowledgements (the answer before it, the update), and the
  // notice's: none of a packet from before.
  EXPECT_LE(acked.size(), 3u);
  for (uint64_t a : acked) EXPECT_GE(a, last_acked - 4);
  // An answered container's rejection finds no query to send; its
  // acknowledgement still goes again.
  deliver(bad_server_salt(before_last.msg_id, 0x778), 2);
  for (auto& m : messages(flush())) EXPECT_TRUE(m.ctor() == 0x62d6b459u) << std::hex << m.ctor();
}

TEST_F(SessionTest, MsgIdTooLowOrHighCorrectsTheClockAndResends) {
  for (int code : {16, 17}) {
    SCOPED_TRACE(code);
    make_session();
    uint64_t first = send_one();
    // The server's clock is an hour ahead (16) or behind (17).
    int64_t shift = (code == 16 ? 3600LL : -3600LL) * 1000000000LL;
    uint64_t server_id = msg_id_at(kNow + shift) | 1;
    auto ev = s_->on_packet(server_packet(bad_msg(first, code), 0, Tamper{server_id}));
    EXPECT_TRUE(ev.outcomes.empty());
    EXPECT_NEAR(double(s_->time_offset_ns()), double(shift), 1e6);
    Sent resent = flush();
    EXPECT_EQ(resent.ctor(), 0x12345678u);
    EXPECT_NEAR(double(msg_id_time_ns(resent.msg_id)), double(kNow + shift), 1e7);
  }
}

TEST_F(SessionTest, MsgIdsKeepGrowingWithinASessionAfterTimeCorrection) {
  // The server took msg_ids up to the second query; then a notice corrects
  // the clock. Whatever is sent next must carry msg_ids above every one sent
  // before in the same session (or go out in a new session).
  struct Case {
    const char* name;
    int code;
    int64_t server_shift_s;  // server clock minus ours
  } cases[] = {
      {"too low, server an hour ahead", 16, 3600},
      {"too high, server 20 s behind", 17, -20},
      {"too high, server an hour behind", 17, -3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_session();
    std::map<uint64_t, uint64_t> highest;  // session id -> highest msg_id sent
    auto check = [&](const Sent& p) {
      std::vector<uint64_t> ids;
      for (auto& m : messages(p)) ids.push_back(m.msg_id);
      if (p.ctor() == 0x73f1f8dc) ids.push_back(p.msg_id);
      for (uint64_t id : ids) {
        uint64_t& top = highest[p.session_id];
        EXPECT_GT(id, top) << "msg_id does not grow in session " << p.session_id;
        top = std::max(top, id);
      }
    };
    s_->send(some_result(0x1));
    Sent a = flush();
    check(a);
    now_ += 1000000;  // a millisecond later
    s_->send(some_result(0x2));
    Sent b = flush();
    check(b);
    uint64_t server_id = msg_id_at(now_ + c.server_shift_s * 1000000000LL) | 1;
    auto ev = s_->on_packet(server_packet(bad_msg(b.msg_id, c.code), 0, Tamper{server_id}));
    EXPECT_TRUE(ev.outcomes.empty());
    EXPECT_NEAR(double(s_->time_offset_ns()), double(c.server_shift_s * 1000000000LL), 1e7);
    Sent resent = flush();
    check(resent);
    bool found = false;
    for (auto& m : messages(resent)) found = found || m.ctor() == 0x2;
    EXPECT_TRUE(found);
    s_->send(some_result(0x3));
    check(flush());
    // The msg_ids now stand for the server's time, at most a few ids off.
    EXPECT_NEAR(double(msg_id_time_ns(resent.msg_id)), double(now_ + c.server_shift_s * 1000000000LL), 1e7);
  }
}

TEST_F(SessionTest, SeqNoTroubleStartsANewSession) {
  for (int code : {32, 33}) {
    SCOPED_TRACE(code);
    make_session();
    send_one();
    uint64_t second = send_one();
    auto ev = deliver(bad_msg(second, code), 0);
    EXPECT_TRUE(ev.session_reset);
    EXPECT_NE(s_->session_id(), kSessionId);
    auto msgs = messages(flush());
    ASSERT_EQ(msgs.size(), 2u);  // both queries again, numbered afresh
    EXPECT_EQ(msgs[0].seq_no, 1u);
    EXPECT_EQ(msgs[1].seq_no, 3u);
    EXPECT_EQ(msgs[0].session_id, s_->session_id());
  }
}

TEST_F(SessionTest, FirstQueryOfEverySessionCarriesTheConnectionSetUp) {
  init_prefix_ = ctor(0xda9b0d0d);  // stands for invokeWithLayer + initConnection
  w::put_u32(init_prefix_, 0xc1cd5ea9);
  // What starts a new session after the one the connection began with.
  struct Case {
    const char* name;
    std::function<Session::Events(uint64_t last_msg_id)> renew;
    bool new_session_id;
    int64_t clock_ahead_ns = 0;  // how far our idea of the server's time is ahead of it
  } cases[] = {
      {"seq_no too low", [&](uint64_t m) { return deliver(bad_msg(m, 32), 0); }, true},
      {"seq_no too high", [&](uint64_t m) { return deliver(bad_msg(m, 33), 0); }, true},
      // Corrected, the clock lies below the msg_ids sent: they cannot come down within the session.
      {"clock ahead of the server's", [&](uint64_t m) { return deliver(bad_msg(m, 16), 0); }, true,
       3600LL * 1000000000LL},
      {"the server forgot the session",
       [&](uint64_t m) { return deliver(new_session_created(-5, m + 4), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_session(c.clock_ahead_ns, c.clock_ahead_ns == 0);
    s_->send(some_result(0x1));
    Sent first = flush();
    EXPECT_TRUE(with_init(first));
    // The server announcing the session that began with it changes nothing.
    deliver(new_session_created(-5, first.msg_id), 0);
    s_->send(some_result(0x2));
    Sent second = flush();
    ASSERT_EQ(messages(second).back().ctor(), 0x2u);
    EXPECT_FALSE(with_init(messages(second).back()));

    auto ev = c.renew(messages(second).back().msg_id);
    EXPECT_EQ(ev.session_reset, c.new_session_id);
    // Both unanswered queries go again in the new session: the first
    // carries the set-up (once, though it had it already), the other not.
    auto msgs = messages(flush());
    std::vector<Sent> queries;
    for (auto& m : msgs)
      if (m.ctor() != 0x62d6b459) queries.push_back(m);  // acknowledgements aside
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_TRUE(with_init(queries[0]));
    EXPECT_EQ(queries[0].body.size(), init_prefix_.size() + 4);
    EXPECT_FALSE(with_init(queries[1]));
    s_->send(some_result(0x4));
    EXPECT_FALSE(with_init(messages(flush()).back()));
  }
}

TEST_F(SessionTest, QueryAskedToCarryTheSetUpCarriesItMidSession) {
  init_prefix_ = ctor(0xda9b0d0d);
  make_session();
  s_->send(some_result(0x6));
  EXPECT_TRUE(with_init(flush()));
  auto id = s_->send(some_result(0x7), true);
  Sent again = messages(flush()).back();
  EXPECT_TRUE(with_init(again));
  // Sent again (a new salt), it is the same query: the set-up once in front.
  deliver(bad_server_salt(again.msg_id, 99), 0);
  Sent resent = messages(flush()).back();
  EXPECT_EQ(resent.body, again.body);
  EXPECT_EQ(s_->waiting(), 2u);
  s_->cancel(id);
  // Without a set-up to carry, asking for it changes nothing.
  init_prefix_.clear();
  make_session();
  s_->send(some_result(0x8), true);
  EXPECT_EQ(flush().body, some_result(0x8));
}

// The session keeps the caller's bytes of a query, not a copy of them, sends
// them with the set-up in front and the same again when the server rejects
// the message, and lets go of them once the query is answered or cancelled.
TEST_F(SessionTest, AQueryHoldsTheCallersBytesUntilItEnds) {
  init_prefix_ = ctor(0xda9b0d0d);
  make_session();
  Bytes query = some_result(0x9);
  w::put_raw(query, Bytes(100, 0x5b));  // a long query, as a long keyword makes
  auto answered = std::make_shared<const Bytes>(query);
  auto id = s_->send(answered);
  EXPECT_EQ(answered.use_count(), 2);
  Sent first = messages(flush()).back();
  Bytes expected = init_prefix_;
  w::put_raw(expected, query);
  EXPECT_EQ(first.body, expected);
  deliver(bad_server_salt(first.msg_id, 0x31), 0);
  Sent resent = messages(flush()).back();
  EXPECT_EQ(resent.body, expected);
  EXPECT_EQ(answered.use_count(), 2);
  auto ev = deliver(rpc_result(resent.msg_id, some_result()));
  ASSERT_EQ(ev.outcomes.size(), 1u);
  EXPECT_EQ(ev.outcomes[0].id, id);
  EXPECT_EQ(answered.use_count(), 1);

  for (bool sent_first : {false, true}) {
    SCOPED_TRACE(sent_first ? "cancelled once sent" : "cancelled while queued");
    auto cancelled = std::make_shared<const Bytes>(query);
    auto cid = s_->send(cancelled);
    if (sent_first) {
      EXPECT_EQ(messages(flush()).back().body, query);
    }
    s_->cancel(cid);
    EXPECT_EQ(cancelled.use_count(), 1);
  }
}

TEST_F(SessionTest, OtherBadMsgCodesFailTheQuery) {
  Session::RequestId id;
  uint64_t msg_id = send_one(&id);
  auto ev = deliver(bad_msg(msg_id, 18), 0);
  ASSERT_EQ(ev.outcomes.size(), 1u);
  EXPECT_EQ(ev.outcomes[0].id, id);
  EXPECT_EQ(ev.outcomes[0].result.error().text(), "bad_msg_notification code 18");
}

TEST_F(SessionTest, EndlessResendsEndWithAnError) {
  uint64_t msg_id = send_one();
  Session::Events ev;
  for (int i = 0; i <= Session::kMaxResends && ev.outcomes.empty(); ++i) {
    ev = deliver(bad_server_salt(msg_id, i), 1);
    if (ev.outcomes.empty()) msg_id = messages(flush()).back().msg_id;
  }
  ASSERT_EQ(ev.outcomes.size(), 1u);
  EXPECT_FALSE(ev.outcomes[0].result.ok());
}

TEST_F(SessionTest, CancelSendsRpcDropAnswerAndDropsTheLateAnswer) {
  Session::RequestId id;
  uint64_t msg_id = send_one(&id);
  s_->cancel(id);
  Sent drop = flush();
  ASSERT_EQ(drop.ctor(), 0x58e4a740u);
  EXPECT_EQ(drop.seq_no % 2, 1u);
  w::Reader r(drop.body);
  r.u32();
  EXPECT_EQ(r.u64(), msg_id);
  auto late = deliver(rpc_result(msg_id, some_result()));
  EXPECT_TRUE(late.outcomes.empty());
  EXPECT_EQ(s_->dropped(Drop::UnknownAnswer), 1u);
  // The answer to rpc_drop_answer itself is taken quietly.
  Bytes dropped = ctor(0xa43ad8b7);
  w::put_u64(dropped, 1);
  w::put_u32(dropped, 1);
  w::put_u32(dropped, 1);
  EXPECT_TRUE(deliver(rpc_result(drop.msg_id, dropped)).outcomes.empty());
  EXPECT_EQ(s_->waiting(), 0u);
}

TEST_F(SessionTest, CancelBeforeSendingSendsNothing) {
  auto id = s_->send(some_result());
  s_->cancel(id);
  EXPECT_FALSE(s_->has_output());
  EXPECT_FALSE(s_->flush().has_value());
}

TEST_F(SessionTest, PingAndPong) {
  s_->ping(77, 75);
  Sent p = flush();
  ASSERT_EQ(p.ctor(), 0xf3427b8cu);
  w::Reader r(p.body);
  r.u32();
  EXPECT_EQ(r.i64(), 77);
  EXPECT_EQ(r.i32(), 75);
  Bytes pong = ctor(0x347773c5);
  w::put_u64(pong, p.msg_id);
  w::put_i64(pong, 77);
  auto ev = deliver(pong, 0);
  EXPECT_EQ(ev.pongs, (std::vector<int64_t>{77}));
  EXPECT_EQ(s_->waiting(), 0u);
}

TEST_F(SessionTest, DetailedInfoAcksKnownAnswersAndAsksForUnknownOnes) {
  uint64_t seen = next_server_msg_id();
  s_->on_packet(server_packet(ctor(0x997275b5), 0, Tamper{seen}));
  uint64_t unseen = seen + 400;
  Bytes known = ctor(0x809db6df);  // msg_new_detailed_info
  w::put_u64(known, seen);
  w::put_u32(known, 4);
  w::put_u32(known, 0);
  Bytes unknown = ctor(0x276d3ec6);  // msg_detailed_info
  w::put_u64(unknown, 5);
  w::put_u64(unknown, unseen);
  w::put_u32(unknown, 4);
  w::put_u32(unknown, 0);
  deliver(known, 0);
  deliver(unknown, 0);
  auto msgs = messages(flush());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ctor(), 0x62d6b459u);  // msgs_ack for the known answer
  EXPECT_EQ(w::get_u64(msgs[0].body.data() + 12), seen);
  EXPECT_EQ(msgs[1].ctor(), 0x7d861a08u);  // msg_resend_req for the other
  EXPECT_EQ(w::get_u64(msgs[1].body.data() + 12), unseen);
}

TEST_F(SessionTest, InboundChecksDropTamperedMessages) {
  struct Case {
    const char* name;
    Tamper t;
    Drop reason;
  } cases[] = {
      {"other auth key", Tamper{.other_key = true}, Drop::AuthKeyId},
      {"flipped ciphertext", Tamper{.flip_byte = true}, Drop::MsgKey},
      {"other session", Tamper{.session_id = 42}, Drop::SessionId},
      {"length past the end", Tamper{.length_delta = 64}, Drop::Length},
      {"length not a multiple of 4", Tamper{.length_delta = -2}, Drop::Length},
      {"padding under 12", Tamper{.claimed_padding = 8}, Drop::Padding},
      {"padding over 1024", Tamper{.extra_padding = 992, .claimed_padding = 1028}, Drop::Padding},
      {"even msg_id", Tamper{.msg_id = msg_id_at(kNow) + 4}, Drop::MsgIdParity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t msg_id = send_one();
    drops_.clear();
    Bytes result = some_result();
    result.resize(128, 0);  // room for a length field that claims a long padding
    auto ev = s_->on_packet(server_packet(rpc_result(msg_id, result), 1, c.t));
    EXPECT_TRUE(ev.outcomes.empty());
    ASSERT_EQ(drops_.size(), 1u);
    EXPECT_EQ(drops_[0], c.reason) << drop_name(drops_[0]);
    EXPECT_FALSE(s_->has_output());  // nothing acknowledged
    // The genuine answer still gets through.
    EXPECT_EQ(deliver(rpc_result(msg_id, some_result())).outcomes.size(), 1u);
  }
}

TEST_F(SessionTest, ServerMsgIdsOutsideTheWindowAreIgnored) {
  // Each message from the server, other than answers to our own, is held to
  // the time window around the server's time and to the msg_ids kept: one
  // that fails is not processed, not acknowledged, its salt not taken.
  constexpr int64_t kSec = 1000000000;
  struct Case {
    const char* name;
    int64_t age_s;         // how far behind the server's time its msg_id lies (negative: ahead)
    bool below_kept;       // lower than every msg_id kept (a replay from before them)
    bool taken;
  } cases[] = {
      {"replayed 10 minutes later", 600, false, false},
      {"301 s behind", 301, false, false},
      {"31 s ahead", -31, false, false},
      {"lower than every msg_id kept", 10, true, false},
      {"299 s behind", 299, false, true},
      {"29 s ahead", -29, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_session();
    drops_.clear();
    uint64_t id;
    if (c.below_kept) {
      id = msg_id_at(now_ - c.age_s * kSec) | 1;
      s_->on_packet(server_packet(some_result(0x74ae4240), 0, Tamper{id + 400}));  // a later message, kept
      drops_.clear();
    } else {
      id = msg_id_at(now_ - c.age_s * kSec) | 1;
    }
    auto ev = s_->on_packet(server_packet(new_session_created(-7), 1, Tamper{id}));
    EXPECT_EQ(ev.new_sessions, c.taken ? 1 : 0);
    EXPECT_EQ(s_->salt(), c.taken ? -7 : 0x5a17);
    EXPECT_EQ(s_->has_output(), c.taken);  // acknowledged only when taken
    if (!c.taken) {
      ASSERT_EQ(drops_.size(), 1u);
      EXPECT_EQ(drops_[0], c.below_kept ? Drop::Duplicate : Drop::Stale) << drop_name(drops_[0]);
    }
  }
}

TEST_F(SessionTest, AnswersToOurQueriesSetTheClock) {
  // The server's clock is 10 minutes ahead of ours. Its answer to our query
  // is taken (it cannot be older than the query) and corrects the clock; a
  // notice not tied to anything of ours with the same skew is then in time.
  constexpr int64_t kAhead = 600LL * 1000000000;
  for (bool synced : {true, false}) {
    SCOPED_TRACE(synced ? "clock thought synced" : "clock not yet synced");
    make_session(0, synced);
    Session::RequestId rid;
    uint64_t msg_id = send_one(&rid);
    auto ev = s_->on_packet(server_packet(rpc_result(msg_id, some_result()), 1, Tamper{msg_id_at(now_ + kAhead) | 1}));
    ASSERT_EQ(ev.outcomes.size(), 1u);
    EXPECT_TRUE(s_->time_synced());
    EXPECT_NEAR(double(s_->time_offset_ns()), double(kAhead), 1e6);
    ev = s_->on_packet(server_packet(new_session_created(-7), 1, Tamper{msg_id_at(now_ + kAhead) + 401}));
    EXPECT_EQ(ev.new_sessions, 1);
    // An answer to a query we never sent is not one of ours.
    drops_.clear();
    s_->on_packet(server_packet(rpc_result(12345678, some_result()), 1,
                                Tamper{msg_id_at(now_ + kAhead + 60LL * 1000000000) | 1}));
    ASSERT_EQ(drops_.size(), 1u);
    EXPECT_EQ(drops_[0], Drop::Stale);
  }
  // Before anything ties the clock to the server's, a notice out of the
  // window cannot be told from one sent while the clock is off: it is taken.
  make_session(0, false);
  auto ev = s_->on_packet(server_packet(new_session_created(-7), 1, Tamper{msg_id_at(now_ + kAhead) | 1}));
  EXPECT_EQ(ev.new_sessions, 1);
}

TEST_F(SessionTest, DuplicateMessagesAreDropped) {
  Session::RequestId id;
  uint64_t msg_id = send_one(&id);
  Bytes packet = server_packet(rpc_result(msg_id, some_result()), 1);
  EXPECT_EQ(s_->on_packet(packet).outcomes.size(), 1u);
  EXPECT_TRUE(s_->on_packet(packet).outcomes.empty());
  EXPECT_EQ(s_->dropped(Drop::Duplicate), 1u);
}

// The msg_ids kept against replays are the highest few thousand received,
// whatever order they came in: a copy of any of them is dropped, so is
// anything below them all, and a new one among them is taken.
TEST_F(SessionTest, KeptMsgIdsAreTheHighestReceived) {
  Bytes ack = ctor(0x62d6b459);  // an empty msgs_ack: processed, never answered
  w::put_u32(ack, 0x1cb5c415);
  w::put_u32(ack, 0);
  const uint64_t base = msg_id_at(now_ - 200LL * 1000000000) | 1;
  auto id = [&](size_t k) { return base + 8 * k; };
  constexpr size_t kKept = 4096, kMany = kKept + 50;
  // In order, but after the first twenty the first two of every twenty
  // swapped (below the lowest kept, the very first would count as a replay).
  for (size_t k = 0; k < kMany; ++k) {
    const bool swap = k >= 20 && k + 1 < kMany;
    const size_t j = swap && k % 20 == 0 ? k + 1 : swap && k % 20 == 1 ? k - 1 : k;
    s_->on_packet(server_packet(ack, 0, Tamper{id(j)}));
  }
  ASSERT_TRUE(drops_.empty()) << drop_name(drops_[0]);
  const size_t swapped = (kMany - 1) / 20 * 20;
  struct Case {
    const char* name;
    uint64_t msg_id;
    bool taken;
  } cases[] = {
      {"the highest again", id(kMany - 1), false},
      {"one that came late again", id(swapped), false},
      {"the lowest kept again", id(kMany - kKept), false},
      {"forgotten, below every kept one", id(kMany - kKept - 1), false},
      {"the first", id(0), false},
      {"new, among the kept ones", id(kMany - 100) + 4, true},
      {"new, above them all", id(kMany), true},
      {"the one just taken among them, again", id(kMany - 100) + 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drops_.clear();
    s_->on_packet(server_packet(ack, 0, Tamper{c.msg_id}));
    if (c.taken) {
      EXPECT_TRUE(drops_.empty()) << drop_name(drops_[0]);
    } else {
      ASSERT_EQ(drops_.size(), 1u);
      EXPECT_EQ(drops_[0], Drop::Duplicate) << drop_name(drops_[0]);
    }
  }
}

TEST_F(SessionTest, MalformedBodiesAreDropped) {
  Bytes truncated_container = ctor(0x73f1f8dc);
  w::put_u32(truncated_container, 5);
  w::put_u64(truncated_container, next_server_msg_id());
  Bytes bad_gzip = ctor(0x3072cfa1);
  Bytes junk{1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(w::put_bytes(bad_gzip, junk));
  for (const auto& body : {truncated_container, bad_gzip}) {
    drops_.clear();
    auto ev = deliver(body, 0);
    EXPECT_TRUE(ev.outcomes.empty());
    ASSERT_EQ(drops_.size(), 1u);
    EXPECT_EQ(drops_[0], Drop::Malformed);
  }
}

TEST_F(SessionTest, GzipPackedIsUnpackedOneLevelOnly) {
  // A service message packed twice is refused, not unpacked level by level.
  drops_.clear();
  auto ev = deliver(gzip_packed(gzip_packed(new_session_created(-5))), 1);
  EXPECT_EQ(ev.new_sessions, 0);
  EXPECT_EQ(s_->salt(), 0x5a17);
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_EQ(drops_[0], Drop::Malformed);
  // Packed once it is taken.
  EXPECT_EQ(deliver(gzip_packed(new_session_created(-5)), 1).new_sessions, 1);

  // An answer packed twice fails its query instead of being unpacked again.
  Session::RequestId id;
  uint64_t msg_id = send_one(&id);
  ev = deliver(rpc_result(msg_id, gzip_packed(gzip_packed(some_result()))));
  ASSERT_EQ(ev.outcomes.size(), 1u);
  EXPECT_EQ(ev.outcomes[0].id, id);
  EXPECT_FALSE(ev.outcomes[0].result.ok());
}

TEST_F(SessionTest, InflatingIsBoundedPerPacketNotPerMessage) {
  // Two answers in one container, each inflating to 20 MB: together they are
  // over the 32 MB a packet may inflate to, so the second one fails.
  Session::RequestId ids[2];
  uint64_t msg_ids[2] = {send_one(&ids[0]), send_one(&ids[1])};
  Bytes big = some_result();
  big.resize(20 << 20, 0);
  Bytes packed = gzip_packed(big);
  Bytes body = ctor(0x73f1f8dc);
  w::put_u32(body, 2);
  for (uint64_t m : msg_ids) {
    Bytes inner = rpc_result(m, packed);
    w::put_u64(body, next_server_msg_id());
    w::put_u32(body, 1);
    w::put_u32(body, uint32_t(inner.size()));
    w::put_raw(body, inner);
  }
  auto ev = deliver(body, 2);
  ASSERT_EQ(ev.outcomes.size(), 2u);
  EXPECT_EQ(ev.outcomes[0].id, ids[0]);
  ASSERT_TRUE(ev.outcomes[0].result.ok());
  EXPECT_EQ(ev.outcomes[0].result->size(), big.size());
  EXPECT_EQ(ev.outcomes[1].id, ids[1]);
  ASSERT_FALSE(ev.outcomes[1].result.ok());
  EXPECT_NE(ev.outcomes[1].result.error().text().find("larger than"), std::string::npos);
  // The bound is per packet: the next packet may inflate again.
  Session::RequestId id;
  uint64_t msg_id = send_one(&id);
  ev = deliver(rpc_result(msg_id, packed));
  ASSERT_EQ(ev.outcomes.size(), 1u);
  EXPECT_TRUE(ev.outcomes[0].result.ok());
}

TEST_F(SessionTest, InflatingThatFailsSpendsThePacketsBoundToo) {
  // Members that inflate a long way and then fail cost as much work as ones
  // that succeed. Once they have spent the packet's bound, the rest of its
  // gzip_packed members, a valid one included, are dropped without being
  // read.
  Bytes past_bound(kMaxInflated + 1, 0);  // fails on reaching the bound
  Bytes bad_check = gzip(Bytes(20 << 20, 0));
  bad_check[bad_check.size() - 8] ^= 1;  // inflates whole, then fails its CRC
  Bytes bad_check_packed = ctor(0x3072cfa1);
  ASSERT_TRUE(w::put_bytes(bad_check_packed, bad_check));
  struct Case {
    const char* name;
    Bytes failing;  // a gzip_packed message
  } cases[] = {
      {"past the bound", gzip_packed(past_bound)},
      {"bad check after 20 MB", bad_check_packed},
  };
  constexpr int kFailing = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> members(kFailing, c.failing);
    members.push_back(gzip_packed(new_session_created(-5)));
    Bytes body = ctor(0x73f1f8dc);
    w::put_u32(body, uint32_t(members.size()));
    for (const auto& m : members) {
      w::put_u64(body, next_server_msg_id());
      w::put_u32(body, 0);
      w::put_u32(body, uint32_t(m.size()));
      w::put_raw(body, m);
    }
    drops_.clear();
    auto ev = deliver(body, 0);
    EXPECT_EQ(ev.new_sessions, 0);
    EXPECT_EQ(std::count(drops_.begin(), drops_.end(), Drop::Malformed), kFailing + 1);
    // The next packet has a bound of its own.
    EXPECT_EQ(deliver(gzip_packed(new_session_created(-5)), 0).new_sessions, 1);
  }
}

}  // namespace
}  // namespace zof::mtproto
