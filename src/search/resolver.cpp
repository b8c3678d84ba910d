// ChannelResolver: channel references to Telegram input peers, with a small
// per-request cache and one shared Telegram lookup per name at a time.
//
// Shared lookups and contexts: the first resolution of a name that misses the
// cache starts the lookup as a coroutine of its own, bound to a context of
// its own (a child of the background context, not of any request context).
// Every resolution of the name waits for it as a "waiter", each watching its
// own request context. A waiter whose context ends leaves at once with its
// context's error; when the last waiter has left, the lookup is abandoned:
// its context is cancelled (so its Telegram call ends), it leaves the
// in-flight table (so a later resolution starts afresh) and its outcome is
// stored nowhere. So one waiter's deadline never fails the others, and no
// lookup outlives everyone who asked for it.
//
// Threads: a resolver belongs to one request, and its resolutions and lookups
// run on the request's strand (a lookup is spawned on the executor of the
// resolution that started it), which owns the cache and the in-flight table.
// Only the wakeups cross over: a context's end, from any thread, sets a
// waiter's Slot. The process-wide peer cache is shared between requests and
// has its own lock.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "search/answer.h"
#include "search/cache.h"
#include "search/peer_cache.h"
#include "search/reference.h"
#include "search/search.h"
#include "search/text.h"
#include "tl/requests.h"
#include "tl/tl.h"
#include "tl/views.h"

namespace zof::search {

namespace asio = boost::asio;

namespace {

constexpr size_t kCacheEntries = 10;
constexpr auto kCacheTtl = std::chrono::seconds(60);

// Parts of the answers that the resolver never reads.
const tl::DecodeOptions& resolve_decode_options() {
  static const tl::DecodeOptions opts{
      .skip_types = {"ChatPhoto", "UserProfilePhoto", "UserStatus", "Vector<RestrictionReason>",
                     "ChatAdminRights", "ChatBannedRights", "Vector<Username>", "PeerColor",
                     "EmojiStatus", "InputChannel", "Vector<Contact>"},
  };
  return opts;
}

// The peer of a contacts.resolvedPeer answer, once its own chats or users
// have listed it.
Result<Peer> peer_of_resolved(const ResolvedPeer& answer) {
  if (answer.listed) return answer.peer;
  const char* kind = answer.peer.kind == Peer::Kind::Channel ? "channel "
                     : answer.peer.kind == Peer::Kind::Chat  ? "chat "
                                                             : "user ";
  return Error::msg(kind + std::to_string(answer.peer.id) + " not found");
}

// The contact whose phone is exactly `digits`.
Result<Peer> peer_of_contacts(const tl::Value& answer, const std::string& digits) {
  auto ans = tl::view::contacts_contacts::of(answer);
  if (!ans) return Error::msg("unexpected type " + tl::kind_name(answer));
  for (const auto& v : ans->users()) {
    auto u = tl::view::user::of(v);
    if (u && u->has_phone() && u->phone() == digits) return Peer{Peer::Kind::User, u->id(), u->access_hash()};
  }
  return Error::msg("can't resolve phone " + quote(digits));
}

}  // namespace

struct ChannelResolver::Impl : std::enable_shared_from_this<Impl> {
  Impl(mtproto::Api& a, PeerCache* s) : api(&a), shared(s) {}

  // What a waiter is woken with: the lookup's outcome, or its own context's end.
  struct Wake {
    Result<Peer> result;
    bool from_lookup;
  };

  struct Lookup {
    // A root context of its own (no parent): it ends only when the last
    // waiter leaves, and registers nothing on the process-wide background.
    Context::Ptr ctx = Context::with_cancel(nullptr);
    std::vector<std::shared_ptr<Slot<Wake>>> waiters;
    bool finished = false;
    bool abandoned = false;
  };

  mtproto::Api* api;
  PeerCache* shared;  // the process-wide cache, or null when it is off
  // Owned by the request's strand.
  LruCache<Peer> cache{kCacheEntries, kCacheTtl};
  std::unordered_map<std::string, std::shared_ptr<Lookup>> inflight;

  asio::awaitable<Result<Peer>> call_telegram(Context::Ptr lctx, ParsedReference ref) {
    if (ref.kind == ParsedReference::Kind::Phone) {
      auto r = co_await mtproto::invoke(*api, lctx, tl::req::contacts_getContacts{.hash = 0}, &resolve_decode_options());
      if (!r) co_return r.error().wrap("get contacts");
      co_return peer_of_contacts(*r, ref.name);
    }
    auto req = resolve_username_call(ref.name);
    if (!req) co_return req.error().wrap("resolve");
    auto r = co_await api->call(lctx, std::move(*req));
    if (!r) co_return r.error().wrap("resolve");
    auto answer = decode_resolved_peer(*r);
    if (!answer) co_return answer.error().wrap("resolve");
    co_return peer_of_resolved(*answer);
  }

  asio::awaitable<void> run_lookup(ParsedReference ref, std::shared_ptr<Lookup> lk) {
    auto self = shared_from_this();
    // The waiters own the lookup's outcome: an exception is their error.
    std::optional<Result<Peer>> r;
    try {
      r.emplace(co_await call_telegram(lk->ctx, ref));
    } catch (...) {
      r.emplace(escaped_error("channel lookup", std::current_exception()));
    }
    finish_lookup(ref.name, lk, std::move(*r));
  }

  // The lookup's end, with its answer or its error.
  void finish_lookup(const std::string& name, const std::shared_ptr<Lookup>& lk, Result<Peer> r) {
    lk->finished = true;
    if (!lk->abandoned) {
      auto it = inflight.find(name);
      if (it != inflight.end() && it->second == lk) inflight.erase(it);
      if (r.ok()) {
        cache.put(name, r.value());
        if (shared) shared->put(name, r.value());
      }
    }
    // The lookup's last step: its waiters may run on at once, here.
    std::vector<std::shared_ptr<Slot<Wake>>> wake;
    wake.swap(lk->waiters);
    for (auto& w : wake) w->set(Wake{r, true}, SlotResume::Here);
  }

  asio::awaitable<Result<Peer>> resolve_name(Context::Ptr ctx, ParsedReference ref) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    if (auto hit = cache.get(ref.name)) co_return *hit;
    if (shared) {
      if (auto hit = shared->get(ref.name)) co_return *hit;
    }
    if (ctx->done()) co_return ctx->err();
    // Only a name that is not kept waits, and needs a slot to be woken in.
    auto me = std::make_shared<Slot<Wake>>(ex);
    std::shared_ptr<Lookup> lk;
    bool start = false;
    auto it = inflight.find(ref.name);
    if (it != inflight.end()) {
      lk = it->second;
    } else {
      lk = std::make_shared<Lookup>();
      inflight.emplace(ref.name, lk);
      start = true;
    }
    lk->waiters.push_back(me);
    if (start)
      asio::co_spawn(ex, run_lookup(ref, lk), log_escape("channel lookup"));

    auto reg = ctx->on_done([me, c = ctx.get()] { me->set(Wake{c->err(), false}); });
    Wake w = co_await me->wait();
    reg.reset();
    if (w.from_lookup) co_return std::move(w.result);

    // Our context ended first: leave the lookup, abandoning it if we were the
    // last one waiting for it.
    if (!lk->finished) {
      std::erase(lk->waiters, me);
      if (lk->waiters.empty()) {
        lk->abandoned = true;
        auto at = inflight.find(ref.name);
        if (at != inflight.end() && at->second == lk) inflight.erase(at);
        lk->ctx->cancel();
      }
    }
    co_return std::move(w.result);
  }
};

ChannelResolver::ChannelResolver(mtproto::Api& api) : impl_(std::make_shared<Impl>(api, peer_cache())) {}

ChannelResolver::ChannelResolver(mtproto::Api& api, PeerCache* shared)
    : impl_(std::make_shared<Impl>(api, shared)) {}

ChannelResolver::~ChannelResolver() = default;

mtproto::Api& ChannelResolver::api() const { return *impl_->api; }

asio::awaitable<Result<Peer>> ChannelResolver::resolvePeer(Context::Ptr ctx, std::string reference) {
  auto impl = impl_;  // the resolver object may go before this call ends
  auto parsed = parse_reference(reference);
  if (!parsed) co_return parsed.error();
  co_return co_await impl->resolve_name(std::move(ctx), std::move(parsed.value()));
}

}  // namespace zof::search
