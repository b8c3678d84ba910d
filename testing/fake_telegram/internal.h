// Internals of the fake Telegram server shared by its sources and its tests:
// the parsed fixture, the API state machine (accounts, logins, SRP, search)
// and small byte helpers. Nothing here touches a socket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/wire.h"
#include "crypto/crypto.h"
#include "tl/tl.h"

namespace zof::fake {

// ---- fixture ------------------------------------------------------------------

struct FxEntity {
  std::string type;  // url, text_url, bold, italic, code, mention, hashtag, email
  int32_t offset = 0;
  int32_t length = 0;
  std::string url;   // text_url only
};

struct FxMessage {
  int32_t id = 0;
  int32_t date = 0;
  std::string text;
  bool service = false;
  bool empty = false;
  std::string media;      // "" or "webpage"
  std::string media_url;  // the web page's URL; the first URL of the text when empty
  std::vector<FxEntity> entities;
  bool reactions = false;
  int32_t views = 0;
};

struct FxChannel {
  int64_t id = 0;
  int64_t access_hash = 0;
  std::string username;
  std::string title;
  bool megagroup = false;
  int latency_ms = 0;
  std::vector<FxMessage> messages;
};

struct FxUser {
  int64_t id = 0;
  int64_t access_hash = 0;
  std::string first_name, last_name, username, phone;
};

struct FxAccount {
  std::string phone;  // digits only
  std::string code;
  std::string password;  // empty: no two-step verification
  int64_t user_id = 0;
  int32_t home_dc = 2;
  // auth.sendCode answers auth.sentCodeTypeSetUpEmailRequired: no code is sent.
  bool setup_email_required = false;
};

struct FxChat {
  int64_t id = 0;
  std::string title;
  std::string username;
};

struct FxFail {
  std::string method;  // "*" for any
  int32_t code = 0;
  std::string message;
  int times = 1;
};

struct FxFaults {
  std::map<std::string, int> latency_ms;
  std::vector<FxFail> fail;
  int drop_after = 0;
  bool bad_salt_first = false;
  size_t gzip_above = 0;
  int rotate_salt_every_ms = 0;
  int updates_every_ms = 0;
  int forget_sessions_every_ms = 0;
};

struct Fixture {
  std::vector<int32_t> dcs{1, 2, 3, 4, 5};
  std::vector<FxAccount> accounts;
  std::vector<FxUser> users;
  std::vector<FxChannel> channels;
  std::vector<FxChat> chats;
  std::map<std::string, std::vector<int64_t>> contacts;  // account phone -> user ids
  FxFaults faults;
  std::vector<std::string> warnings;  // doubtful but usable values, with their place

  const FxAccount* account_by_phone(std::string_view digits) const;
  const FxUser* user(int64_t id) const;
  const FxChannel* channel(int64_t id) const;
};

// Keeps the digits of a phone number given as "+1 555-000 1111"; empty when
// anything else than digits, blanks, '+', '-', '(' and ')' appears.
std::string phone_digits(std::string_view phone);

// ---- API ----------------------------------------------------------------------

// The outcome of one API call: the serialized answer or an RPC error.
struct Answer {
  std::vector<uint8_t> result;
  int32_t error_code = 0;  // non-zero: rpc_error
  std::string error_message;

  static Answer error(int32_t code, std::string message) {
    Answer a;
    a.error_code = code;
    a.error_message = std::move(message);
    return a;
  }
  bool is_error() const { return error_code != 0; }
};

struct DcAddress {
  int32_t id = 0;
  std::string host;
  uint16_t port = 0;
  bool is_static = false, tcpo_only = false;
  bool extra = false;  // an option added for the test, listed before the DC's real one
  std::string host6;   // the DC's own IPv6 listener ("": none)
  uint16_t port6 = 0;
};

// Who is logged in with which key on which data centre, the codes sent and
// the SRP exchanges in progress; answers the API calls from the fixture.
// Thread-safe (one lock, never held across a wait).
class Api {
 public:
  explicit Api(std::shared_ptr<const Fixture> fx);

  void set_addresses(std::vector<DcAddress> addrs);

  // Handles one unwrapped API call made with `key_id` on data centre `dc`.
  Answer handle(int32_t dc, uint64_t key_id, const tl::Object& query);

  // The latency of messages.search on a fixture channel (0 for other calls).
  int channel_latency_ms(const tl::Object& query) const;

  // The user logged in with this key on this DC (0: none).
  int64_t authorized_user(int32_t dc, uint64_t key_id) const;

  // The completed logins, to be kept across a restart, and one put back.
  struct LoginEntry {
    int32_t dc = 0;
    uint64_t key_id = 0;
    int64_t user_id = 0;
  };
  std::vector<LoginEntry> logins() const;
  void restore_login(const LoginEntry& e);
  // The login of this key on this DC is gone (the session was ended).
  void revoke_login(int32_t dc, uint64_t key_id);

  const Fixture& fixture() const { return *fx_; }

 private:
  struct Login {
    int64_t user_id = 0;          // logged in
    int64_t password_user = 0;    // code accepted, password still needed
  };
  struct Srp {
    int64_t user_id = 0;
    crypto::Bytes b, B, v;
    int32_t dc = 0;
    uint64_t key_id = 0;
  };
  struct PasswordAlgo {
    crypto::Bytes salt1, salt2, v;
  };

  Answer get_config(int32_t dc);
  Answer get_users(int32_t dc, uint64_t key_id, const tl::Object& q);
  Answer send_code(int32_t dc, const tl::Object& q);
  Answer sign_in(int32_t dc, uint64_t key_id, const tl::Object& q);
  Answer get_password(int32_t dc, uint64_t key_id);
  Answer check_password(int32_t dc, uint64_t key_id, const tl::Object& q);
  Answer resolve_username(int32_t dc, uint64_t key_id, const tl::Object& q);
  Answer get_contacts(int32_t dc, uint64_t key_id);
  Answer search(int32_t dc, uint64_t key_id, const tl::Object& q);

  Answer logged_in(int32_t dc, uint64_t key_id, int64_t user_id);
  const FxAccount* account_of_user(int64_t user_id) const;
  const PasswordAlgo& password_algo(const FxAccount& acc);
  tl::ObjPtr user_object(const FxUser& u, int64_t self_id) const;

  std::shared_ptr<const Fixture> fx_;
  mutable std::mutex mu_;
  std::vector<DcAddress> addrs_;
  std::map<std::pair<int32_t, uint64_t>, Login> logins_;
  std::map<std::pair<int32_t, std::string>, std::string> code_hashes_;  // (dc, phone) -> hash
  std::map<int64_t, Srp> srp_;                                          // srp_id -> exchange
  std::map<std::string, PasswordAlgo> algos_;                          // phone -> salts + verifier
  // Encoded messages.search answers by channel and parameters.
  static constexpr size_t kSearchAnswersKept = 1024;
  std::unordered_map<std::string, std::vector<uint8_t>> search_answers_;
};

// Builds a message object of the API from a fixture message of a channel.
tl::ObjPtr message_object(const FxChannel& ch, const FxMessage& m);
tl::ObjPtr channel_object(const FxChannel& ch);

// Telegram's 2048-bit safe prime used for the key exchange and SRP.
const crypto::Bytes& dh_prime();
constexpr int32_t kDhG = 3;

// ---- bytes ----------------------------------------------------------------------

using wire::get_u32;
using wire::get_u64;
using wire::put_bytes;
using wire::put_u32;
using wire::put_u64;

// gzip (RFC 1952) of `data`, as gzip_packed carries it.
std::vector<uint8_t> gzip_bytes(std::span<const uint8_t> data);
// Inflates gzip or zlib data; an error for anything else or more than `limit` bytes.
Result<std::vector<uint8_t>> gunzip_bytes(std::span<const uint8_t> data, size_t limit = 64 << 20);

}  // namespace zof::fake
