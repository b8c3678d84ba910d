// The API calls the fake server answers, from the fixture: configuration,
// the login (code, two-step verification with real SRP), username and
// contact lookups, and channel search.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <zlib.h>

#include "internal.h"

namespace zof::fake {

namespace {

using tl::Object;
using tl::ObjPtr;
using tl::Value;

std::shared_ptr<Object> mk(std::string_view name) { return Object::make(name); }

// The API's message constructor shares its name with the bare "message" of
// MTProto containers; take it by id.
std::shared_ptr<Object> mk_message() {
  const tl::Combinator* c = tl::Schema::get().by_id(0xeabcdd4d);
  return std::make_shared<Object>(c);
}

// Encodes a reply object into an answer. If the encoding fails, the reason goes to stderr and the
// client gets a 500, so a handler does not have to deal with the failure itself.
Answer ok(const Object& o) {
  auto r = tl::encode(o);
  if (!r) {
    std::fprintf(stderr, "fake_telegram: cannot encode %s: %s\n", std::string(o.name()).c_str(), r.error().text().c_str());
    return Answer::error(500, "INTERNAL_SERVER_ERROR");
  }
  Answer a;
  a.result = std::move(*r);
  return a;
}

// For results that are a plain value, such as the vector of get_users; the caller names the schema
// type to encode it by.
Answer ok_value(const Value& v, std::string_view type) {
  tl::Writer w;
  if (Error e = tl::encode_value(v, type, w); e.is_error()) {
    std::fprintf(stderr, "fake_telegram: cannot encode %s: %s\n", std::string(type).c_str(), e.text().c_str());
    return Answer::error(500, "INTERNAL_SERVER_ERROR");
  }
  Answer a;
  a.result = w.take();
  return a;
}

Answer unregistered() { return Answer::error(401, "AUTH_KEY_UNREGISTERED"); }

// Byte fields are set and read as strings on the schema objects, so salts, keys and proofs pass
// through these two helpers. Both copy by range, which keeps zero bytes.
std::string str_of(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }
crypto::Bytes bytes_of(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

std::string hex(const crypto::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

int64_t random_positive_i64() {
  auto b = crypto::random_bytes(8);
  // The shift clears the sign bit and the OR sets the lowest bit, so the result is above zero:
  // eight zero bytes give 1, eight 0xFF bytes give the largest int64.
  return int64_t(get_u64(b.data()) >> 1) | 1;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // Works byte by byte. The cast matters because tolower is undefined for negative values, which
  // bytes of UTF-8 text can have as plain char.
  for (auto& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool icontains(std::string_view text, std::string_view q) {
  // An empty query matches every text, so a search without words still lists messages.
  if (q.empty()) return true;
  return lower(text).find(lower(q)) != std::string::npos;
}

ObjPtr peer_channel(int64_t id) {
  auto p = mk("peerChannel");
  p->set("channel_id", id);
  return p;
}

ObjPtr chat_object(const FxChat& c) {
  auto o = mk("chat");
  o->set("id", c.id);
  o->set("title", c.title);
  o->set("photo", ObjPtr(mk("chatPhotoEmpty")));
  o->set("participants_count", int32_t(1));
  o->set("date", int32_t(1600000000));
  o->set("version", int32_t(1));
  return o;
}

// The first http(s) URL of a text, for a web page preview.
std::string first_url(std::string_view text) {
  auto pos = text.find("http");
  if (pos == std::string_view::npos) return {};
  // The URL runs from "http" to the next blank, angle bracket or double quote, or to the end of
  // the text.
  auto end = text.find_first_of(" \t\r\n<>\"", pos);
  return std::string(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
}

bool has_link(const FxMessage& m) {
  // Media of any kind counts as a link, and so does "http" in the text when no entity marks it.
  if (!m.media.empty()) return true;
  for (auto& e : m.entities)
    if (e.type == "url" || e.type == "text_url") return true;
  return m.text.find("http") != std::string::npos;
}

}  // namespace

// Parsed on the first call and then shared by reference. The verifier, the server's SRP value and
// the check of the proof must all use this same prime.
const crypto::Bytes& dh_prime() {
  static const crypto::Bytes p = [] {
    static const char* h =
        "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
        "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
        "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
        "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
        "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
        "6f4fadf034b10403119cd8e3b92fcc5b";
    crypto::Bytes b;
    // Handles lower-case digits only, and the loop takes them in pairs, so the string needs an
    // even number of them. The pair "a5" gives 10 * 16 + 5 = 165.
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; h[i]; i += 2) b.push_back(uint8_t(nib(h[i]) << 4 | nib(h[i + 1])));
    return b;
  }();
  return p;
}

// Exactly one of the two kind flags is set. An empty username is left out rather than sent as an
// empty string.
ObjPtr channel_object(const FxChannel& ch) {
  auto o = mk("channel");
  if (ch.megagroup) o->set("megagroup", true);
  else o->set("broadcast", true);
  o->set("id", ch.id);
  o->set("access_hash", ch.access_hash);
  o->set("title", ch.title);
  if (!ch.username.empty()) o->set("username", ch.username);
  o->set("photo", ObjPtr(mk("chatPhotoEmpty")));
  o->set("date", int32_t(1600000000));
  return o;
}

// Turns a fixture message into one of three constructors. The empty flag is tested before the
// service flag, so a message with both becomes messageEmpty; text, media, entities, views and
// reactions are used for the plain kind only.
ObjPtr message_object(const FxChannel& ch, const FxMessage& m) {
  if (m.empty) {
    auto o = mk("messageEmpty");
    o->set("id", m.id);
    o->set("peer_id", peer_channel(ch.id));
    return o;
  }
  if (m.service) {
    auto o = mk("messageService");
    o->set("post", true);
    o->set("id", m.id);
    o->set("peer_id", peer_channel(ch.id));
    o->set("date", m.date);
    auto action = mk("messageActionChannelCreate");
    action->set("title", ch.title);
    o->set("action", ObjPtr(action));
    return o;
  }
  auto o = mk_message();
  o->set("post", true);
  o->set("id", m.id);
  o->set("peer_id", peer_channel(ch.id));
  o->set("date", m.date);
  o->set("message", m.text);
  if (m.media == "webpage") {
    // An address given in the fixture wins over one found in the text; the fixed one below makes
    // sure the page has an address in any case.
    std::string url = m.media_url.empty() ? first_url(m.text) : m.media_url;
    if (url.empty()) url = "https://example.org/";
    auto page = mk("webPage");
    // Hashing the address gives equal ids for equal addresses within one run, and the shift keeps
    // the id from being negative.
    page->set("id", int64_t(std::hash<std::string>{}(url) >> 1));
    page->set("url", url);
    std::string display = url;
    for (const char* scheme : {"https://", "http://"})
      if (display.rfind(scheme, 0) == 0) display = display.substr(std::strlen(scheme));
    page->set("display_url", display);
    page->set("hash", int32_t(0));
    page->set("type", "article");
    // The display form has lost its scheme by now, so the first slash ends the host: "host/page"
    // gives "host". Without a slash the whole string is taken.
    page->set("site_name", display.substr(0, display.find('/')));
    page->set("title", "Page at " + display);
    page->set("description", "A web page preview made by the fake server.");
    auto media = mk("messageMediaWebPage");
    media->set("webpage", ObjPtr(page));
    o->set("media", ObjPtr(media));
  }
  if (!m.entities.empty()) {
    tl::Vector ents;
    for (auto& e : m.entities) {
      static const std::map<std::string, std::string> names{
          {"url", "messageEntityUrl"},         {"text_url", "messageEntityTextUrl"},
          {"bold", "messageEntityBold"},       {"italic", "messageEntityItalic"},
          {"code", "messageEntityCode"},       {"mention", "messageEntityMention"},
          {"hashtag", "messageEntityHashtag"}, {"email", "messageEntityEmail"}};
      // The lookup throws for a type that is not in the table, so a new entity type in the fixture
      // needs an entry there first.
      auto eo = mk(names.at(e.type));
      eo->set("offset", e.offset);
      eo->set("length", e.length);
      if (e.type == "text_url") eo->set("url", e.url);
      ents.push_back(ObjPtr(eo));
    }
    o->set("entities", std::move(ents));
  }
  // A message with no views carries neither counter, so both fields are absent instead of zero.
  if (m.views > 0) {
    o->set("views", m.views);
    o->set("forwards", int32_t(0));
  }
  if (m.reactions) {
    tl::Vector results;
    // The first emoji gets 5 and the second 5 - 3 = 2. A third in the list would get -1, so change
    // the step when adding one.
    int32_t count = 5;
    for (const char* emoji : {"\xF0\x9F\x91\x8D", "\xE2\x9D\xA4"}) {  // thumbs up, heart
      auto r = mk("reactionEmoji");
      r->set("emoticon", emoji);
      auto rc = mk("reactionCount");
      rc->set("reaction", ObjPtr(r));
      rc->set("count", count);
      count -= 3;
      results.push_back(ObjPtr(rc));
    }
    auto mr = mk("messageReactions");
    mr->set("can_see_list", true);
    mr->set("results", std::move(results));
    o->set("reactions", ObjPtr(mr));
  }
  return o;
}

// ---- Api ---------------------------------------------------------------------------

Api::Api(std::shared_ptr<const Fixture> fx) : fx_(std::move(fx)) {}

// Takes the lock because get_config reads the list while handle holds the same mutex.
void Api::set_addresses(std::vector<DcAddress> addrs) {
  std::lock_guard lock(mu_);
  addrs_ = std::move(addrs);
}

// Logins are kept per pair of DC and key, so a key logged in on one DC is unknown on another. Zero
// stands both for an unknown pair and for a login that still waits for its password.
int64_t Api::authorized_user(int32_t dc, uint64_t key_id) const {
  std::lock_guard lock(mu_);
  auto it = logins_.find({dc, key_id});
  return it == logins_.end() ? 0 : it->second.user_id;
}

std::vector<Api::LoginEntry> Api::logins() const {
  std::lock_guard lock(mu_);
  std::vector<LoginEntry> out;
  // Logins that wait for a password have user_id 0 and are not listed, so they cannot be restored
  // from this result.
  for (auto& [k, l] : logins_)
    if (l.user_id) out.push_back(LoginEntry{k.first, k.second, l.user_id});
  return out;
}

void Api::revoke_login(int32_t dc, uint64_t key_id) {
  std::lock_guard lock(mu_);
  logins_.erase({dc, key_id});
}

void Api::restore_login(const LoginEntry& e) {
  std::lock_guard lock(mu_);
  if (!fx_->user(e.user_id)) return;  // a user the fixture no longer has
  // Indexing creates the entry if the pair is new.
  logins_[{e.dc, e.key_id}].user_id = e.user_id;
}

// Tells the caller how long a channel search should take. Any other call, another kind of peer or
// an unknown channel gives 0. It reads only the constant fixture, so it does not take the lock.
int Api::channel_latency_ms(const tl::Object& q) const {
  if (q.name() != "messages.search") return 0;
  const Object* peer = q.obj("peer");
  if (!peer || peer->name() != "inputPeerChannel") return 0;
  const FxChannel* ch = fx_->channel(peer->i64("channel_id"));
  return ch ? ch->latency_ms : 0;
}

// Picks the handler by method name and holds the lock until the reply is built. The handlers read
// and change the logins, code hashes and SRP attempts without locking themselves, so they must be
// reached through here.
Answer Api::handle(int32_t dc, uint64_t key_id, const tl::Object& q) {
  std::lock_guard lock(mu_);
  std::string_view m = q.name();
  if (m == "help.getConfig") return get_config(dc);
  if (m == "users.getUsers") return get_users(dc, key_id, q);
  if (m == "auth.sendCode") return send_code(dc, q);
  if (m == "auth.signIn") return sign_in(dc, key_id, q);
  if (m == "account.getPassword") return get_password(dc, key_id);
  if (m == "auth.checkPassword") return check_password(dc, key_id, q);
  if (m == "contacts.resolveUsername") return resolve_username(dc, key_id, q);
  if (m == "contacts.getContacts") return get_contacts(dc, key_id);
  if (m == "messages.search") return search(dc, key_id, q);
  return Answer::error(400, "METHOD_INVALID");
}

Answer Api::get_config(int32_t dc) {
  auto cfg = mk("config");
  int32_t now = int32_t(std::time(nullptr));
  cfg->set("date", now);
  cfg->set("expires", now + 3600);
  cfg->set("test_mode", false);
  cfg->set("this_dc", dc);
  tl::Vector opts;
  bool first = true;
  for (auto& a : addrs_) {
    if (a.extra) continue;
    auto option = [&](bool ipv6, bool media, bool cdn, std::string ip, int32_t port, bool is_static = false,
                      bool tcpo_only = false) {
      auto o = mk("dcOption");
      if (ipv6) o->set("ipv6", true);
      if (media) o->set("media_only", true);
      if (tcpo_only) o->set("tcpo_only", true);
      if (cdn) o->set("cdn", true);
      if (is_static) o->set("static", true);
      o->set("id", a.id);
      o->set("ip_address", std::move(ip));
      o->set("port", port);
      opts.push_back(ObjPtr(o));
    };
    // Options a client must not use come first, as they can in Telegram's
    // own config: an IPv6 address, a media-only one and (once) a CDN one.
    // Nothing listens on port 1, so a client that picks one of them fails.
    // With an IPv6 listener (listen_ipv6_on) the IPv6 option is a real one.
    if (a.port6) option(true, false, false, a.host6, a.port6);
    else option(true, false, false, "::1", 1);
    option(false, true, false, "127.0.0.1", 1);
    if (first) option(false, false, true, "127.0.0.1", 1);
    first = false;
    for (auto& x : addrs_)
      if (x.extra && x.id == a.id)
        option(x.host.find(':') != std::string::npos, false, false, x.host, x.port, x.is_static, x.tcpo_only);
    option(a.host.find(':') != std::string::npos, false, false, a.host, a.port);
  }
  cfg->set("dc_options", std::move(opts));
  cfg->set("dc_txt_domain_name", "apv3.stel.com");
  cfg->set("chat_size_max", int32_t(200));
  cfg->set("megagroup_size_max", int32_t(200000));
  cfg->set("forwarded_count_max", int32_t(100));
  cfg->set("online_update_period_ms", int32_t(210000));
  cfg->set("offline_blur_timeout_ms", int32_t(5000));
  cfg->set("offline_idle_timeout_ms", int32_t(30000));
  cfg->set("online_cloud_timeout_ms", int32_t(300000));
  cfg->set("notify_cloud_delay_ms", int32_t(30000));
  cfg->set("notify_default_delay_ms", int32_t(1500));
  cfg->set("push_chat_period_ms", int32_t(60000));
  cfg->set("push_chat_limit", int32_t(2));
  cfg->set("edit_time_limit", int32_t(172800));
  cfg->set("revoke_time_limit", int32_t(2147483647));
  cfg->set("revoke_pm_time_limit", int32_t(2147483647));
  cfg->set("rating_e_decay", int32_t(2419200));
  cfg->set("stickers_recent_limit", int32_t(200));
  cfg->set("channels_read_media_period", int32_t(604800));
  cfg->set("call_receive_timeout_ms", int32_t(20000));
  cfg->set("call_ring_timeout_ms", int32_t(90000));
  cfg->set("call_connect_timeout_ms", int32_t(30000));
  cfg->set("call_packet_timeout_ms", int32_t(10000));
  cfg->set("me_url_prefix", "https://t.me/");
  cfg->set("caption_length_max", int32_t(1024));
  cfg->set("message_length_max", int32_t(4096));
  cfg->set("webfile_dc_id", int32_t(4));
  return ok(*cfg);
}

// The self flag depends on who is asking, so the caller passes the id of the logged-in user. Empty
// names and phone numbers are left out of the object.
ObjPtr Api::user_object(const FxUser& u, int64_t self_id) const {
  auto o = mk("user");
  if (u.id == self_id) o->set("self", true);
  o->set("id", u.id);
  o->set("access_hash", u.access_hash);
  if (!u.first_name.empty()) o->set("first_name", u.first_name);
  if (!u.last_name.empty()) o->set("last_name", u.last_name);
  if (!u.username.empty()) o->set("username", u.username);
  if (!u.phone.empty()) o->set("phone", u.phone);
  auto status = mk("userStatusRecently");
  o->set("status", ObjPtr(status));
  return o;
}

// Returns null for a user who is in the fixture but has no account to log in with.
const FxAccount* Api::account_of_user(int64_t user_id) const {
  for (auto& a : fx_->accounts)
    if (a.user_id == user_id) return &a;
  return nullptr;
}

// The last step of both login paths, with and without a password. It ends the wait for a password
// by clearing password_user and returns the user as seen by themselves. The user id must exist in
// the fixture.
Answer Api::logged_in(int32_t dc, uint64_t key_id, int64_t user_id) {
  auto& login = logins_[{dc, key_id}];
  login.user_id = user_id;
  login.password_user = 0;
  auto auth = mk("auth.authorization");
  const FxUser* u = fx_->user(user_id);
  auth->set("user", user_object(*u, user_id));
  return ok(*auth);
}

Answer Api::get_users(int32_t dc, uint64_t key_id, const tl::Object& q) {
  auto it = logins_.find({dc, key_id});
  if (it == logins_.end() || it->second.user_id == 0) return unregistered();
  int64_t self = it->second.user_id;
  tl::Vector out;
  for (auto& v : q.vec("id")) {
    const Object* in = tl::as_obj(v);
    if (!in) continue;
    const FxUser* u = nullptr;
    if (in->name() == "inputUserSelf") u = fx_->user(self);
    else if (in->name() == "inputUser") {
      u = fx_->user(in->i64("user_id"));
      // A wrong access hash is handled like an unknown user: the entry is dropped and no error is
      // sent, so the reply can be shorter than the request.
      if (u && u->access_hash != in->i64("access_hash")) u = nullptr;
    }
    if (u) out.push_back(user_object(*u, self));
  }
  return ok_value(Value(std::move(out)), "Vector<User>");
}

Answer Api::send_code(int32_t dc, const tl::Object& q) {
  if (q.i32("api_id") <= 0 || q.str("api_hash").empty()) return Answer::error(400, "API_ID_INVALID");
  std::string phone = phone_digits(q.str("phone_number"));
  if (phone.size() < 5 || phone.size() > 15) return Answer::error(400, "PHONE_NUMBER_INVALID");
  const FxAccount* acc = fx_->account_by_phone(phone);
  if (acc && acc->home_dc != dc) return Answer::error(303, "PHONE_MIGRATE_" + std::to_string(acc->home_dc));
  std::string hash = hex(crypto::random_bytes(9));
  code_hashes_[{dc, phone}] = hash;
  std::shared_ptr<Object> type;
  if (acc && acc->setup_email_required) {
    type = mk("auth.sentCodeTypeSetUpEmailRequired");
  } else {
    type = mk("auth.sentCodeTypeApp");
    type->set("length", int32_t(acc ? acc->code.size() : 5));
  }
  auto sent = mk("auth.sentCode");
  sent->set("type", ObjPtr(type));
  sent->set("phone_code_hash", hash);
  return ok(*sent);
}

Answer Api::sign_in(int32_t dc, uint64_t key_id, const tl::Object& q) {
  std::string phone = phone_digits(q.str("phone_number"));
  if (phone.size() < 5 || phone.size() > 15) return Answer::error(400, "PHONE_NUMBER_INVALID");
  const FxAccount* acc = fx_->account_by_phone(phone);
  if (acc && acc->home_dc != dc) return Answer::error(303, "PHONE_MIGRATE_" + std::to_string(acc->home_dc));
  const std::string& hash = q.str("phone_code_hash");
  if (hash.empty()) return Answer::error(400, "PHONE_CODE_HASH_EMPTY");
  auto it = code_hashes_.find({dc, phone});
  // The hash must have been issued by send_code on this DC for this number, and it is compared
  // before the code is looked at.
  if (it == code_hashes_.end() || it->second != hash) return Answer::error(400, "PHONE_CODE_EXPIRED");
  if (!q.has("phone_code") || q.str("phone_code").empty()) return Answer::error(400, "PHONE_CODE_EMPTY");
  // With no account there is no code to compare, so any non-empty code leads to the sign-up reply.
  // The hash stays valid.
  if (!acc) return ok(*mk("auth.authorizationSignUpRequired"));
  if (q.str("phone_code") != acc->code) return Answer::error(400, "PHONE_CODE_INVALID");
  // Only a correct code uses up the hash; after a wrong one the client can try again with the same
  // hash.
  code_hashes_.erase(it);
  if (!acc->password.empty()) {
    auto& login = logins_[{dc, key_id}];
    // The code was right but the login is not complete. user_id 0 keeps the other calls refused,
    // while password_user lets get_password and check_password know whose password is expected.
    login.user_id = 0;
    login.password_user = acc->user_id;
    return Answer::error(401, "SESSION_PASSWORD_NEEDED");
  }
  return logged_in(dc, key_id, acc->user_id);
}

// Salts and verifier are made once per account and kept. get_password sends these salts and
// check_password uses them again, so making new ones between the two calls would turn a correct
// password into a failure.
const Api::PasswordAlgo& Api::password_algo(const FxAccount& acc) {
  auto it = algos_.find(acc.phone);
  if (it != algos_.end()) return it->second;
  PasswordAlgo a;
  a.salt1 = crypto::random_bytes(40);
  a.salt2 = crypto::random_bytes(16);
  a.v = crypto::srp_verifier(crypto::srp_password_hash(acc.password, a.salt1, a.salt2), kDhG, dh_prime());
  return algos_.emplace(acc.phone, std::move(a)).first->second;
}

Answer Api::get_password(int32_t dc, uint64_t key_id) {
  auto it = logins_.find({dc, key_id});
  // Open to a login that waits for its password as well as to a finished one; other calls demand a
  // finished one.
  if (it == logins_.end() || (it->second.user_id == 0 && it->second.password_user == 0)) return unregistered();
  int64_t user = it->second.user_id ? it->second.user_id : it->second.password_user;
  const FxAccount* acc = account_of_user(user);
  auto pw = mk("account.password");
  // These salts are fresh for each reply and meant for setting a new password. They have nothing
  // to do with the account's current salts, which go out in current_algo below.
  auto new_algo = mk("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow");
  new_algo->set("salt1", str_of(crypto::random_bytes(8)));
  new_algo->set("salt2", str_of(crypto::random_bytes(16)));
  new_algo->set("g", kDhG);
  new_algo->set("p", str_of(dh_prime()));
  pw->set("new_algo", ObjPtr(new_algo));
  auto secure = mk("securePasswordKdfAlgoPBKDF2HMACSHA512iter100000");
  secure->set("salt", str_of(crypto::random_bytes(8)));
  pw->set("new_secure_algo", ObjPtr(secure));
  pw->set("secure_random", str_of(crypto::random_bytes(32)));
  if (acc && !acc->password.empty()) {
    // Starts one SRP attempt: a random secret b is drawn, the public B is computed from it and the
    // verifier, and B goes to the client with the id. The secret and the verifier stay here until
    // check_password asks for them. An account without a password gets a reply with none of these
    // fields.
    const PasswordAlgo& algo = password_algo(*acc);
    Srp s;
    s.user_id = user;
    s.dc = dc;
    s.key_id = key_id;
    s.v = algo.v;
    s.b = crypto::random_bytes(256);
    s.B = crypto::srp_server_B(s.v, s.b, kDhG, dh_prime());
    int64_t id = random_positive_i64();
    auto cur = mk("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow");
    cur->set("salt1", str_of(algo.salt1));
    cur->set("salt2", str_of(algo.salt2));
    cur->set("g", kDhG);
    cur->set("p", str_of(dh_prime()));
    pw->set("has_password", true);
    pw->set("current_algo", ObjPtr(cur));
    pw->set("srp_B", str_of(s.B));
    pw->set("srp_id", id);
    pw->set("hint", "");
    // Stored last, because the move empties s and srp_B above is read from it.
    srp_[id] = std::move(s);
  }
  return ok(*pw);
}

Answer Api::check_password(int32_t dc, uint64_t key_id, const tl::Object& q) {
  auto it = logins_.find({dc, key_id});
  if (it == logins_.end() || (it->second.user_id == 0 && it->second.password_user == 0)) return unregistered();
  const Object* in = q.obj("password");
  if (!in || in->name() != "inputCheckPasswordSRP") return Answer::error(400, "PASSWORD_HASH_INVALID");
  auto s = srp_.find(in->i64("srp_id"));
  // An attempt belongs to the DC and key it was issued for. A request from another key is refused
  // before the erase below, so the attempt stays usable for its owner.
  if (s == srp_.end() || s->second.dc != dc || s->second.key_id != key_id) return Answer::error(400, "SRP_ID_INVALID");
  Srp srp = std::move(s->second);
  // Erased before the proof is checked, so after a wrong password the client has to call
  // get_password again for a new id and B.
  srp_.erase(s);  // each srp_id serves one attempt
  const FxAccount* acc = account_of_user(srp.user_id);
  // Returns the stored salts that went out with this attempt, as the entry was made by
  // get_password.
  const PasswordAlgo& algo = password_algo(*acc);
  bool good = crypto::srp_server_check(srp.v, srp.b, srp.B, kDhG, dh_prime(), algo.salt1, algo.salt2,
                                       bytes_of(in->str("A")), bytes_of(in->str("M1")));
  if (!good) return Answer::error(400, "PASSWORD_HASH_INVALID");
  return logged_in(dc, key_id, srp.user_id);
}

Answer Api::resolve_username(int32_t dc, uint64_t key_id, const tl::Object& q) {
  auto it = logins_.find({dc, key_id});
  if (it == logins_.end() || it->second.user_id == 0) return unregistered();
  const std::string& name = q.str("username");
  bool valid = !name.empty();
  // A leading "@" or a full link fails this test, so the client has to send the bare name.
  for (char c : name) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!valid) return Answer::error(400, "USERNAME_INVALID");
  std::string key = lower(name);
  auto res = mk("contacts.resolvedPeer");
  tl::Vector chats, users;
  // Channels, chats and users are all searched, without regard to case. If a name occurs more than
  // once, the last match sets the peer, so a user wins over a chat and a chat over a channel,
  // while every match is added to the lists.
  for (auto& ch : fx_->channels) {
    if (!ch.username.empty() && lower(ch.username) == key) {
      res->set("peer", peer_channel(ch.id));
      chats.push_back(channel_object(ch));
    }
  }
  for (auto& c : fx_->chats) {
    if (!c.username.empty() && lower(c.username) == key) {
      auto p = mk("peerChat");
      p->set("chat_id", c.id);
      res->set("peer", ObjPtr(p));
      chats.push_back(chat_object(c));
    }
  }
  for (auto& u : fx_->users) {
    if (!u.username.empty() && lower(u.username) == key) {
      auto p = mk("peerUser");
      p->set("user_id", u.id);
      res->set("peer", ObjPtr(p));
      users.push_back(user_object(u, it->second.user_id));
    }
  }
  // No match in any of the three loops has set a peer.
  if (!res->has("peer")) return Answer::error(400, "USERNAME_NOT_OCCUPIED");
  res->set("chats", std::move(chats));
  res->set("users", std::move(users));
  return ok(*res);
}

Answer Api::get_contacts(int32_t dc, uint64_t key_id) {
  auto it = logins_.find({dc, key_id});
  if (it == logins_.end() || it->second.user_id == 0) return unregistered();
  int64_t self = it->second.user_id;
  const FxAccount* acc = account_of_user(self);
  tl::Vector contacts, users;
  if (acc) {
    // Contacts are listed under the account's phone number. A user with no account or no entry
    // gets empty lists, not an error.
    auto c = fx_->contacts.find(acc->phone);
    if (c != fx_->contacts.end()) {
      for (int64_t id : c->second) {
        auto co = mk("contact");
        co->set("user_id", id);
        co->set("mutual", false);
        contacts.push_back(ObjPtr(co));
        // user_object returns a pointer to a const object. It was made just now and nobody else
        // holds it, so adding the contact flag through the cast changes no shared data.
        auto uo = std::const_pointer_cast<Object>(user_object(*fx_->user(id), self));
        uo->set("contact", true);
        users.push_back(ObjPtr(uo));
      }
    }
  }
  auto res = mk("contacts.contacts");
  res->set("contacts", std::move(contacts));
  res->set("saved_count", int32_t(0));
  res->set("users", std::move(users));
  return ok(*res);
}

Answer Api::search(int32_t dc, uint64_t key_id, const tl::Object& q) {
  auto it = logins_.find({dc, key_id});
  if (it == logins_.end() || it->second.user_id == 0) return unregistered();
  const Object* peer = q.obj("peer");
  if (!peer || peer->name() != "inputPeerChannel") return Answer::error(400, "PEER_ID_INVALID");
  const FxChannel* ch = fx_->channel(peer->i64("channel_id"));
  if (!ch || ch->access_hash != peer->i64("access_hash")) return Answer::error(400, "CHANNEL_INVALID");

  const std::string& text = q.str("q");
  const Object* filter = q.obj("filter");
  bool only_links = filter && filter->name() == "inputMessagesFilterUrl";
  int32_t offset_id = q.i32("offset_id"), max_id = q.i32("max_id"), min_id = q.i32("min_id");
  int32_t min_date = q.i32("min_date"), max_date = q.i32("max_date"), add_offset = q.i32("add_offset");
  int32_t limit = q.i32("limit");
  if (limit <= 0) limit = 20;  // Telegram's page size when none is given
  if (limit > 100) limit = 100;

  // The fixture never changes, so neither does the answer to the same
  // search: it is built and encoded once. (Building 100 rich messages took
  // the fake three times the CPU of the client it serves, and made it the
  // bottleneck of every load test.)
  std::string key = std::to_string(ch->id);
  for (int32_t v : {offset_id, max_id, min_id, min_date, max_date, add_offset, limit, int32_t(only_links)})
    key.append(",").append(std::to_string(v));
  key.append(",").append(text);
  if (auto hit = search_answers_.find(key); hit != search_answers_.end()) {
    Answer a;
    a.result = hit->second;
    return a;
  }

  std::vector<const FxMessage*> found;
  for (auto& m : ch->messages) {
    if (offset_id > 0 && m.id >= offset_id) continue;
    if (max_id > 0 && m.id >= max_id) continue;
    if (min_id > 0 && m.id <= min_id) continue;
    bool plain = !m.service && !m.empty;
    if (plain) {
      if (min_date > 0 && m.date < min_date) continue;
      if (max_date > 0 && m.date > max_date) continue;
      if (!icontains(m.text, text)) continue;
      if (only_links && !has_link(m)) continue;
    }
    found.push_back(&m);
  }
  std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->id > b->id; });
  int32_t count = int32_t(found.size());
  size_t skip = add_offset > 0 ? size_t(add_offset) : 0;
  tl::Vector msgs;
  for (size_t i = skip; i < found.size() && msgs.size() < size_t(limit); ++i) msgs.push_back(message_object(*ch, *found[i]));

  auto res = mk("messages.channelMessages");
  res->set("pts", int32_t(ch->messages.size() + 1));
  res->set("count", count);
  res->set("messages", std::move(msgs));
  res->set("topics", tl::Vector{});
  res->set("chats", tl::Vector{channel_object(*ch)});
  res->set("users", tl::Vector{});
  Answer a = ok(*res);
  if (!a.is_error()) {
    if (search_answers_.size() >= kSearchAnswersKept) search_answers_.clear();
    search_answers_.emplace(std::move(key), a.result);
  }
  return a;
}

// ---- gzip -------------------------------------------------------------------------

std::vector<uint8_t> gzip_bytes(std::span<const uint8_t> data) {
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so one deflate call with Z_FINISH can write the whole
  // stream. The resize below then cuts it to the bytes produced.
  std::vector<uint8_t> out(deflateBound(&zs, uLong(data.size())) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::vector<uint8_t>> gunzip_bytes(std::span<const uint8_t> data, size_t limit) {
  z_stream zs{};
  // Adding 32 makes zlib detect from the header whether the data is gzip or zlib.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Error::msg("inflateInit failed");
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  std::vector<uint8_t> out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t have = out.size();
    // Grows by 64 KiB per round. next_out is set again each time because the resize may move the
    // buffer, and the second resize drops the part that inflate did not fill.
    out.resize(have + 64 * 1024);
    zs.next_out = out.data() + have;
    zs.avail_out = 64 * 1024;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + 64 * 1024 - zs.avail_out);
    // The error code is borrowed to end the loop and fail the check below. As the test comes after
    // each round, the buffer can pass the limit by up to 64 KiB before the data is refused; output
    // of exactly the limit is accepted.
    if (out.size() > limit) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Only a complete stream counts. Truncated or empty input stops with another code and is
  // reported as an error instead of returning the part decoded so far.
  if (rc != Z_STREAM_END) return Error::msg("bad gzip data");
  return out;
}

}  // namespace zof::fake
