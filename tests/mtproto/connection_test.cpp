// The connection against a scripted server on loopback that knows the key:
// what the client's packets carry (acknowledgements riding with the next
// query, or going alone when none comes), and answers of very different sizes
// read one after another through the connection's kept read buffer.
#include "mtproto/connection.h"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "mtproto/msgid.h"
#include "mtproto/wire.h"
#include "support/run_coroutine.h"

namespace zof::mtproto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr uint32_t kMsgsAck = 0x62d6b459;
constexpr uint32_t kMsgContainer = 0x73f1f8dc;
constexpr uint32_t kRpcResult = 0xf35c6d01;
constexpr uint32_t kUpdates = 0x74ae4240;

crypto::AuthKey test_key() {
  crypto::AuthKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

Bytes query(uint32_t ctor, uint32_t arg) {
  Bytes b;
  wire::put_u32(b, ctor);
  wire::put_u32(b, arg);
  return b;
}

// A result of `size` bytes (a multiple of 4) whose every byte depends on `seed`.
Bytes result_of(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

struct Msg {
  uint64_t msg_id = 0;
  uint32_t seq_no = 0;
  Bytes body;
  uint32_t ctor() const { return body.size() >= 4 ? wire::get_u32(body.data()) : 0; }
  // The ids of a msgs_ack.
  std::vector<uint64_t> acked() const {
    wire::Reader r(body);
    r.u32();
    r.u32();  // vector
    std::vector<uint64_t> ids(r.u32());
    for (auto& id : ids) id = r.u64();
    EXPECT_FALSE(r.failed());
    return ids;
  }
};

// Accepts one connection and speaks the encrypted session's server side.
class ScriptedServer {
 public:
  explicit ScriptedServer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), sock_(io) {}

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<void> accept() {
    co_await acceptor_.async_accept(sock_, asio::use_awaitable);
    uint8_t pre[4];
    co_await asio::async_read(sock_, asio::buffer(pre), asio::use_awaitable);
    EXPECT_EQ(wire::get_u32(pre), 0xeeeeeeeeu);
  }

  // The messages of the client's next packet, a container opened.
  asio::awaitable<std::vector<Msg>> next() {
    uint8_t head[4];
    co_await asio::async_read(sock_, asio::buffer(head), asio::use_awaitable);
    Bytes packet(wire::get_u32(head));
    co_await asio::async_read(sock_, asio::buffer(packet), asio::use_awaitable);
    auto plain = crypto::decrypt_message(key_, packet, crypto::Direction::ClientToServer);
    EXPECT_TRUE(plain.ok());
    std::vector<Msg> out;
    if (!plain.ok()) co_return out;
    wire::Reader r(*plain);
    r.i64();  // salt
    session_id_ = r.u64();
    Msg m;
    m.msg_id = r.u64();
    m.seq_no = r.u32();
    auto body = r.raw(r.u32());
    EXPECT_FALSE(r.failed());
    m.body.assign(body.begin(), body.end());
    if (m.ctor() != kMsgContainer) {
      out.push_back(std::move(m));
      co_return out;
    }
    EXPECT_EQ(m.seq_no % 2, 0u);  // a container is not content
    wire::Reader c(m.body);
    c.u32();
    uint32_t n = c.u32();
    for (uint32_t i = 0; i < n; ++i) {
      Msg inner;
      inner.msg_id = c.u64();
      inner.seq_no = c.u32();
      auto b = c.raw(c.u32());
      inner.body.assign(b.begin(), b.end());
      EXPECT_LT(inner.msg_id, m.msg_id);
      out.push_back(std::move(inner));
    }
    EXPECT_FALSE(c.failed());
    co_return out;
  }

  // Sends one content message; gives its msg_id.
  asio::awaitable<uint64_t> send(const Bytes& body) {
    uint64_t msg_id = msg_id_at(system_clock_ns()) | 1;
    if (msg_id <= last_msg_id_) msg_id = last_msg_id_ + 4;
    last_msg_id_ = msg_id;
    co_await write_message(msg_id, seq_no_ += 2, body);  // odd: content
    co_return msg_id;
  }

  asio::awaitable<uint64_t> answer(uint64_t req_msg_id, const Bytes& result) {
    Bytes body;
    wire::put_u32(body, kRpcResult);
    wire::put_u64(body, req_msg_id);
    wire::put_raw(body, result);
    co_return co_await send(body);
  }

  // Content messages sent unasked, all in one container; gives their msg_ids.
  asio::awaitable<std::vector<uint64_t>> send_unasked(int n) {
    std::vector<uint64_t> ids;
    Bytes body;
    wire::put_u32(body, kMsgContainer);
    wire::put_u32(body, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
      uint64_t id = (last_msg_id_ = std::max(last_msg_id_ + 4, msg_id_at(system_clock_ns()) | 1));
      ids.push_back(id);
      wire::put_u64(body, id);
      wire::put_u32(body, seq_no_ += 2);
      wire::put_u32(body, 8);
      wire::put_u32(body, kUpdates);
      wire::put_u32(body, 0);
    }
    // The container itself is not content and comes after what it holds.
    last_msg_id_ += 4;
    co_await write_message(last_msg_id_, seq_no_ + 1, body);
    co_return ids;
  }

 private:
  // One message in one encrypted, framed packet.
  asio::awaitable<void> write_message(uint64_t msg_id, uint32_t seq_no, const Bytes& body) {
    Bytes plain;
    wire::put_i64(plain, 1);
    wire::put_u64(plain, session_id_);
    wire::put_u64(plain, msg_id);
    wire::put_u32(plain, seq_no);
    wire::put_u32(plain, static_cast<uint32_t>(body.size()));
    wire::put_raw(plain, body);
    Bytes packet = crypto::encrypt_message(key_, plain, crypto::Direction::ServerToClient);
    Bytes framed;
    wire::put_u32(framed, static_cast<uint32_t>(packet.size()));
    wire::put_raw(framed, packet);
    co_await asio::async_write(sock_, asio::buffer(framed), asio::use_awaitable);
  }

  crypto::AuthKey key_ = test_key();
  tcp::acceptor acceptor_;
  tcp::socket sock_;
  uint64_t session_id_ = 0;
  uint64_t last_msg_id_ = 0;
  uint32_t seq_no_ = 1;
};

// The connection's owner: keeps the outcomes, and may act on each packet.
struct Owner : Connection::Events {
  std::vector<Session::Outcome> outcomes;
  std::function<void(Connection&)> on_each;
  void on_new_key(Connection&, const NewAuthKey&) override {}
  Error on_key_refused(Connection&) override { return Error::msg("refused"); }
  void on_key_accepted(Connection&) override {}
  Error on_packet(Connection& c, Session::Events& ev) override {
    for (auto& o : ev.outcomes) outcomes.push_back(std::move(o));
    if (on_each) on_each(c);
    return {};
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Starts a connection with `first` as its first query; `body` plays the
  // server, then the connection is closed and its run awaited.
  void run(const Bytes& first, std::function<asio::awaitable<void>(ScriptedServer&)> body) {
    ScriptedServer server(io_);
    Connection::Setup setup;
    setup.host = "127.0.0.1";
    setup.port = server.port();
    setup.key = DcKey{test_key(), 1};
    setup.first_query = first;
    auto conn = std::make_shared<Connection>(asio::make_strand(asio::any_io_executor(io_.get_executor())), 2, 1, owner_);
    bool ended = false;
    asio::co_spawn(io_, conn->run(setup), [&](std::exception_ptr, Error) { ended = true; });
    auto script = [&]() -> asio::awaitable<void> {
      co_await server.accept();
      co_await body(server);
      conn->close(Error::msg("test over"));
      asio::steady_timer t(io_);
      for (int i = 0; i < 200 && !ended; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    testsupport::run_coroutine(io_, script(), 20s);
    EXPECT_TRUE(ended);
  }

  asio::io_context io_;
  Owner owner_;
};

TEST_F(ConnectionTest, AcknowledgementRidesWithTheNextQuery) {
  const Bytes second = query(0x22222222, 2);
  // The caller's next query comes a little after the answer, well within
  // the acknowledgement's wait (timers expire in order of their deadlines).
  auto later = std::make_shared<asio::steady_timer>(io_);
  owner_.on_each = [&](Connection& c) {
    if (owner_.outcomes.size() != 1) return;
    later->expires_after(20ms);
    later->async_wait([&c, &second](const boost::system::error_code& ec) {
      if (!ec) c.send(second);
    });
  };
  run(query(0x11111111, 1), [&](ScriptedServer& s) -> asio::awaitable<void> {
    auto first = co_await s.next();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ctor(), 0x11111111u);
    uint64_t answer_id = co_await s.answer(first[0].msg_id, query(0x0abcdef0, 7));
    // One packet: the acknowledgement of the answer and the next query.
    auto next = co_await s.next();
    EXPECT_EQ(next.size(), 2u);
    if (next.size() != 2) co_return;
    EXPECT_EQ(next[0].ctor(), kMsgsAck);
    EXPECT_EQ(next[0].acked(), std::vector<uint64_t>{answer_id});
    EXPECT_EQ(next[0].seq_no % 2, 0u);
    EXPECT_EQ(next[1].body, second);
    EXPECT_EQ(next[1].seq_no % 2, 1u);
  });
  ASSERT_EQ(owner_.outcomes.size(), 1u);
  EXPECT_EQ(*owner_.outcomes[0].result, query(0x0abcdef0, 7));
}

TEST_F(ConnectionTest, AcknowledgementGoesAloneWhenNoQueryFollows) {
  run(query(0x11111111, 1), [&](ScriptedServer& s) -> asio::awaitable<void> {
    auto first = co_await s.next();
    uint64_t answer_id = co_await s.answer(first.at(0).msg_id, query(0x0abcdef0, 7));
    // Nothing else to send: after a short wait, a packet with the acknowledgement alone.
    auto next = co_await s.next();
    EXPECT_EQ(next.size(), 1u);
    EXPECT_EQ(next.at(0).ctor(), kMsgsAck);
    EXPECT_EQ(next.at(0).acked(), std::vector<uint64_t>{answer_id});
  });
  EXPECT_EQ(owner_.outcomes.size(), 1u);
}

TEST_F(ConnectionTest, ManyAcknowledgementsGoOutTogether) {
  run(query(0x11111111, 1), [&](ScriptedServer& s) -> asio::awaitable<void> {
    auto first = co_await s.next();
    uint64_t answer_id = co_await s.answer(first.at(0).msg_id, query(0x0abcdef0, 7));
    auto pushed = co_await s.send_unasked(20);
    // The answer's acknowledgement may have gone alone already; then the
    // twenty messages sent unasked are acknowledged together.
    std::vector<uint64_t> acked;
    while (acked.size() < 21) {
      auto next = co_await s.next();
      EXPECT_EQ(next.size(), 1u);
      if (next.empty() || next[0].ctor() != kMsgsAck) break;
      auto ids = next[0].acked();
      acked.insert(acked.end(), ids.begin(), ids.end());
    }
    pushed.insert(pushed.begin(), answer_id);
    EXPECT_EQ(acked, pushed);
  });
}

TEST_F(ConnectionTest, AnswersOfEverySizeComeThroughTheKeptBuffer) {
  // Long and short answers in turn, one larger than the buffer is kept for.
  const size_t sizes[] = {46 << 10, 8, 300 << 10, 4, 46 << 10, 120, 64 << 10};
  constexpr size_t kCount = std::size(sizes);
  owner_.on_each = [&](Connection& c) {
    size_t n = owner_.outcomes.size();
    if (n < kCount) c.send(query(0x11111111, static_cast<uint32_t>(n)));
  };
  run(query(0x11111111, 0), [&](ScriptedServer& s) -> asio::awaitable<void> {
    for (size_t i = 0; i < kCount; ++i) {
      auto msgs = co_await s.next();
      EXPECT_FALSE(msgs.empty());
      if (msgs.empty()) co_return;
      co_await s.answer(msgs.back().msg_id, result_of(sizes[i], static_cast<uint8_t>(i)));
    }
    // The last answer is in once its acknowledgement comes back.
    auto last = co_await s.next();
    EXPECT_EQ(last.at(0).ctor(), kMsgsAck);
  });
  ASSERT_EQ(owner_.outcomes.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(owner_.outcomes[i].result.ok()) << i;
    EXPECT_TRUE(*owner_.outcomes[i].result == result_of(sizes[i], static_cast<uint8_t>(i))) << "answer " << i;
  }
}

}  // namespace
}  // namespace zof::mtproto
