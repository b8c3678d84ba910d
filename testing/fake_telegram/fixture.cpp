// Reading and checking fixture files. Every mistake is reported with the path
// of the offending value ("channels[1].messages[0].id: ...") so that a test
// author sees at once what to fix; unknown keys are mistakes too, since a
// misspelt key would otherwise be ignored silently.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_telegram.h"
#include "internal.h"

namespace zof::fake {

using json = nlohmann::json;

namespace {

struct Bad {
  std::string text;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw Bad{path + ": " + what}; }

void only_keys(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(path, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (auto k : keys) known = known || it.key() == k;
    if (!known) fail(path, "unknown key \"" + it.key() + "\"");
  }
}

const json* field(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

int64_t get_int(const json& j, const char* key, const std::string& path, std::optional<int64_t> def,
                int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  const json* v = field(j, key);
  std::string p = path + "." + key;
  if (!v) {
    if (!def) fail(p, "missing");
    return *def;
  }
  if (!v->is_number_integer()) fail(p, "must be an integer");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) fail(p, "out of range");
  int64_t x = v->get<int64_t>();
  if (x < lo || x > hi) fail(p, "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  return x;
}

std::string get_str(const json& j, const char* key, const std::string& path, std::optional<std::string> def) {
  const json* v = field(j, key);
  std::string p = path + "." + key;
  if (!v) {
    if (!def) fail(p, "missing");
    return *def;
  }
  if (!v->is_string()) fail(p, "must be a string");
  return v->get<std::string>();
}

bool get_bool(const json& j, const char* key, const std::string& path) {
  const json* v = field(j, key);
  if (!v) return false;
  if (!v->is_boolean()) fail(path + "." + key, "must be true or false");
  return v->get<bool>();
}

const json& get_array(const json& j, const char* key, const std::string& path) {
  static const json empty = json::array();
  const json* v = field(j, key);
  if (!v) return empty;
  if (!v->is_array()) fail(path + "." + key, "must be an array");
  return *v;
}

std::string at(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Length of UTF-8 text in UTF-16 code units, as Telegram counts entity offsets.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += 1;  // a lead byte starts a code point
    if ((c & 0xF8) == 0xF0) n += 1;  // 4-byte sequences need a surrogate pair
  }
  return n;
}

bool valid_username(std::string_view u) {
  if (u.empty()) return false;
  for (char c : u)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FxMessage parse_message(const json& j, const std::string& path, std::vector<std::string>& warnings) {
  only_keys(j, path, {"id", "date", "text", "service", "empty", "media", "media_url", "entities", "reactions", "views"});
  FxMessage m;
  m.id = int32_t(get_int(j, "id", path, std::nullopt, 1, INT32_MAX));
  m.service = get_bool(j, "service", path);
  m.empty = get_bool(j, "empty", path);
  if (m.service && m.empty) fail(path, "a message cannot be both service and empty");
  m.date = int32_t(get_int(j, "date", path, 1700000000, INT32_MIN, INT32_MAX));
  m.text = get_str(j, "text", path, "");
  m.media = get_str(j, "media", path, "");
  if (!m.media.empty() && m.media != "webpage") fail(path + ".media", "only \"webpage\" is supported");
  m.media_url = get_str(j, "media_url", path, "");
  m.reactions = get_bool(j, "reactions", path);
  m.views = int32_t(get_int(j, "views", path, 0, 0, INT32_MAX));
  const json& ents = get_array(j, "entities", path);
  size_t len16 = utf16_length(m.text);
  for (size_t i = 0; i < ents.size(); ++i) {
    std::string p = at(path + ".entities", i);
    only_keys(ents[i], p, {"type", "offset", "length", "url"});
    FxEntity e;
    e.type = get_str(ents[i], "type", p, std::nullopt);
    static const std::set<std::string> kinds{"url", "text_url", "bold", "italic", "code", "mention", "hashtag", "email"};
    if (!kinds.count(e.type)) fail(p + ".type", "unknown entity type \"" + e.type + "\"");
    e.offset = int32_t(get_int(ents[i], "offset", p, std::nullopt, 0, INT32_MAX));
    e.length = int32_t(get_int(ents[i], "length", p, std::nullopt, 1, INT32_MAX));
    e.url = get_str(ents[i], "url", p, "");
    if (e.type == "text_url" && e.url.empty()) fail(p + ".url", "a text_url entity needs a url");
    // Telegram never sends such an entity, but a client that reads only the
    // text copes with it; a warning keeps hand-written fixtures usable.
    if (size_t(e.offset) + size_t(e.length) > len16)
      warnings.push_back(p + ": offset + length runs past the end of the text (" + std::to_string(len16) +
                         " UTF-16 units)");
    m.entities.push_back(std::move(e));
  }
  if ((m.service || m.empty) && (!m.text.empty() || !m.media.empty() || !m.entities.empty()))
    fail(path, "service and empty messages carry no text, media or entities");
  return m;
}

std::shared_ptr<Fixture> parse(const json& root) {
  const std::string top = "fixture";
  only_keys(root, top, {"dcs", "accounts", "users", "channels", "chats", "contacts", "faults"});
  auto fx = std::make_shared<Fixture>();

  if (const json* dcs = field(root, "dcs")) {
    if (!dcs->is_array() || dcs->empty()) fail("dcs", "must be a non-empty array of data centre ids");
    fx->dcs.clear();
    std::set<int32_t> seen;
    for (size_t i = 0; i < dcs->size(); ++i) {
      const json& d = (*dcs)[i];
      if (!d.is_number_integer() || d.get<int64_t>() < 1 || d.get<int64_t>() > 1000)
        fail(at("dcs", i), "must be an integer in [1, 1000]");
      if (!seen.insert(d.get<int32_t>()).second) fail(at("dcs", i), "duplicate data centre");
      fx->dcs.push_back(d.get<int32_t>());
    }
  }
  std::set<int32_t> dcset(fx->dcs.begin(), fx->dcs.end());

  std::map<std::string, std::string> usernames;  // lower-case name -> where it is used
  auto claim_username = [&](const std::string& name, const std::string& path) {
    if (name.empty()) return;
    if (!valid_username(name)) fail(path, "a username holds only letters, digits and '_'");
    auto [it, fresh] = usernames.emplace(lower(name), path);
    if (!fresh) fail(path, "username \"" + name + "\" is already used by " + it->second);
  };

  const json& users = get_array(root, "users", top);
  std::set<int64_t> user_ids;
  for (size_t i = 0; i < users.size(); ++i) {
    std::string p = at("users", i);
    only_keys(users[i], p, {"id", "access_hash", "first_name", "last_name", "username", "phone"});
    FxUser u;
    u.id = get_int(users[i], "id", p, std::nullopt, 1);
    u.access_hash = get_int(users[i], "access_hash", p, 0);
    u.first_name = get_str(users[i], "first_name", p, "");
    u.last_name = get_str(users[i], "last_name", p, "");
    u.username = get_str(users[i], "username", p, "");
    claim_username(u.username, p + ".username");
    std::string phone = get_str(users[i], "phone", p, "");
    u.phone = phone_digits(phone);
    if (!phone.empty() && u.phone.empty()) fail(p + ".phone", "not a phone number");
    if (!user_ids.insert(u.id).second) fail(p + ".id", "duplicate user id " + std::to_string(u.id));
    fx->users.push_back(std::move(u));
  }

  const json& accounts = get_array(root, "accounts", top);
  std::set<std::string> phones;
  for (size_t i = 0; i < accounts.size(); ++i) {
    std::string p = at("accounts", i);
    only_keys(accounts[i], p, {"phone", "code", "password", "user_id", "home_dc", "setup_email_required"});
    FxAccount a;
    a.phone = phone_digits(get_str(accounts[i], "phone", p, std::nullopt));
    if (a.phone.empty()) fail(p + ".phone", "not a phone number");
    if (!phones.insert(a.phone).second) fail(p + ".phone", "duplicate account phone");
    a.code = get_str(accounts[i], "code", p, std::nullopt);
    if (a.code.empty()) fail(p + ".code", "must not be empty");
    a.password = get_str(accounts[i], "password", p, "");
    a.user_id = get_int(accounts[i], "user_id", p, std::nullopt, 1);
    if (!user_ids.count(a.user_id)) fail(p + ".user_id", "no user with id " + std::to_string(a.user_id));
    a.home_dc = int32_t(get_int(accounts[i], "home_dc", p, 2, 1, 1000));
    if (!dcset.count(a.home_dc)) fail(p + ".home_dc", "data centre " + std::to_string(a.home_dc) + " is not served (see dcs)");
    a.setup_email_required = get_bool(accounts[i], "setup_email_required", p);
    fx->accounts.push_back(std::move(a));
  }

  const json& channels = get_array(root, "channels", top);
  std::set<int64_t> peer_ids;
  for (size_t i = 0; i < channels.size(); ++i) {
    std::string p = at("channels", i);
    only_keys(channels[i], p, {"id", "access_hash", "username", "title", "megagroup", "latency_ms", "messages"});
    FxChannel c;
    c.id = get_int(channels[i], "id", p, std::nullopt, 1);
    c.access_hash = get_int(channels[i], "access_hash", p, std::nullopt);
    c.username = get_str(channels[i], "username", p, "");
    claim_username(c.username, p + ".username");
    c.title = get_str(channels[i], "title", p, c.username.empty() ? "Channel " + std::to_string(c.id) : c.username);
    c.megagroup = get_bool(channels[i], "megagroup", p);
    c.latency_ms = int(get_int(channels[i], "latency_ms", p, 0, 0, 600000));
    if (!peer_ids.insert(c.id).second) fail(p + ".id", "duplicate channel or chat id " + std::to_string(c.id));
    const json& msgs = get_array(channels[i], "messages", p);
    std::set<int32_t> ids;
    for (size_t k = 0; k < msgs.size(); ++k) {
      std::string mp = at(p + ".messages", k);
      c.messages.push_back(parse_message(msgs[k], mp, fx->warnings));
      if (!ids.insert(c.messages.back().id).second) fail(mp + ".id", "duplicate message id in this channel");
    }
    fx->channels.push_back(std::move(c));
  }

  const json& chats = get_array(root, "chats", top);
  for (size_t i = 0; i < chats.size(); ++i) {
    std::string p = at("chats", i);
    only_keys(chats[i], p, {"id", "title", "username"});
    FxChat c;
    c.id = get_int(chats[i], "id", p, std::nullopt, 1);
    c.title = get_str(chats[i], "title", p, "Chat " + std::to_string(c.id));
    c.username = get_str(chats[i], "username", p, "");
    claim_username(c.username, p + ".username");
    if (!peer_ids.insert(c.id).second) fail(p + ".id", "duplicate channel or chat id " + std::to_string(c.id));
    fx->chats.push_back(std::move(c));
  }

  if (const json* contacts = field(root, "contacts")) {
    if (!contacts->is_object()) fail("contacts", "must be an object: account phone -> [user ids]");
    for (auto it = contacts->begin(); it != contacts->end(); ++it) {
      std::string p = "contacts[\"" + it.key() + "\"]";
      std::string phone = phone_digits(it.key());
      if (!phones.count(phone)) fail(p, "no account with this phone");
      if (!it->is_array()) fail(p, "must be an array of user ids");
      auto& list = fx->contacts[phone];
      for (size_t k = 0; k < it->size(); ++k) {
        const json& id = (*it)[k];
        if (!id.is_number_integer() || !user_ids.count(id.get<int64_t>())) fail(at(p, k), "not the id of a user of the fixture");
        list.push_back(id.get<int64_t>());
      }
    }
  }

  if (const json* faults = field(root, "faults")) {
    std::string p = "faults";
    only_keys(*faults, p, {"latency_ms", "fail", "drop_after", "bad_salt_first", "gzip_above", "rotate_salt_every_ms",
                           "updates_every_ms", "forget_sessions_every_ms"});
    if (const json* lat = field(*faults, "latency_ms")) {
      if (!lat->is_object()) fail(p + ".latency_ms", "must be an object: method -> milliseconds");
      for (auto it = lat->begin(); it != lat->end(); ++it) {
        if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 600000)
          fail(p + ".latency_ms." + it.key(), "must be an integer in [0, 600000]");
        fx->faults.latency_ms[it.key()] = it->get<int>();
      }
    }
    const json& fails = get_array(*faults, "fail", p);
    for (size_t i = 0; i < fails.size(); ++i) {
      std::string fp = at(p + ".fail", i);
      only_keys(fails[i], fp, {"method", "code", "message", "times"});
      FxFail f;
      f.method = get_str(fails[i], "method", fp, std::nullopt);
      f.code = int32_t(get_int(fails[i], "code", fp, std::nullopt, -1000, 1000));
      if (f.code == 0) fail(fp + ".code", "must not be 0");
      f.message = get_str(fails[i], "message", fp, std::nullopt);
      if (f.message.empty()) fail(fp + ".message", "must not be empty");
      f.times = int(get_int(fails[i], "times", fp, 1, 1, INT32_MAX));
      fx->faults.fail.push_back(std::move(f));
    }
    fx->faults.drop_after = int(get_int(*faults, "drop_after", p, 0, 0, INT32_MAX));
    fx->faults.bad_salt_first = get_bool(*faults, "bad_salt_first", p);
    fx->faults.gzip_above = size_t(get_int(*faults, "gzip_above", p, 0, 0, INT32_MAX));
    fx->faults.rotate_salt_every_ms = int(get_int(*faults, "rotate_salt_every_ms", p, 0, 0, INT32_MAX));
    fx->faults.updates_every_ms = int(get_int(*faults, "updates_every_ms", p, 0, 0, INT32_MAX));
    fx->faults.forget_sessions_every_ms = int(get_int(*faults, "forget_sessions_every_ms", p, 0, 0, INT32_MAX));
  }
  return fx;
}

}  // namespace

std::string phone_digits(std::string_view phone) {
  std::string d;
  for (char c : phone) {
    if (c >= '0' && c <= '9') d += c;
    else if (c == '+' || c == ' ' || c == '-' || c == '(' || c == ')') continue;
    else return {};
  }
  return d;
}

const FxAccount* Fixture::account_by_phone(std::string_view digits) const {
  for (auto& a : accounts)
    if (a.phone == digits) return &a;
  return nullptr;
}
const FxUser* Fixture::user(int64_t id) const {
  for (auto& u : users)
    if (u.id == id) return &u;
  return nullptr;
}
const FxChannel* Fixture::channel(int64_t id) const {
  for (auto& c : channels)
    if (c.id == id) return &c;
  return nullptr;
}

Result<std::shared_ptr<Fixture>> parse_fixture(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text.begin(), json_text.end(), nullptr, true, /*ignore_comments=*/true);
  } catch (const json::exception& e) {
    return Error::msg(std::string("fixture is not valid JSON: ") + e.what());
  }
  try {
    return parse(root);
  } catch (const Bad& b) {
    return Error::msg("fixture: " + b.text);
  } catch (const json::exception& e) {
    return Error::msg(std::string("fixture: ") + e.what());
  }
}

Result<std::shared_ptr<Fixture>> load_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::msg("open fixture " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = parse_fixture(ss.str());
  if (!r) return r.error().wrap(path);
  return r;
}

}  // namespace zof::fake
