// Telegram's answers through the TL decoder.
#include <span>

#include "search/answer.h"
#include "search/search.h"
#include "support/search_skip.h"
#include "targets.h"
#include "tl/reader.h"
#include "tl/tl.h"

namespace zof::fuzz {

void tl_answer(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  size_t consumed = 0;
  auto obj = tl::decode_object(in, nullptr, &consumed);

  // The answer types the client asks for by name: a typed decode accepts a
  // prefix only when the untyped one accepts the same prefix.
  for (const char* type : {"messages.Messages", "Config", "account.Password", "contacts.ResolvedPeer"}) {
    size_t typed_consumed = 0;
    auto typed = tl::decode(in, type, nullptr, &typed_consumed);
    if (typed) {
      ZOF_FUZZ_CHECK(obj.ok(), std::string("decoded as ") + type + " but not as an object: " + obj.error().text());
      ZOF_FUZZ_CHECK(typed_consumed == consumed, std::string("typed decode as ") + type + " read another length");
    }
  }

  // The search's decode skips media, entities and the like; whatever decodes
  // whole also decodes with them skipped, over the same bytes.
  size_t skip_consumed = 0;
  auto skipped = tl::decode_object(in, &testsupport::search_decode_options(), &skip_consumed);
  if (obj) {
    ZOF_FUZZ_CHECK(skipped.ok(), "decodes whole but not with the search's skip options: " + skipped.error().text());
    ZOF_FUZZ_CHECK(skip_consumed == consumed, "skip options read another length");
  }

  // The reader's fast skip (compiled plans) accepts exactly what the decoder
  // accepts and ends where it ends: skipped whole, walked field by field,
  // and with the rest skipped in one go after the first field. (The reader
  // reads an object's fields one level deeper than decode(): a limit one
  // higher is the same limit.)
  auto reader_skip = [&](int mode) {
    tl::Reader r(in, 65);
    const tl::Combinator* c = r.boxed("Object");
    if (c && mode == 0) r.skip_fields(*c);
    if (c && mode > 0) {
      tl::Reader::Fields fields(r, *c);
      int given = 0;
      for (int i; (mode == 2 && given == 1 ? (void)r.skip_rest(fields) : void()), (i = fields.next()) >= 0; ++given)
        r.skip(c->fields[static_cast<size_t>(i)]);
    }
    const std::string what = "reader mode " + std::to_string(mode) + ": ";
    if (!r.ok()) {
      ZOF_FUZZ_CHECK(!obj.ok(), what + "refused what the decoder accepts: " + r.error().text());
      ZOF_FUZZ_CHECK(r.error().text().find("internal: the fast skip") == std::string::npos, what + r.error().text());
    } else {
      ZOF_FUZZ_CHECK(obj.ok(), what + "accepted what the decoder refuses: " + obj.error().text());
      ZOF_FUZZ_CHECK(r.offset() == consumed, what + "ended elsewhere than the decoder");
    }
  };
  for (int mode = 0; mode < 3; ++mode) reader_skip(mode);

  // The search's reading (every message picked in one plan run, the rest
  // skipped) against the same answer decoded whole and walked as objects:
  // the same acceptance and the same kept messages. (The search's reader
  // has the default limit, 64: decode()'s 63.)
  {
    const tl::DecodeOptions depth{.max_depth = 63};
    auto whole = tl::decode(in, "messages.Messages", &depth);
    auto got = search::decode_search_answer(in, "c");
    ZOF_FUZZ_CHECK(got.ok() == whole.ok(), std::string("the search's reading ") +
                                               (got.ok() ? "accepted" : "refused: " + got.error().text()) +
                                               (whole.ok() ? "" : "; the decoder refused: " + whole.error().text()));
    if (got && whole) {
      const tl::Object* res = tl::as_obj(*whole);
      ZOF_FUZZ_CHECK(res && got->kind == res->name(), "the search read another kind of answer");
      std::vector<search::Message> want;
      if (res->name() == "messages.channelMessages") {
        for (const auto& item : res->vec("messages")) {
          const tl::Object* m = tl::as_obj(item);
          if (!m || m->name() != "message" || m->str("message").find("http") == std::string::npos) continue;
          want.push_back(search::Message{m->i32("id"), m->str("message"), "c", static_cast<int64_t>(m->i32("date"))});
        }
      }
      ZOF_FUZZ_CHECK(got->messages.size() == want.size(), "the search kept another number of messages");
      for (size_t i = 0; i < want.size(); ++i) {
        const search::Message& g = got->messages[i];
        ZOF_FUZZ_CHECK(g.ID == want[i].ID && g.Time == want[i].Time && g.Content == want[i].Content,
                       "the search read message " + std::to_string(i) + " differently");
      }
    }
  }

  // The resolver's reading of contacts.resolvedPeer against the same answer
  // decoded whole: the same acceptance, peer, listing and access hash.
  {
    const tl::DecodeOptions depth{.max_depth = 63};
    auto whole = tl::decode(in, "contacts.ResolvedPeer", &depth);
    auto got = search::decode_resolved_peer(in);
    ZOF_FUZZ_CHECK(got.ok() == whole.ok(), std::string("the resolver's reading ") +
                                               (got.ok() ? "accepted" : "refused: " + got.error().text()) +
                                               (whole.ok() ? "" : "; the decoder refused: " + whole.error().text()));
    if (got && whole) {
      const tl::Object* res = tl::as_obj(*whole);
      const tl::Object* peer = res ? res->obj("peer") : nullptr;
      ZOF_FUZZ_CHECK(peer != nullptr, "a resolved peer without its peer");
      struct Kind {
        const char* peer;
        const char* id_field;
        const char* object;
        const char* list;
        search::Peer::Kind kind;
      };
      for (const Kind& k : {Kind{"peerChannel", "channel_id", "channel", "chats", search::Peer::Kind::Channel},
                            Kind{"peerChat", "chat_id", "chat", "chats", search::Peer::Kind::Chat},
                            Kind{"peerUser", "user_id", "user", "users", search::Peer::Kind::User}}) {
        if (peer->name() != k.peer) continue;
        const int64_t id = peer->i64(k.id_field);
        bool listed = false;
        int64_t hash = 0;
        for (const auto& v : res->vec(k.list)) {
          const tl::Object* o = tl::as_obj(v);
          if (!o || o->name() != k.object || o->i64("id") != id) continue;
          listed = true;
          if (k.kind != search::Peer::Kind::Chat) hash = o->i64("access_hash");
          break;
        }
        ZOF_FUZZ_CHECK(got->peer.kind == k.kind && got->peer.id == id, "the resolver read another peer");
        ZOF_FUZZ_CHECK(got->listed == listed && got->peer.access_hash == hash,
                       "the resolver found the peer's object differently");
      }
    }
  }

  if (!obj) return;
  ZOF_FUZZ_CHECK(consumed > 0 && consumed <= size, "consumed length out of range");

  // Re-encoding: the decoder keeps everything the encoder needs, and the
  // encoded form is stable (decode and encode again give the same bytes).
  // Input bytes themselves may differ from it (long length prefixes, padding
  // bytes, unknown flag bits).
  auto bytes = tl::encode(**obj);
  ZOF_FUZZ_CHECK(bytes.ok(), "a decoded object does not encode: " + bytes.error().text());
  size_t again_consumed = 0;
  auto again = tl::decode_object(*bytes, nullptr, &again_consumed);
  ZOF_FUZZ_CHECK(again.ok(), "re-encoded object does not decode: " + again.error().text());
  ZOF_FUZZ_CHECK(again_consumed == bytes->size(), "re-encoded object decodes from a prefix only");
  auto bytes2 = tl::encode(**again);
  ZOF_FUZZ_CHECK(bytes2.ok() && *bytes2 == *bytes, "decode/encode is not stable");
}

}  // namespace zof::fuzz
