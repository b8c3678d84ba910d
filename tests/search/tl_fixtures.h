// TL objects for search tests: Telegram's answers built by name with every
// field the encoder requires.
#pragma once

#include <string>

#include "tl/tl.h"

namespace zof::search::testing {

// Converts the pointer from Object::make to tl::ObjPtr, the type in which nested objects are
// handed to set() here.
inline tl::ObjPtr obj(std::shared_ptr<tl::Object> o) { return o; }

// An empty username leaves the field unset rather than set to "", so a test can have a channel
// without one. The access hash is set even when it is 0, unlike in user_obj.
inline tl::ObjPtr channel_obj(int64_t id, int64_t access_hash, const std::string& username = "") {
  auto c = tl::Object::make("channel");
  c->set("id", id).set("access_hash", access_hash).set("title", "T").set("photo", obj(tl::Object::make("chatPhotoEmpty")))
      .set("date", int32_t{1});
  if (!username.empty()) c->set("username", username);
  return c;
}

inline tl::ObjPtr channel_forbidden_obj(int64_t id, int64_t access_hash) {
  auto c = tl::Object::make("channelForbidden");
  c->set("id", id).set("access_hash", access_hash).set("title", "T");
  return c;
}

inline tl::ObjPtr chat_obj(int64_t id) {
  auto c = tl::Object::make("chat");
  c->set("id", id).set("title", "G").set("photo", obj(tl::Object::make("chatPhotoEmpty")))
      .set("participants_count", int32_t{2}).set("date", int32_t{1}).set("version", int32_t{1});
  return c;
}

// An access hash of 0 or an empty phone means that the field is absent from the object, not
// present with a zero value.
inline tl::ObjPtr user_obj(int64_t id, int64_t access_hash, const std::string& phone = "") {
  auto u = tl::Object::make("user");
  u->set("id", id).set("first_name", "U");
  if (access_hash) u->set("access_hash", access_hash);
  if (!phone.empty()) u->set("phone", phone);
  return u;
}

inline tl::ObjPtr user_empty_obj(int64_t id) {
  auto u = tl::Object::make("userEmpty");
  u->set("id", id);
  return u;
}

// The kind is the constructor name and also picks the id field. Kinds other than peerChannel and
// peerChat get user_id, so pass only names that have one of these three fields.
inline tl::ObjPtr peer_obj(const std::string& kind, int64_t id) {
  auto p = tl::Object::make(kind);
  p->set(kind == "peerChannel" ? "channel_id" : kind == "peerChat" ? "chat_id" : "user_id", id);
  return p;
}

inline tl::ObjPtr resolvedPeer(tl::ObjPtr peer, tl::Vector chats, tl::Vector users) {
  auto r = tl::Object::make("contacts.resolvedPeer");
  r->set("peer", peer).set("chats", std::move(chats)).set("users", std::move(users));
  return r;
}

// Only the users vector carries data; the contact list stays empty and does not match it.
inline tl::ObjPtr contacts_obj(tl::Vector users) {
  auto r = tl::Object::make("contacts.contacts");
  r->set("contacts", tl::Vector{}).set("saved_count", int32_t{0}).set("users", std::move(users));
  return r;
}

inline tl::ObjPtr message_obj(int32_t id, int32_t date, const std::string& text, int64_t channel = 1) {
  auto m = tl::Object::make("message");
  m->set("id", id).set("peer_id", peer_obj("peerChannel", channel)).set("date", date).set("message", text);
  return m;
}

inline tl::ObjPtr service_obj(int32_t id) {
  auto m = tl::Object::make("messageService");
  m->set("id", id).set("peer_id", peer_obj("peerChannel", 1)).set("date", int32_t{1})
      .set("action", obj(tl::Object::make("messageActionEmpty")));
  return m;
}

// Has no peer_id and no date, unlike message_obj and service_obj, so code under test must not
// count on them.
inline tl::ObjPtr empty_message_obj(int32_t id) {
  auto m = tl::Object::make("messageEmpty");
  m->set("id", id);
  return m;
}

inline tl::ObjPtr channelMessages(tl::Vector messages) {
  auto r = tl::Object::make("messages.channelMessages");
  // The count is taken before the vector is moved away: the chain runs from left to right, so
  // three messages give a count of 3. Setting messages first would read the size of a moved-from
  // vector.
  r->set("pts", int32_t{1}).set("count", static_cast<int32_t>(messages.size())).set("messages", std::move(messages))
      .set("topics", tl::Vector{}).set("chats", tl::Vector{}).set("users", tl::Vector{});
  return r;
}

}  // namespace zof::search::testing
