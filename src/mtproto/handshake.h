// Creating an authorization key: MTProto's key exchange as a sans-IO state
// machine. start() gives the first message; each answer of the server goes to
// on_packet(), which gives the next message to send or the finished key.
// Messages here are whole unencrypted MTProto messages (auth_key_id 0,
// msg_id, length, body), ready for the transport.
// https://core.telegram.org/mtproto/auth_key
// https://core.telegram.org/mtproto/security_guidelines#diffie-hellman-key-exchange
// https://core.telegram.org/mtproto/description#unencrypted-message
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "mtproto/msgid.h"

namespace zof::mtproto {

struct NewAuthKey {
  crypto::AuthKey key{};
  int64_t salt = 0;
  int64_t time_offset_ns = 0;  // server time minus local time
};

class Handshake {
 public:
  struct Params {
    std::vector<crypto::RsaPublicKey> server_keys;
    int32_t dc = 2;
    Clock clock = system_clock_ns;
    // Source of random bytes (nonces, the DH secret, padding); tests fix it.
    std::function<void(std::span<uint8_t>)> random = [](std::span<uint8_t> out) { crypto::random_bytes(out); };
    int max_retries = 5;  // dh_gen_retry answers accepted
  };

  explicit Handshake(Params p);

  // req_pq_multi.
  std::vector<uint8_t> start();

  struct Step {
    std::vector<uint8_t> send;       // next message, empty when done
    std::optional<NewAuthKey> done;  // the new key
  };
  // Handles one packet from the server. An error ends the exchange; when
  // permanent() is true afterwards, retrying cannot help.
  Result<Step> on_packet(std::span<const uint8_t> packet);
  bool permanent() const { return permanent_; }

 private:
  enum class State { Init, WaitResPQ, WaitDH, WaitAnswer, Done, Failed };
  Result<Step> on_res_pq(std::span<const uint8_t> body);
  Result<Step> on_server_dh(std::span<const uint8_t> body);
  Result<Step> on_dh_answer(std::span<const uint8_t> body);
  Result<Step> client_dh_step();
  Result<std::vector<uint8_t>> client_dh_message();
  std::vector<uint8_t> plain_message(std::span<const uint8_t> body);
  Error fail(Error e, bool permanent = false);

  Params p_;
  State state_ = State::Init;
  bool permanent_ = false;
  uint64_t last_msg_id_ = 0;
  std::array<uint8_t, 16> nonce_{}, server_nonce_{};
  std::array<uint8_t, 32> new_nonce_{};
  crypto::AesKeyIv tmp_{};
  int32_t g_ = 0;
  std::vector<uint8_t> dh_prime_, g_a_;
  int64_t retry_id_ = 0;
  int retries_ = 0;
  int64_t time_offset_ns_ = 0;
  crypto::AuthKey auth_key_{};
};

}  // namespace zof::mtproto
