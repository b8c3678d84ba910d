// The MTProto session's inbound path after decryption: each input is one or
// more message bodies, which the harness wraps and encrypts as the server
// would, so every input reaches the body parser.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "crypto/crypto.h"
#include "mtproto/msgid.h"
#include "mtproto/session.h"
#include "mtproto/wire.h"
#include "targets.h"

namespace zof::fuzz {
namespace {

using mtproto::Session;

constexpr int64_t kNow = 1'700'000'000'000'000'000;  // the clock stands still here
constexpr int64_t kSalt = 0x5a17;
constexpr uint64_t kSessionId = 0x5e55'10a1'dead'beefULL;
// The seeds and the regression table index the msg_ids up to [2], so fewer than three would make
// them read past the end.
constexpr int kQueries = 3;

// Byte i is i * 7 + 3 cut to 8 bits: 3, 10, 17, and 6 at i = 37. The harness uses this one key as
// both client and server.
const crypto::AuthKey& key() {
  static const crypto::AuthKey k = [] {
    crypto::AuthKey a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
    return a;
  }();
  return k;
}

// Fixed parameters make every session alike, so ids learned from one session also name the queries
// of another.
std::unique_ptr<Session> new_session() {
  Session::Params p;
  p.key = key();
  p.salt = kSalt;
  p.session_id = kSessionId;
  p.clock = [] { return kNow; };
  return std::make_unique<Session>(p);
}

// A query body: help.getConfig with a marker the server never checks.
Bytes query(int i) {
  Bytes b;
  mtproto::wire::put_u32(b, 0xc4f9186b);  // help.getConfig
  (void)i;
  return b;
}

// Salt and session id are taken from the session at the time of the call, so the packet still
// matches after an earlier one has changed the salt.
Bytes server_packet(const Session& s, uint64_t msg_id, uint32_t seq_no, std::string_view body) {
  Bytes plain;
  mtproto::wire::put_i64(plain, s.salt());
  mtproto::wire::put_u64(plain, s.session_id());
  mtproto::wire::put_u64(plain, msg_id);
  mtproto::wire::put_u32(plain, seq_no);
  // The declared length includes the zero fill: a 5-byte body is sent as 8.
  const size_t len = (body.size() + 3) / 4 * 4;
  mtproto::wire::put_u32(plain, static_cast<uint32_t>(len));
  plain.insert(plain.end(), body.begin(), body.end());
  plain.resize(32 + len, 0);
  // Padding is at least 12 bytes and brings the total to a multiple of 16. A plaintext of 36 bytes
  // gets 12 (48 in all), and one of 40 gets 24 (64 in all).
  const size_t pad = 12 + (16 - (plain.size() + 12) % 16) % 16;
  Bytes padding(pad, 0x5a);
  return crypto::encrypt_message_with_padding(key(), plain, padding, crypto::Direction::ServerToClient);
}

// Always yields at least one piece: empty input is one empty body, and a trailing separator adds
// an empty last one. The views point into the input.
std::vector<std::string_view> split_packets(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = in.find(kPacketSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + kPacketSeparator.size());
  }
  out.push_back(in);
  return out;
}

}  // namespace

std::vector<uint64_t> inbound_query_msg_ids() {
  static const std::vector<uint64_t> ids = [] {
    auto s = new_session();
    std::vector<uint64_t> out;
    for (int i = 0; i < kQueries; ++i) {
      s->send(query(i));
      auto packet = s->flush();
      auto plain = crypto::decrypt_message(key(), *packet, crypto::Direction::ClientToServer);
      // The msg_id follows the 8-byte salt and the 8-byte session id. It is the query's own id
      // because each query is flushed alone.
      out.push_back(mtproto::wire::get_u64(plain->data() + 16));
    }
    return out;
  }();
  return ids;
}

// Client msg_ids are divisible by 4, while a server's answer leaves 1; steps of 4 keep that
// remainder.
uint64_t inbound_first_server_msg_id() { return mtproto::msg_id_at(kNow) | 1; }

void session_inbound(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return;
  auto s = new_session();
  std::set<Session::RequestId> sent;
  for (int i = 0; i < kQueries; ++i) {
    sent.insert(s->send(query(i)));
    (void)s->flush();  // one packet per query, as inbound_query_msg_ids saw them
  }
  std::set<Session::RequestId> finished;

  uint64_t msg_id = inbound_first_server_msg_id();
  uint32_t seq_no = 1;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view body : split_packets(in)) {
    auto packet = server_packet(*s, msg_id, seq_no, body);
    msg_id += 4;
    seq_no += 2;
    const uint64_t dropped_before = s->dropped_total();
    auto ev = s->on_packet(packet);
    for (const auto& o : ev.outcomes) {
      ZOF_FUZZ_CHECK(sent.count(o.id), "an outcome for a query never sent: " + std::to_string(o.id));
      // The set spans all packets of the input, so a repeat is caught within one packet or across
      // several.
      ZOF_FUZZ_CHECK(finished.insert(o.id).second, "a query finished twice: " + std::to_string(o.id));
    }
    // Every query is either waiting or finished: after one outcome, 2 + 1 must equal 3.
    ZOF_FUZZ_CHECK(s->waiting() + finished.size() == sent.size(),
                   "queries lost: " + std::to_string(s->waiting()) + " waiting, " + std::to_string(finished.size()) +
                       " finished of " + std::to_string(sent.size()));
    // The same packet again is a replay and changes nothing.
    auto replay = s->on_packet(packet);
    ZOF_FUZZ_CHECK(replay.outcomes.empty() && replay.pongs.empty() && replay.new_sessions == 0,
                   "a replayed packet had effects");
    ZOF_FUZZ_CHECK(s->dropped_total() > dropped_before, "a replayed packet was not dropped");
    // Whatever the packet asked for (acks, resends) goes out well-formed.
    for (int i = 0; i < 4 && s->has_output(); ++i) {
      // At most four packets are taken, so a session that keeps producing output cannot hold the
      // loop.
      auto out = s->flush();
      if (!out) break;
      auto plain = crypto::decrypt_message(key(), *out, crypto::Direction::ClientToServer);
      ZOF_FUZZ_CHECK(plain.ok(), "an outgoing packet does not decrypt");
    }
  }
}

}  // namespace zof::fuzz
