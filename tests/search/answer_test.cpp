// The search reads messages.search answers straight from their bytes. Its
// reading must agree with the general decoder (objects built from the same
// bytes, then walked as the search walks them) on every answer: the kept
// messages, their order and fields, the kind of answer, and whether the
// bytes are accepted at all, also when they are cut short or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/answer.h"
#include "search/tl_fixtures.h"
#include "tl/ids.h"
#include "tl/reader.h"
#include "tl/readers.h"
#include "tl/tl.h"

namespace zof::search {
namespace {

using namespace zof::search::testing;

// What the search makes of an answer, through the general decoder.
struct Expected {
  bool ok = false;
  std::string kind;
  std::vector<Message> messages;
};

Expected through_objects(const std::vector<uint8_t>& bytes, const std::string& reference) {
  Expected e;
  auto v = tl::decode(bytes, "messages.Messages");
  if (!v) return e;
  e.ok = true;
  const tl::Object* res = tl::as_obj(*v);
  e.kind = std::string(res->name());
  if (res->name() != "messages.channelMessages") return e;
  for (const auto& item : res->vec("messages")) {
    const tl::Object* m = tl::as_obj(item);
    if (!m || m->name() != "message") continue;
    const std::string& text = m->str("message");
    if (text.find("http") == std::string::npos) continue;
    e.messages.push_back(Message{m->i32("id"), text, reference, static_cast<int64_t>(m->i32("date"))});
  }
  return e;
}

void expect_same(const std::vector<uint8_t>& bytes, const std::string& what) {
  const std::string reference = " @chan ";
  Expected want = through_objects(bytes, reference);
  auto got = decode_search_answer(bytes, reference);
  ASSERT_EQ(got.ok(), want.ok) << what << (got.ok() ? "" : ": " + got.error().text());
  if (!want.ok) {
    EXPECT_NE(got.error().text().find("decode messages.Messages: "), std::string::npos) << got.error().text();
    return;
  }
  EXPECT_EQ(got->kind, want.kind) << what;
  ASSERT_EQ(got->messages.size(), want.messages.size()) << what;
  for (size_t i = 0; i < want.messages.size(); ++i) {
    EXPECT_EQ(got->messages[i].ID, want.messages[i].ID) << what << " #" << i;
    EXPECT_EQ(got->messages[i].Content, want.messages[i].Content) << what << " #" << i;
    EXPECT_EQ(got->messages[i].Channel, reference) << what << " #" << i;
    EXPECT_EQ(got->messages[i].Time, want.messages[i].Time) << what << " #" << i;
  }
}

std::vector<uint8_t> encoded(const tl::ObjPtr& o) {
  auto b = tl::encode(*o);
  EXPECT_TRUE(b.ok()) << b.error().text();
  return b.ok() ? *b : std::vector<uint8_t>{};
}

// A channel post with every kind of part the search skips: flags in both
// flag words, a forward header, a reply header with a quote, a web-page
// preview, entities, views, replies, reactions, restriction reasons.
tl::ObjPtr rich_message(int32_t id, int32_t date, const std::string& text) {
  auto page = tl::Object::make("webPage");
  page->set("id", int64_t{1000 + id}).set("url", "https://example.org/" + std::to_string(id))
      .set("display_url", "example.org").set("hash", int32_t{0}).set("title", "A title")
      .set("description", std::string(300, 'd'));
  auto media = tl::Object::make("messageMediaWebPage");
  media->set("webpage", tl::ObjPtr(page));
  auto url = tl::Object::make("messageEntityUrl");
  url->set("offset", int32_t{1}).set("length", int32_t{5});
  auto fwd = tl::Object::make("messageFwdHeader");
  fwd->set("from_id", peer_obj("peerChannel", 77)).set("date", int32_t{5}).set("post_author", "someone");
  auto reply = tl::Object::make("messageReplyHeader");
  reply->set("quote", true).set("reply_to_msg_id", int32_t{3}).set("quote_text", "quoted http://q")
      .set("quote_entities", tl::Vector{tl::ObjPtr(url)});
  auto replies = tl::Object::make("messageReplies");
  replies->set("replies", int32_t{4}).set("replies_pts", int32_t{9})
      .set("recent_repliers", tl::Vector{peer_obj("peerUser", 5)});
  auto emoji = tl::Object::make("reactionEmoji");
  emoji->set("emoticon", "\xf0\x9f\x94\xa5");
  auto count = tl::Object::make("reactionCount");
  count->set("reaction", tl::ObjPtr(emoji)).set("count", int32_t{17});
  auto reactions = tl::Object::make("messageReactions");
  reactions->set("results", tl::Vector{tl::ObjPtr(count)});
  auto reason = tl::Object::make("restrictionReason");
  reason->set("platform", "ios").set("reason", "x").set("text", "http://not-the-text");
  auto m = tl::Object::make("message");
  m->set("post", true).set("pinned", true).set("offline", true).set("id", id)
      .set("peer_id", peer_obj("peerChannel", 1001)).set("fwd_from", tl::ObjPtr(fwd))
      .set("via_business_bot_id", int64_t{42}).set("reply_to", tl::ObjPtr(reply)).set("date", date)
      .set("message", text).set("media", tl::ObjPtr(media)).set("entities", tl::Vector{tl::ObjPtr(url)})
      .set("views", int32_t{1234}).set("forwards", int32_t{5}).set("replies", tl::ObjPtr(replies))
      .set("edit_date", int32_t{1700000001}).set("post_author", "http author").set("grouped_id", int64_t{-7})
      .set("reactions", tl::ObjPtr(reactions)).set("restriction_reason", tl::Vector{tl::ObjPtr(reason)})
      .set("effect", int64_t{99}).set("paid_message_stars", int64_t{3});
  return m;
}

tl::ObjPtr rich_answer() {
  auto a = tl::Object::make("messages.channelMessages");
  tl::Vector msgs{rich_message(9, 1700000900, "rich https://a.example"), service_obj(8), empty_message_obj(7),
                  rich_message(6, -1, "rich without a link"), message_obj(5, 1700000500, "plain http://b"),
                  rich_message(4, 2147483647, "\xe4\xbd\xa0\xe5\xa5\xbd https://c.example \x01")};
  a->set("inexact", true).set("pts", int32_t{3}).set("count", int32_t{1000}).set("offset_id_offset", int32_t{2})
      .set("messages", std::move(msgs)).set("topics", tl::Vector{})
      .set("chats", tl::Vector{channel_obj(1001, 777, "chan"), chat_obj(5)})
      .set("users", tl::Vector{user_obj(100, 5, "15550001111"), user_empty_obj(3)});
  return a;
}

TEST(SearchAnswer, AgreesWithTheGeneralDecoderOnWholeAnswers) {
  auto other = [](const char* kind) {
    auto o = tl::Object::make(kind);
    if (std::string_view(kind) == "messages.messagesNotModified") {
      o->set("count", int32_t{3});
    } else {
      o->set("messages", tl::Vector{message_obj(1, 1, "http://x")}).set("chats", tl::Vector{}).set("users", tl::Vector{});
      if (std::string_view(kind) == "messages.messagesSlice") o->set("count", int32_t{1});
    }
    return tl::ObjPtr(o);
  };
  const std::pair<const char*, tl::ObjPtr> cases[] = {
      {"rich", rich_answer()},
      {"empty", channelMessages({})},
      {"none match", channelMessages({message_obj(1, 1, "HTTP://A"), message_obj(2, 2, "htt p"), service_obj(3)})},
      {"mixed", channelMessages({message_obj(8, 1700000800, "see https://a.example"), service_obj(6), empty_message_obj(5),
                                 message_obj(4, -5, "xhttpx"), message_obj(2, 1700000200, ""),
                                 message_obj(1, 1700000100, "Http and htt p")})},
      {"messages.messages", other("messages.messages")},
      {"messages.messagesSlice", other("messages.messagesSlice")},
      {"messages.messagesNotModified", other("messages.messagesNotModified")},
  };
  for (const auto& [name, answer] : cases) expect_same(encoded(answer), name);

  auto rich = decode_search_answer(encoded(rich_answer()), "c");
  ASSERT_TRUE(rich.ok());
  ASSERT_EQ(rich->messages.size(), 3u) << "the fixture keeps three messages";
  EXPECT_EQ(rich->messages[0].Content, "rich https://a.example");
  EXPECT_EQ(rich->messages[1].ID, 5);
  EXPECT_EQ(rich->messages[2].Time, 2147483647);
  auto kind = decode_search_answer(encoded(other("messages.messagesSlice")), "c");
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind->kind, "messages.messagesSlice");
  EXPECT_TRUE(kind->messages.empty()) << "only messages.channelMessages gives messages";
}

// The two requests written straight to bytes must be exactly what the
// general encoder makes of the request objects: Telegram (and the fake
// server) read them by the schema.
TEST(SearchRequests, SameBytesAsTheGeneralEncoder) {
  auto resolve_object = [](const std::string& name) {
    auto o = tl::Object::make("contacts.resolveUsername");
    o->set("username", name);
    return o;
  };
  auto search_object = [](const Peer& p, const std::string& q, int32_t limit) {
    auto peer = tl::Object::make("inputPeerChannel");
    peer->set("channel_id", p.id).set("access_hash", p.access_hash);
    auto o = tl::Object::make("messages.search");
    o->set("peer", tl::ObjPtr(peer)).set("q", q)
        .set("filter", tl::ObjPtr(tl::Object::make("inputMessagesFilterEmpty")))
        .set("min_date", int32_t{0}).set("max_date", int32_t{0}).set("offset_id", int32_t{0})
        .set("add_offset", int32_t{0}).set("limit", limit).set("max_id", int32_t{0}).set("min_id", int32_t{0})
        .set("hash", int64_t{0});
    return o;
  };
  struct Case {
    std::string text;  // the username and the query
    Peer peer;
    int32_t limit;
  };
  const Case cases[] = {
      {"durov", {Peer::Kind::Channel, 1001, 777}, 100},
      {"", {Peer::Kind::Channel, 0, 0}, 0},                                       // empty: padding only
      {"abc", {Peer::Kind::Channel, -1, INT64_MIN}, -5},                          // 4 bytes with its length
      {std::string(253, 'q'), {Peer::Kind::Channel, INT64_MAX, -2}, INT32_MAX},   // the longest short prefix
      {std::string(254, 'r'), {Peer::Kind::Channel, 5, 6}, 1},                    // the long prefix
      {"\xe4\xbd\xa0 release \t notes", {Peer::Kind::Channel, 1ll << 40, 1}, 20},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.text.size()) + " bytes";
    auto resolve = resolve_username_call(c.text);
    ASSERT_TRUE(resolve.ok()) << what;
    EXPECT_EQ(resolve->bytes, encoded(resolve_object(c.text))) << what;
    ASSERT_NE(resolve->function, nullptr);
    EXPECT_EQ(resolve->function->name, "contacts.resolveUsername");
    EXPECT_EQ(resolve->function->result_type, "contacts.ResolvedPeer");

    auto search = search_call(c.peer, c.text, c.limit);
    ASSERT_TRUE(search.ok()) << what;
    EXPECT_EQ(search->bytes, encoded(search_object(c.peer, c.text, c.limit))) << what;
    ASSERT_NE(search->function, nullptr);
    EXPECT_EQ(search->function->name, "messages.search");
    EXPECT_EQ(search->function->result_type, "messages.Messages");
  }

  // A string past TL's three-byte length is refused, not written corrupt.
  const std::string huge(size_t{1} << 24, 'h');
  auto r = resolve_username_call(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("encode contacts.resolveUsername: ", 0), 0u) << r.error().text();
  auto s = search_call(Peer{}, huge, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("encode messages.search: ", 0), 0u) << s.error().text();
}

// The kept texts and the channel are copied out of the answer into a block
// the messages share: they stay whole however the answer's buffer and the
// reference come and go (under the sanitizers a dangling view fails here),
// and while any one of them is left.
TEST(SearchAnswer, MessagesOwnTheirTexts) {
  const std::vector<Message> want = through_objects(encoded(rich_answer()), "some_longer_channel_name").messages;
  ASSERT_EQ(want.size(), 3u);
  std::vector<Message> kept;
  {
    auto bytes = encoded(rich_answer());
    std::string reference = "some_longer_channel_name";
    auto r = decode_search_answer(bytes, reference);
    ASSERT_TRUE(r.ok());
    // Moved on as the endpoints move them into their reply.
    kept.insert(kept.end(), std::make_move_iterator(r->messages.begin()), std::make_move_iterator(r->messages.end()));
    std::fill(bytes.begin(), bytes.end(), uint8_t{'#'});
    reference.assign(reference.size(), '#');
  }
  ASSERT_EQ(kept.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kept[i].Content, want[i].Content) << "#" << i;
    EXPECT_EQ(kept[i].Channel, "some_longer_channel_name") << "#" << i;
  }
  const Message last = kept.back();
  kept.clear();
  EXPECT_EQ(last.Content, want.back().Content);
  EXPECT_EQ(last.Channel, "some_longer_channel_name");
}

TEST(SearchAnswer, EveryCutShortAnswerIsAnError) {
  const auto bytes = encoded(rich_answer());
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    auto r = decode_search_answer(cut, "c");
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes accepted";
    ASSERT_EQ(r.error().text().rfind("decode messages.Messages: ", 0), 0u) << r.error().text();
  }
}

TEST(SearchAnswer, DamagedAnswersAgreeWithTheGeneralDecoder) {
  const auto bytes = encoded(rich_answer());
  std::mt19937 rng(20261216);
  for (int round = 0; round < 1000; ++round) {
    std::vector<uint8_t> damaged = bytes;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; ++k) {
      size_t at = rng() % damaged.size();
      // Single bits, whole bytes and 0xff/0xfe length prefixes.
      switch (rng() % 3) {
        case 0: damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: damaged[at] = static_cast<uint8_t>(rng()); break;
        default: damaged[at] = rng() % 2 ? 0xff : 0xfe; break;
      }
    }
    expect_same(damaged, "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
}

// The reader skips what nobody reads on a fast path of its own and falls
// back on the general decoder only for the error text; both must accept the
// same bytes, end at the same place and, on refusal, say the same thing.
TEST(SearchAnswer, SkippingAgreesWithTheGeneralDecoder) {
  auto settings = tl::Object::make("peerNotifySettings");
  settings->set("show_previews", true).set("silent", false).set("mute_until", int32_t{7});
  const std::vector<std::vector<uint8_t>> wholes = {encoded(rich_answer()), encoded(rich_message(1, 2, "x")),
                                                    encoded(settings)};
  auto compare = [](const std::vector<uint8_t>& bytes, const std::string& what) {
    size_t consumed = 0;
    auto want = tl::decode(bytes, "Object", nullptr, &consumed);
    tl::Reader r(bytes);
    if (const tl::Combinator* c = r.boxed("Object")) r.skip_fields(*c);
    ASSERT_EQ(r.ok(), want.ok()) << what << ": " << (r.ok() ? want.error().text() : r.error().text());
    if (want.ok()) {
      EXPECT_EQ(r.offset(), consumed) << what;
    } else {
      EXPECT_EQ(r.error().text(), want.error().text()) << what;
    }
  };
  std::mt19937 rng(20261217);
  for (size_t w = 0; w < wholes.size(); ++w) {
    const auto& bytes = wholes[w];
    compare(bytes, "whole " + std::to_string(w));
    for (size_t n = 0; n < bytes.size(); n += 3) {
      compare(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)),
              "object " + std::to_string(w) + " cut at " + std::to_string(n));
    }
    for (int round = 0; round < 700; ++round) {
      std::vector<uint8_t> damaged = bytes;
      size_t at = rng() % damaged.size();
      switch (rng() % 4) {
        case 0: damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: damaged[at] = static_cast<uint8_t>(rng()); break;
        case 2: damaged[at] = rng() % 2 ? 0xff : 0xfe; break;
        default: damaged[at & ~size_t{3}] = 0x15; break;  // a vector's id byte (0x1cb5c415) or a Bool's
      }
      compare(damaged, "object " + std::to_string(w) + " round " + std::to_string(round));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SearchAnswer, ErrorsSayWhere) {
  // A vector count far past the end, in the messages list.
  auto bytes = encoded(channelMessages({message_obj(1, 1, "http://a")}));
  // constructor, flags, pts, count, then the vector id and its count.
  bytes[4 * 5] = 0xff;
  bytes[4 * 5 + 1] = 0xff;
  auto r = decode_search_answer(bytes, "c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("decode messages.Messages: messages.channelMessages.messages: vector count ", 0), 0u)
      << r.error().text();

  // Not a messages.Messages at all.
  auto wrong = encoded(user_obj(1, 2));
  auto w = decode_search_answer(wrong, "c");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("constructor user (type User) where"), std::string::npos) << w.error().text();
}

// contacts.resolvedPeer read in place: the peer named, whether its object is
// listed (the first of its constructor with its id, in the list its kind
// belongs to; a forbidden channel or an empty user does not count) and the
// access hash there.
TEST(ResolvedPeerAnswer, ReadsThePeerAndWhereItIsListed) {
  struct Case {
    const char* what;
    tl::ObjPtr answer;
    Peer::Kind kind;
    int64_t id;
    bool listed;
    int64_t access_hash;
  };
  const std::vector<Case> cases = {
      {"channel after another chat", resolvedPeer(peer_obj("peerChannel", 1001), {chat_obj(9), channel_obj(1001, 777, "news")}, {}),
       Peer::Kind::Channel, 1001, true, 777},
      {"first of two with the id", resolvedPeer(peer_obj("peerChannel", 5), {channel_obj(5, 1), channel_obj(5, 2)}, {}),
       Peer::Kind::Channel, 5, true, 1},
      {"forbidden channel only", resolvedPeer(peer_obj("peerChannel", 7), {channel_forbidden_obj(7, 1), channel_obj(8, 1)}, {}),
       Peer::Kind::Channel, 7, false, 0},
      {"channel listed among users", resolvedPeer(peer_obj("peerChannel", 3), {}, {user_obj(3, 4)}),
       Peer::Kind::Channel, 3, false, 0},
      {"chat", resolvedPeer(peer_obj("peerChat", 55), {chat_obj(55)}, {}), Peer::Kind::Chat, 55, true, 0},
      {"user", resolvedPeer(peer_obj("peerUser", 100), {channel_obj(100, 9)}, {user_obj(100, 5)}),
       Peer::Kind::User, 100, true, 5},
      {"user without a hash", resolvedPeer(peer_obj("peerUser", 101), {}, {user_obj(101, 0)}),
       Peer::Kind::User, 101, true, 0},
      {"empty user", resolvedPeer(peer_obj("peerUser", 7), {}, {user_empty_obj(7)}), Peer::Kind::User, 7, false, 0},
  };
  for (const Case& c : cases) {
    const auto bytes = encoded(c.answer);
    // The same answer through the general decoder, as a check of the table.
    auto v = tl::decode(bytes, "contacts.ResolvedPeer");
    ASSERT_TRUE(v.ok()) << c.what << ": " << v.error().text();
    auto got = decode_resolved_peer(bytes);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->peer.kind, c.kind) << c.what;
    EXPECT_EQ(got->peer.id, c.id) << c.what;
    EXPECT_EQ(got->listed, c.listed) << c.what;
    EXPECT_EQ(got->peer.access_hash, c.access_hash) << c.what;
  }
}

TEST(ResolvedPeerAnswer, EveryCutShortOrForeignAnswerIsAnError) {
  const auto bytes = encoded(resolvedPeer(peer_obj("peerChannel", 1001), {chat_obj(9), channel_obj(1001, 777, "news")},
                                          {user_obj(100, 5)}));
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    auto r = decode_resolved_peer(cut);
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes accepted";
    ASSERT_EQ(r.error().text().rfind("decode contacts.ResolvedPeer: ", 0), 0u) << r.error().text();
  }
  // Another type's answer is refused by its constructor id.
  auto other = decode_resolved_peer(encoded(contacts_obj({user_obj(100, 5)})));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text().rfind("decode contacts.ResolvedPeer: ", 0), 0u) << other.error().text();
}

}  // namespace
}  // namespace zof::search

namespace zof::search {
namespace {

using namespace zof::search::testing;

// The generated readers themselves: what they hand a visitor, in order, and
// where a bad element is named. The visitor writes one line per thing handed.
struct Log {
  std::vector<std::string> lines;
  void operator()(const tl::read::Count& c) { lines.push_back("count " + std::to_string(c.field) + " " + std::to_string(c.n)); }
  void operator()(const tl::pick::peerUser& p) { lines.push_back("peerUser " + std::to_string(p.user_id)); }
  void operator()(const tl::pick::channel& c) {
    lines.push_back("channel " + std::to_string(c.id) + " " + std::to_string(c.access_hash));
  }
  void operator()(const tl::pick::chat& c) { lines.push_back("chat " + std::to_string(c.id)); }
  void operator()(const tl::pick::user& u) { lines.push_back("user " + std::to_string(u.id) + " " + std::to_string(u.access_hash)); }
  void operator()(const tl::pick::message& m) {
    lines.push_back("message " + std::to_string(m.id) + " " + std::to_string(m.date) + " " + std::string(m.message_));
  }
};

TEST(GeneratedReader, HandsOnTheListedObjectsInOrderAndSkipsTheRest) {
  using RP = tl::read::contacts_resolvedPeer;
  using CM = tl::read::messages_channelMessages;
  struct Case {
    const char* what;
    tl::ObjPtr answer;
    bool channel_messages;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"resolved peer: listed constructors of each list, others skipped",
       resolvedPeer(peer_obj("peerUser", 100), {channel_obj(5, 7), channel_forbidden_obj(6, 1), chat_obj(9)},
                    {user_empty_obj(3), user_obj(100, 5)}),
       false,
       {"peerUser 100", "count " + std::to_string(RP::f::chats) + " 3", "channel 5 7", "chat 9",
        "count " + std::to_string(RP::f::users) + " 2", "user 100 5"}},
      {"channel messages: the messages, empty and service ones skipped, fields after them skipped",
       [] {
         auto a = tl::Object::make("messages.channelMessages");
         a->set("pts", int32_t{1}).set("count", int32_t{4})
             .set("messages", tl::Vector{message_obj(1, 10, "a"), service_obj(2), empty_message_obj(3),
                                         message_obj(4, 40, "b")})
             .set("topics", tl::Vector{}).set("chats", tl::Vector{chat_obj(7)}).set("users", tl::Vector{user_obj(8, 9)});
         return tl::ObjPtr(a);
       }(),
       true,
       {"count " + std::to_string(CM::f::messages) + " 4", "message 1 10 a", "message 4 40 b"}},
  };
  for (const Case& c : cases) {
    const auto bytes = encoded(c.answer);
    tl::Reader r(bytes);
    Log log;
    const tl::Combinator* kind = c.channel_messages ? CM::boxed(r, log) : RP::boxed(r, log);
    ASSERT_TRUE(kind) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.offset(), bytes.size()) << c.what;
    EXPECT_EQ(log.lines, c.want) << c.what;
  }

  // Another constructor of the boxed type is skipped whole, handing nothing.
  auto not_modified = tl::Object::make("messages.messagesNotModified");
  not_modified->set("count", int32_t{3});
  const auto slice = encoded(not_modified);
  tl::Reader r(slice);
  Log log;
  const tl::Combinator* kind = CM::boxed(r, log);
  ASSERT_TRUE(kind) << r.error().text();
  EXPECT_EQ(kind->name, "messages.messagesNotModified");
  EXPECT_EQ(r.offset(), slice.size());
  EXPECT_TRUE(log.lines.empty());
}

TEST(GeneratedReader, ABadElementIsNamedAfterTheGoodOnesAreHandedOn) {
  // The second message's constructor id turned into a user's: the first is
  // read in the one-pass run, the second refused one at a time.
  auto bytes = encoded(channelMessages({message_obj(1, 10, "a"), message_obj(2, 20, "b")}));
  const auto second = encoded(message_obj(2, 20, "b"));
  const auto at = std::search(bytes.begin(), bytes.end(), second.begin(), second.end());
  ASSERT_NE(at, bytes.end());
  const uint32_t user = tl::id::user;
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(user >> (8 * k));
  tl::Reader r(bytes);
  Log log;
  EXPECT_FALSE(tl::read::messages_channelMessages::boxed(r, log));
  EXPECT_EQ(r.error().text().rfind("messages.channelMessages.messages: element 1: ", 0), 0u) << r.error().text();
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "message 1 10 a");
}

}  // namespace
}  // namespace zof::search
