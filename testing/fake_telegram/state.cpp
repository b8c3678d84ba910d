// Reading and writing the state file (JSON).
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "record.h"

namespace zof::fake {

void save_state(const std::string& path, const KeysByDc& keys, const Api& api) {
  nlohmann::json j{{"keys", nlohmann::json::array()}, {"logins", nlohmann::json::array()}};
  for (auto& [dc, dckeys] : keys)
    for (auto& [id, ks] : dckeys)
      j["keys"].push_back({{"dc", dc},
                           {"key", hex_of(std::string_view(reinterpret_cast<const char*>(ks.key.data()), ks.key.size()))},
                           {"salt", ks.salt}});
  for (auto& l : api.logins())
    j["logins"].push_back({{"dc", l.dc}, {"key_id", std::to_string(l.key_id)}, {"user_id", l.user_id}});
  std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "fake_telegram: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return;
  }
  std::string text = j.dump(1) + "\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0)
    std::fprintf(stderr, "fake_telegram: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

Error load_state(const std::string& path, KeysByDc& keys, Api& api) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return errno == ENOENT ? Error{} : Error::msg("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  try {
    auto j = nlohmann::json::parse(text);
    for (auto& k : j.at("keys")) {
      std::string hex = k.at("key").get<std::string>();
      KeyState ks;
      if (hex.size() != ks.key.size() * 2) return Error::msg(path + ": a key is not 256 bytes");
      for (size_t i = 0; i < ks.key.size(); ++i) ks.key[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      ks.salt = k.at("salt").get<int64_t>();
      keys[k.at("dc").get<int32_t>()][crypto::auth_key_id(ks.key)] = ks;
    }
    for (auto& l : j.at("logins"))
      api.restore_login(Api::LoginEntry{l.at("dc").get<int32_t>(), std::stoull(l.at("key_id").get<std::string>()),
                                        l.at("user_id").get<int64_t>()});
  } catch (const std::exception& e) {
    return Error::msg(path + ": " + e.what());
  }
  return {};
}

}  // namespace zof::fake
