// The server side of the key exchange as plain steps: each unencrypted
// message received gives the answer to send, or the reason to hang up, and
// the last one the new auth key. No sockets, no server state beyond one
// connection's exchange; whether a key id is taken is asked of the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tl/tl.h"

namespace zof::fake {

// An auth key made by a client, and the one server salt it may use.
struct KeyState {
  crypto::AuthKey key{};
  int64_t salt = 0;
};

// The TL body of an unencrypted message (auth_key_id 0, msg_id, length,
// body); nothing when the envelope is short or its length runs past the end.
std::optional<std::span<const uint8_t>> plain_body(std::span<const uint8_t> packet);
// An unencrypted message carrying `body`.
std::vector<uint8_t> plain_packet(int64_t msg_id, std::span<const uint8_t> body);

// What one step of the exchange gives.
struct HandshakeStep {
  std::vector<uint8_t> reply;    // the TL answer to send (empty: none)
  bool close = false;            // the connection ends (after `reply`, if any)
  std::string why;               // said on standard error when set
  std::optional<KeyState> made;  // the new key, when `reply` is dh_gen_ok
};

class ServerHandshake {
 public:
  // `key` is the server's RSA key and `fingerprint` its public key's;
  // `dc` the data centre this connection reached.
  ServerHandshake(const crypto::RsaPrivateKey& key, uint64_t fingerprint, int32_t dc)
      : key_(key), fingerprint_(fingerprint), dc_(dc) {}

  // Takes the body of one unencrypted message: req_pq_multi, req_DH_params
  // or set_client_DH_params, in that order. `now` (unix seconds) is the
  // server_time announced; `key_taken` says whether an auth_key_id is already
  // in use on this data centre (then the client is asked to retry).
  HandshakeStep on_message(std::span<const uint8_t> body, int64_t now,
                           const std::function<bool(uint64_t)>& key_taken);

  // The primes behind the pq of the last resPQ (0 before it).
  uint64_t p() const { return p_; }
  uint64_t q() const { return q_; }

 private:
  HandshakeStep req_pq(const tl::Object& o);
  HandshakeStep req_dh_params(const tl::Object& o, int64_t now);
  HandshakeStep set_client_dh_params(const tl::Object& o, const std::function<bool(uint64_t)>& key_taken);
  void reset();

  const crypto::RsaPrivateKey& key_;
  uint64_t fingerprint_;
  int32_t dc_;
  int state_ = 0;  // 0: nothing yet, 1: resPQ sent, 2: server_DH_params_ok sent
  tl::Int128 nonce_, server_nonce_;
  crypto::Bytes new_nonce_;
  uint64_t p_ = 0, q_ = 0;
  crypto::Bytes a_;
};

}  // namespace zof::fake
