#include "mtproto/call_registry.h"

namespace zof::mtproto {

std::shared_ptr<CallRegistry::Call> CallRegistry::add(Session::Body body) {
  auto call = std::make_shared<Call>(next_id_++, std::move(body), ex_);
  calls_.emplace(call->id, call);
  return call;
}

std::optional<Session::RequestId> CallRegistry::remove(const Call& call, uint64_t gen) {
  calls_.erase(call.id);
  if (!call.rid || call.gen != gen || gen_ != gen) return std::nullopt;
  sent_.erase(call.rid);
  return call.rid;
}

void CallRegistry::send(Call& call, uint64_t gen, const Sender& send) {
  if (gen_ != gen) {
    sent_.clear();
    gen_ = gen;
  }
  call.rid = send(call.body);
  call.gen = gen;
  sent_[call.rid] = call.id;
}

void CallRegistry::send_unsent(uint64_t gen, const Sender& send) {
  for (auto& [id, call] : calls_) {
    if (call->gen != gen && !call->answer.ready()) this->send(*call, gen, send);
  }
}

bool CallRegistry::answer(uint64_t gen, Session::RequestId rid, Result<SharedBytes> result,
                          std::vector<Answered>* defer) {
  if (gen != gen_) return false;
  auto it = sent_.find(rid);
  if (it == sent_.end()) return false;
  uint64_t call_id = it->second;
  sent_.erase(it);
  auto ct = calls_.find(call_id);
  if (ct == calls_.end()) return false;
  ct->second->rid = 0;
  if (defer) {
    defer->emplace_back(ct->second, std::move(result));
  } else {
    ct->second->answer.set(std::move(result));
  }
  return true;
}

void CallRegistry::connection_lost(uint64_t gen) {
  if (gen == gen_) sent_.clear();
  for (auto& [id, call] : calls_) {
    if (call->gen == gen) {
      call->gen = 0;
      call->rid = 0;
    }
  }
}

void CallRegistry::fail_all(const Error& why) {
  for (auto& [id, call] : calls_) call->answer.set(why);
}

}  // namespace zof::mtproto
