// The server session without sockets: encrypted packets are built here with
// the client direction's keys, fed to ServerSession, and what it sends back
// is decrypted and read byte by byte. Clock and faults are inputs.
#include <gtest/gtest.h>

#include "internal.h"
#include "session.h"
#include "tl/ids.h"
#include "tl/tl.h"

namespace zof::fake {
namespace {

constexpr int64_t kNow = 1700000000;

struct Events : SessionEvents {
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> queries;
  std::vector<int64_t> drops, unasked, acked;
  std::vector<int32_t> close_after_s;
  std::vector<std::string> logs;

  void query(int64_t msg_id, std::span<const uint8_t> body) override {
    queries.emplace_back(msg_id, std::vector<uint8_t>(body.begin(), body.end()));
  }
  void drop_answer(int64_t req, tl::ObjPtr) override { drops.push_back(req); }
  void close_after(int32_t s) override { close_after_s.push_back(s); }
  void sent_unasked(int64_t id) override { unasked.push_back(id); }
  void acknowledged(int64_t id) override { acked.push_back(id); }
  void log(const std::string& w) override { logs.push_back(w); }
};

// A message the server sent, containers unpacked.
struct Sent {
  int64_t msg_id = 0;
  int32_t seqno = 0;
  std::vector<uint8_t> body;
  uint32_t id() const { return get_u32(body.data()); }
  int64_t i64_at(size_t off) const { return int64_t(get_u64(body.data() + off)); }
  uint32_t u32_at(size_t off) const { return get_u32(body.data() + off); }
};

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) put_u32(b, w);
  return b;
}

std::vector<uint8_t> ping(int64_t ping_id) {
  auto b = u32s({tl::id::ping});
  put_u64(b, uint64_t(ping_id));
  return b;
}

std::vector<uint8_t> ack(std::initializer_list<int64_t> ids) {
  auto b = u32s({tl::id::msgs_ack, tl::id::vector, uint32_t(ids.size())});
  for (int64_t id : ids) put_u64(b, uint64_t(id));
  return b;
}

std::vector<uint8_t> get_config() { return *tl::encode(*tl::Object::make("help.getConfig")); }

struct Inner {
  int64_t msg_id;
  int32_t seqno;
  std::vector<uint8_t> body;
};
std::vector<uint8_t> container(const std::vector<Inner>& msgs) {
  auto b = u32s({tl::id::msg_container, uint32_t(msgs.size())});
  for (auto& m : msgs) {
    put_u64(b, uint64_t(m.msg_id));
    put_u32(b, uint32_t(m.seqno));
    put_u32(b, uint32_t(m.body.size()));
    b.insert(b.end(), m.body.begin(), m.body.end());
  }
  return b;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = crypto::random_bytes(256);
    std::copy(k.begin(), k.end(), key_.begin());
    keys_[crypto::auth_key_id(key_)] = KeyState{key_, kSalt};
  }

  static constexpr int64_t kSalt = 0x5a17;
  static constexpr int64_t kSid = 0x5e55;

  // Client msg_ids: `ahead` seconds from now, growing by 4.
  int64_t id(int64_t ahead = 0) { return (kNow + ahead) << 32 | (next_ += 4); }

  std::vector<uint8_t> packet(int64_t msg_id, int32_t seqno, const std::vector<uint8_t>& body, int64_t salt = kSalt,
                              int64_t sid = kSid, std::optional<uint32_t> claimed_len = std::nullopt) {
    std::vector<uint8_t> plain;
    put_u64(plain, uint64_t(salt));
    put_u64(plain, uint64_t(sid));
    put_u64(plain, uint64_t(msg_id));
    put_u32(plain, uint32_t(seqno));
    put_u32(plain, claimed_len.value_or(uint32_t(body.size())));
    plain.insert(plain.end(), body.begin(), body.end());
    return crypto::encrypt_message(key_, plain, crypto::Direction::ClientToServer);
  }

  Received feed(int64_t msg_id, int32_t seqno, const std::vector<uint8_t>& body, int64_t salt = kSalt) {
    return s_.on_packet(packet(msg_id, seqno, body, salt), faults_, kNow);
  }

  // Flushes and reads what the server sent, checking the envelope.
  std::vector<Sent> sent() {
    s_.flush();
    std::vector<Sent> out;
    for (auto& f : s_.take_frames()) {
      auto plain = crypto::decrypt_message(key_, f, crypto::Direction::ServerToClient);
      EXPECT_TRUE(plain.ok());
      if (!plain) continue;
      const auto& m = *plain;
      EXPECT_EQ(int64_t(get_u64(m.data() + 8)), kSid);
      Sent outer{int64_t(get_u64(m.data() + 16)), int32_t(get_u32(m.data() + 24)),
                 std::vector<uint8_t>(m.begin() + 32, m.begin() + 32 + get_u32(m.data() + 28))};
      EXPECT_EQ(outer.msg_id % 2, 1);  // server msg_ids are odd
      if (outer.id() != tl::id::msg_container) {
        out.push_back(std::move(outer));
        continue;
      }
      EXPECT_EQ(outer.seqno % 2, 0);
      size_t pos = 8;
      for (uint32_t i = 0; i < outer.u32_at(4); ++i) {
        Sent in{outer.i64_at(pos), int32_t(outer.u32_at(pos + 8)), {}};
        uint32_t len = outer.u32_at(pos + 12);
        in.body.assign(outer.body.begin() + pos + 16, outer.body.begin() + pos + 16 + len);
        EXPECT_LT(in.msg_id, outer.msg_id);
        pos += 16 + len;
        out.push_back(std::move(in));
      }
    }
    return out;
  }

  static const Sent* find(const std::vector<Sent>& v, uint32_t id) {
    for (auto& s : v)
      if (s.id() == id) return &s;
    return nullptr;
  }

  crypto::AuthKey key_{};
  KeyTable keys_;
  SessionTable sessions_;
  MsgIds ids_{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
  Events ev_;
  SessionFaults faults_;
  ServerSession s_{2, keys_, sessions_, ids_, ev_};
  int64_t next_ = 0;
};

TEST_F(SessionTest, FirstQueryIsAnnouncedAcknowledgedAndHandedUp) {
  int64_t q = id();
  ASSERT_EQ(feed(q, 1, get_config()), Received::Processed);
  ASSERT_EQ(ev_.queries.size(), 1u);
  EXPECT_EQ(ev_.queries[0].first, q);
  EXPECT_EQ(ev_.queries[0].second, get_config());

  s_.answer(q, Answer::error(400, "X"), 0);
  auto out = sent();
  const Sent* created = find(out, tl::id::new_session_created);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->i64_at(4), q);       // first_msg_id
  EXPECT_EQ(created->i64_at(20), kSalt);  // server_salt
  EXPECT_EQ(created->seqno % 2, 1);
  const Sent* acks = find(out, tl::id::msgs_ack);
  ASSERT_TRUE(acks);
  EXPECT_EQ(acks->u32_at(8), 1u);
  EXPECT_EQ(acks->i64_at(12), q);
  EXPECT_EQ(acks->seqno % 2, 0);
  const Sent* result = find(out, tl::id::rpc_result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->i64_at(4), q);
  EXPECT_EQ(result->u32_at(12), tl::id::rpc_error);

  // Content messages number 0, 1, ...: the result follows new_session_created.
  EXPECT_EQ(created->seqno, 1);
  EXPECT_EQ(result->seqno, 3);
}

TEST_F(SessionTest, ContainerIsHandledInOrderAndAnnouncedFromItsLowestMsgId) {
  int64_t p = id(), q = id(), c = id();
  ASSERT_EQ(feed(c, 2, container({{p, 0, ping(77)}, {q, 1, get_config()}})), Received::Processed);
  ASSERT_EQ(ev_.queries.size(), 1u);
  EXPECT_EQ(ev_.queries[0].first, q);
  auto out = sent();
  const Sent* pong = find(out, tl::id::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->i64_at(4), p);
  EXPECT_EQ(pong->i64_at(12), 77);
  const Sent* created = find(out, tl::id::new_session_created);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->i64_at(4), p);
  const Sent* acks = find(out, tl::id::msgs_ack);
  ASSERT_TRUE(acks);
  ASSERT_EQ(acks->u32_at(8), 1u);  // only the query was content
  EXPECT_EQ(acks->i64_at(12), q);
}

TEST_F(SessionTest, RefusedMessagesGetBadMsgNotificationAndAreNotProcessed) {
  struct Case {
    const char* name;
    int64_t msg_id;
    int32_t seqno;
    std::vector<uint8_t> body;
    uint32_t code;
  };
  int64_t a = id(), b = id(), c = id();
  const Case cases[] = {
      {"msg_id not divisible by 4", id() | 1, 1, get_config(), 18},
      {"more than 300 s old", id(-301), 1, get_config(), 16},
      {"more than 30 s ahead", id(31), 1, get_config(), 17},
      {"a query with an even seq_no", id(), 2, get_config(), 35},
      {"an acknowledgement with an odd seq_no", id(), 1, ack({1}), 34},
      {"a container with an odd seq_no", c, 3, container({{a, 1, get_config()}}), 34},
      {"a container holding a msg_id not below its own", a, 2, container({{b, 1, get_config()}}), 64},
      {"a container whose length runs past its end", id(), 2,
       [] {
         auto x = container({{1, 1, get_config()}});
         x[8 + 12] = 0xf0;
         return x;
       }(),
       64},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ev_.queries.clear();
    ASSERT_EQ(feed(k.msg_id, k.seqno, k.body), Received::Processed);
    EXPECT_TRUE(ev_.queries.empty());
    auto out = sent();
    const Sent* bad = find(out, tl::id::bad_msg_notification);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->i64_at(4), k.msg_id);
    EXPECT_EQ(bad->u32_at(12), uint32_t(k.seqno));
    EXPECT_EQ(bad->u32_at(16), k.code);
  }
}

TEST_F(SessionTest, ContainersDoNotNest) {
  int64_t inner = id(), outer = id();
  feed(outer, 2, container({{inner, 0, container({})}}));
  auto out = sent();
  const Sent* bad = find(out, tl::id::bad_msg_notification);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->i64_at(4), inner);
  EXPECT_EQ(bad->u32_at(16), 64u);
}

TEST_F(SessionTest, ReplayedOrLowerMsgIdIsRefusedWithCode16) {
  int64_t first = id(), second = id();
  feed(second, 1, get_config());
  ASSERT_EQ(ev_.queries.size(), 1u);
  sent();
  for (int64_t replay : {second, first}) {
    feed(replay, 1, get_config());
    EXPECT_EQ(ev_.queries.size(), 1u);
    const auto out = sent();
    const Sent* bad = find(out, tl::id::bad_msg_notification);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->i64_at(4), replay);
    EXPECT_EQ(bad->u32_at(16), 16u);
  }
  // A new container with one old msg_id inside is refused whole, named by its own id.
  int64_t fresh = id(), c = id();
  feed(c, 2, container({{fresh, 1, get_config()}, {second, 3, get_config()}}));
  EXPECT_EQ(ev_.queries.size(), 1u);
  auto out = sent();
  const Sent* bad = find(out, tl::id::bad_msg_notification);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->i64_at(4), c);
  EXPECT_EQ(bad->u32_at(16), 16u);
  // The session still takes a growing msg_id.
  feed(id(), 1, get_config());
  EXPECT_EQ(ev_.queries.size(), 2u);
}

TEST_F(SessionTest, WrongSaltGetsBadServerSaltWithTheRightOne) {
  int64_t q = id();
  feed(q, 1, get_config(), kSalt + 1);
  EXPECT_TRUE(ev_.queries.empty());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id(), tl::id::bad_server_salt);
  EXPECT_EQ(out[0].i64_at(4), q);
  EXPECT_EQ(out[0].u32_at(16), 48u);
  EXPECT_EQ(out[0].i64_at(20), kSalt);
  feed(id(), 1, get_config(), kSalt);
  EXPECT_EQ(ev_.queries.size(), 1u);
}

TEST_F(SessionTest, BadSaltFirstStrikesOnceWithASaltThatIsThenTheOnlyOne) {
  faults_.bad_salt_first = true;
  feed(id(), 1, get_config());
  EXPECT_TRUE(ev_.queries.empty());
  auto out = sent();
  const Sent* bad = find(out, tl::id::bad_server_salt);
  ASSERT_TRUE(bad);
  int64_t fresh = bad->i64_at(20);
  EXPECT_NE(fresh, kSalt);
  EXPECT_EQ(keys_.begin()->second.salt, fresh);

  feed(id(), 1, get_config(), kSalt);  // the old salt no longer serves
  EXPECT_TRUE(ev_.queries.empty());
  EXPECT_EQ(find(sent(), tl::id::bad_server_salt)->i64_at(20), fresh);
  feed(id(), 1, get_config(), fresh);
  EXPECT_EQ(ev_.queries.size(), 1u);
  feed(id(), 1, get_config(), fresh);  // and the fault does not strike again
  EXPECT_EQ(ev_.queries.size(), 2u);
}

TEST_F(SessionTest, PacketsThatAreNotOursEndTheConnection) {
  // Another key's packet.
  crypto::AuthKey other{};
  other[0] = 1;
  std::vector<uint8_t> plain(48, 0);
  EXPECT_EQ(s_.on_packet(crypto::encrypt_message(other, plain, crypto::Direction::ClientToServer), faults_, kNow),
            Received::UnknownKey);
  // Ours, but changed on the way.
  auto p = packet(id(), 1, get_config());
  p.back() ^= 1;
  EXPECT_EQ(s_.on_packet(p, faults_, kNow), Received::UnknownKey);
  // Ours, sent in the server's direction.
  std::vector<uint8_t> mirrored(32, 0);
  EXPECT_EQ(s_.on_packet(crypto::encrypt_message(key_, mirrored, crypto::Direction::ServerToClient), faults_, kNow),
            Received::UnknownKey);
  // Ours, with a length past the plaintext or not a multiple of 4.
  EXPECT_EQ(s_.on_packet(packet(id(), 1, get_config(), kSalt, kSid, 4096), faults_, kNow), Received::Close);
  EXPECT_EQ(s_.on_packet(packet(id(), 1, get_config(), kSalt, kSid, 6), faults_, kNow), Received::Close);
  EXPECT_TRUE(ev_.queries.empty());
  EXPECT_FALSE(ev_.logs.empty());
}

TEST_F(SessionTest, DropAfterClosesOnTheNthPacketWithoutProcessingIt) {
  faults_.drop_after = 2;
  EXPECT_EQ(feed(id(), 1, get_config()), Received::Processed);
  EXPECT_EQ(feed(id(), 1, get_config()), Received::Close);
  EXPECT_EQ(ev_.queries.size(), 1u);
}

TEST_F(SessionTest, UnaskedMessagesAreCountedAndTheirAcknowledgementsReported) {
  s_.push(PushKind::Updates, kNow);  // nothing before a first packet
  EXPECT_TRUE(sent().empty());
  int64_t q = id();
  feed(q, 1, get_config());
  sent();
  s_.push(PushKind::MsgsStateReq, kNow);
  s_.push(PushKind::FutureSalts, kNow);
  auto out = sent();
  const Sent* req = find(out, tl::id::msgs_state_req);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->i64_at(12), q);  // about the client's last msg_id
  EXPECT_EQ(req->msg_id % 4, 3);  // sent unasked
  ASSERT_EQ(ev_.unasked, (std::vector<int64_t>{req->msg_id}));  // future_salts needs no ack

  feed(id(), 0, ack({req->msg_id, 12345}));
  EXPECT_EQ(ev_.acked, (std::vector<int64_t>{req->msg_id, 12345}));
  EXPECT_TRUE(sent().empty());  // an acknowledgement is not acknowledged
}

TEST_F(SessionTest, DropAnswerSaysWhetherTheCallWasStillRunning) {
  int64_t running = id(), unknown = id();
  feed(running, 1, get_config());
  s_.start_running(running);
  for (int64_t req : {running, unknown}) {
    auto body = u32s({tl::id::rpc_drop_answer});
    put_u64(body, uint64_t(req));
    int64_t d = id();
    feed(d, 1, body);
    auto out = sent();
    const Sent* r = find(out, tl::id::rpc_result);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->i64_at(4), d);
    EXPECT_EQ(r->u32_at(12), req == running ? tl::id::rpc_answer_dropped_running : tl::id::rpc_answer_unknown);
  }
  EXPECT_EQ(ev_.drops, (std::vector<int64_t>{running, unknown}));
  EXPECT_TRUE(s_.finish_running(running));   // the late answer is dropped
  EXPECT_FALSE(s_.finish_running(running));  // and gone
}

TEST_F(SessionTest, ResultsAboveTheThresholdGoGzipPacked) {
  feed(id(), 1, get_config());
  sent();
  std::vector<uint8_t> big(400, 'a');
  struct Case {
    size_t gzip_above;
    bool packed;
  };
  for (auto [limit, packed] : {Case{0, false}, Case{400, false}, Case{399, true}}) {
    SCOPED_TRACE(limit);
    Answer a;
    a.result = big;
    s_.answer(id(), a, limit);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].id(), tl::id::rpc_result);
    std::vector<uint8_t> result(out[0].body.begin() + 12, out[0].body.end());
    if (!packed) {
      EXPECT_EQ(result, big);
      continue;
    }
    ASSERT_EQ(get_u32(result.data()), tl::id::gzip_packed);
    bool long_form = result[4] == 254;
    size_t len = long_form ? size_t(result[5]) | size_t(result[6]) << 8 | size_t(result[7]) << 16 : result[4];
    auto unpacked = gunzip_bytes(std::span<const uint8_t>(result).subspan(long_form ? 8 : 5, len));
    ASSERT_TRUE(unpacked.ok());
    EXPECT_EQ(*unpacked, big);
  }
}

TEST_F(SessionTest, GzipPackedQueryIsUnpackedBeforeItIsHandedUp) {
  auto body = u32s({tl::id::gzip_packed});
  ASSERT_TRUE(wire::put_bytes(body, gzip_bytes(get_config())));
  int64_t q = id();
  feed(q, 1, body);
  ASSERT_EQ(ev_.queries.size(), 1u);
  EXPECT_EQ(ev_.queries[0].first, q);
  EXPECT_EQ(ev_.queries[0].second, get_config());
}

TEST_F(SessionTest, DestroySessionEndsOnlyAnotherKnownSession) {
  // Another session of the same key, known to the server.
  sessions_[{2, crypto::auth_key_id(key_), 0x0bee}] = SessionState{};
  feed(id(), 1, get_config());
  sent();
  for (auto [sid, ok] : {std::pair{int64_t(0x0bee), true}, {int64_t(0x0bee), false}, {kSid, false}}) {
    auto body = u32s({tl::id::destroy_session});
    put_u64(body, uint64_t(sid));
    feed(id(), 1, body);
    auto out = sent();
    const Sent* r = find(out, tl::id::rpc_result);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->u32_at(12), ok ? tl::id::destroy_session_ok : tl::id::destroy_session_none);
    EXPECT_EQ(r->i64_at(16), sid);
  }
  EXPECT_EQ(sessions_.count({2, crypto::auth_key_id(key_), kSid}), 1u);
}

TEST_F(SessionTest, PingDelayDisconnectAsksForATimer) {
  auto body = u32s({tl::id::ping_delay_disconnect});
  put_u64(body, 9);
  put_u32(body, 75);
  feed(id(), 1, body);
  EXPECT_EQ(ev_.close_after_s, (std::vector<int32_t>{75}));
  const auto out = sent();
  const Sent* pong = find(out, tl::id::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->i64_at(12), 9);
}

TEST(MsgIds, GrowStrictlyWithTheirParityUnderAStoppedClock) {
  MsgIds ids([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  int64_t a = ids.next(true), b = ids.next(false), c = ids.next(true);
  EXPECT_EQ(a >> 32, kNow);
  EXPECT_EQ(a % 4, 1);
  EXPECT_EQ(b % 4, 3);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace
}  // namespace zof::fake
