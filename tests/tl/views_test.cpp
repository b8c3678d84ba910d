// The generated views (tl/views.h) against the schema table and the general
// decoder: same field order and flag bits, same values read, and a view of
// another constructor is refused.
#include <gtest/gtest.h>

#include "tl/tl.h"
#include "tl/views.h"

namespace zof::tl {
namespace {

TEST(Views, LayoutMatchesTheSchemaTable) {
  const Schema& s = Schema::get();
  for (const view::ViewLayout& v : view::layouts()) {
    SCOPED_TRACE(std::string(v.name));
    const Combinator* c = s.by_id(v.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, v.name);
    EXPECT_EQ(s.by_name(v.name), c);
    ASSERT_EQ(c->fields.size(), v.fields.size());
    for (size_t i = 0; i < v.fields.size(); ++i) {
      const Field& f = c->fields[i];
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.name, v.fields[i].name);
      EXPECT_EQ(f.type_text, v.fields[i].type);
      EXPECT_EQ(f.flag_field, v.fields[i].flag_field);
      EXPECT_EQ(f.flag_bit, v.fields[i].flag_bit);
    }
  }
}

// Field indices as constants, checked at compile time against a few
// positions that the fast search decode relies on.
static_assert(view::message::f::flags == 0);
static_assert(view::message::f::id < view::message::f::date);
static_assert(view::message::f::date < view::message::f::message_);
static_assert(view::dcOption::f::static_ > view::dcOption::f::flags);

Value round_trip(const ObjPtr& o) {
  auto bytes = encode(*o);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().text();
    return Value();
  }
  auto back = decode(*bytes, "Object");
  if (!back) {
    ADD_FAILURE() << back.error().text();
    return Value();
  }
  return *back;
}

ObjPtr peerChannel(int64_t id) {
  auto p = Object::make("peerChannel");
  p->set("channel_id", id);
  return p;
}

TEST(Views, ReadWhatTheDecoderRead) {
  auto m = Object::make("message");
  m->set("out", true)
      .set("id", int32_t{42})
      .set("peer_id", peerChannel(7))
      .set("date", int32_t{1700000000})
      .set("message", "see https://example.org")
      .set("views", int32_t{10})
      .set("forwards", int32_t{3})  // views and forwards share bit 10
      .set("grouped_id", int64_t{-5});
  Value decoded = round_trip(m);
  auto v = view::message::of(decoded);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->out());
  EXPECT_FALSE(v->post());
  EXPECT_EQ(v->id(), 42);
  EXPECT_EQ(v->date(), 1700000000);
  EXPECT_EQ(v->message_(), "see https://example.org");
  EXPECT_TRUE(v->has_views());
  EXPECT_EQ(v->views(), 10);
  EXPECT_EQ(v->forwards(), 3);
  EXPECT_EQ(v->grouped_id(), -5);
  // Optional fields left out read as absent, zero and empty.
  EXPECT_FALSE(v->has_edit_date());
  EXPECT_EQ(v->edit_date(), 0);
  EXPECT_FALSE(v->has_post_author());
  EXPECT_EQ(v->post_author(), "");
  EXPECT_EQ(v->from_id(), nullptr);
  EXPECT_TRUE(v->entities().empty());
  // The flag word as received: out is bit 1, views bit 10, grouped_id bit 17.
  EXPECT_EQ(v->flags(), (1u << 1) | (1u << 10) | (1u << 17));
  auto peer = view::peerChannel::of(v->peer_id());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->channel_id(), 7);
  // The view and the reads by name agree on the same object.
  const Object& o = v->object();
  EXPECT_EQ(o.i32("id"), v->id());
  EXPECT_EQ(o.str("message"), v->message_());
  EXPECT_EQ(o.has("edit_date"), v->has_edit_date());
}

TEST(Views, ConfigAndDcOptions) {
  auto dc = Object::make("dcOption");
  dc->set("static", true).set("id", int32_t{2}).set("ip_address", "127.0.0.1").set("port", int32_t{443});
  auto dc6 = Object::make("dcOption");
  dc6->set("ipv6", true).set("id", int32_t{2}).set("ip_address", "::1").set("port", int32_t{443}).set("secret", "k");
  auto cfg = Object::make("config");
  for (const Field& f : cfg->combinator().fields)
    if (f.type_text == "int" && f.flag_field < 0) cfg->set(f.name, int32_t{1});
  cfg->set("test_mode", true)
      .set("this_dc", int32_t{2})
      .set("dc_options", Vector{ObjPtr(dc), ObjPtr(dc6)})
      .set("dc_txt_domain_name", "example.org")
      .set("me_url_prefix", "https://t.me/")
      .set("tmp_sessions", int32_t{3});
  Value decoded = round_trip(cfg);
  auto c = view::config::of(decoded);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->test_mode());
  EXPECT_FALSE(c->blocked_mode());
  EXPECT_EQ(c->this_dc(), 2);
  EXPECT_TRUE(c->has_tmp_sessions());
  EXPECT_EQ(c->tmp_sessions(), 3);
  EXPECT_EQ(c->dc_txt_domain_name(), "example.org");
  ASSERT_EQ(c->dc_options().size(), 2u);
  auto d0 = view::dcOption::of(c->dc_options()[0]);
  auto d1 = view::dcOption::of(c->dc_options()[1]);
  ASSERT_TRUE(d0 && d1);
  EXPECT_TRUE(d0->static_());
  EXPECT_FALSE(d0->ipv6());
  EXPECT_FALSE(d0->has_secret());
  EXPECT_EQ(d0->ip_address(), "127.0.0.1");
  EXPECT_EQ(d0->port(), 443);
  EXPECT_TRUE(d1->ipv6());
  EXPECT_TRUE(d1->has_secret());
  EXPECT_EQ(d1->secret(), "k");
}

TEST(Views, AnotherConstructorIsRefused) {
  auto chat = Object::make("chat");
  auto channel = Object::make("channel");
  EXPECT_FALSE(view::channel::of(chat.get()));
  EXPECT_TRUE(view::channel::of(channel.get()));
  EXPECT_FALSE(view::peerUser::of(peerChannel(1).get()));
  EXPECT_FALSE(view::user::of(static_cast<const Object*>(nullptr)));
  EXPECT_FALSE(view::user::of(Value()));
  EXPECT_FALSE(view::user::of(Value(int32_t{1})));
  EXPECT_FALSE(view::user::of(Value(Vector{})));
}

#ifndef NDEBUG
TEST(ViewsDeathTest, ReadingAFieldByAMisspeltNameAborts) {
  auto m = Object::make("message");
  m->set("id", int32_t{1});
  EXPECT_DEATH((void)m->i32("idd"), "message has no field \"idd\"");
  EXPECT_DEATH((void)m->get("text"), "no field \"text\"");
  EXPECT_DEATH((void)m->has("mesage"), "no field \"mesage\"");
}
#endif

}  // namespace
}  // namespace zof::tl
