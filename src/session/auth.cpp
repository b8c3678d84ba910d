#include "session/auth.h"

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "crypto/crypto.h"
#include "session/terminal.h"
#include "tl/requests.h"
#include "tl/views.h"

namespace zof::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSetUpEmailRequired = "auth.sentCodeTypeSetUpEmailRequired";

// Prompts and reads on a thread of its own; the coroutine waits for the
// answer without holding up the executor.
asio::awaitable<Result<std::string>> ask_on_terminal(std::string prompt, bool no_echo) {
  auto ex = co_await asio::this_coro::executor;
  Slot<Result<std::string>> answer(ex);
  // The thread is detached and may outlast this coroutine, so it captures its own copies and
  // refers to nothing in the frame. No context reaches it: a read in progress is not cut short
  // when the request's context ends.
  std::thread([answer, prompt = std::move(prompt), no_echo] {
    answer.set(prompt_and_read(prompt, no_echo));
  }).detach();
  co_return co_await answer.wait();
}

asio::awaitable<Result<tl::Value>> get_self_users(mtproto::Api& api, Context::Ptr ctx) {
  // Built outside the co_await: g++ 12 miscompiles a braced list there.
  tl::req::users_getUsers request;
  request.id.emplace_back();
  co_return co_await mtproto::invoke(api, ctx, request);
}

const tl::Object* object_of(const tl::Value& v) { return tl::as_obj(v); }

// False for errors that did not come from the server as an RPC error, which have no type to
// compare.
bool is_rpc(const Error& err, std::string_view type) {
  const RpcError* r = err.rpc();
  return r && r->type == type;
}

// Accepts the terms and asks for the names, which the terminal never gives.
asio::awaitable<Error> sign_up_branch(UserAuthenticator& auth, Context::Ptr ctx, tl::ObjPtr terms) {
  // Each path ends in an error, even if both steps succeed. With authHandler the terms pass and
  // SignUp fails, so the branch ends at the second return.
  if (Error err = co_await auth.AcceptTermsOfService(ctx, terms); err.is_error()) co_return err.wrap("confirm TOS");
  auto info = co_await auth.SignUp(ctx);
  if (!info) co_return info.error().wrap("sign up info not provided");
  // No registration is ever sent: a number without an account cannot be used.
  co_return Error::msg("not implemented").wrap("sign up info not provided");
}

// Null when the object has another constructor or the terms are missing; the caller hands that
// null on to AcceptTermsOfService.
tl::ObjPtr terms_of(const tl::Object& signup_required) {
  using SignUpRequired = tl::view::auth_authorizationSignUpRequired;
  if (!SignUpRequired::of(&signup_required)) return nullptr;
  const tl::Value* t = signup_required.at(SignUpRequired::f::terms_of_service);
  if (!t) return nullptr;
  auto p = std::get_if<tl::ObjPtr>(&t->v);
  return p ? *p : nullptr;
}

asio::awaitable<Error> sign_in_with_password(mtproto::Api& api, Context::Ptr ctx, const std::string& password) {
  auto pw = co_await mtproto::invoke(api, ctx, tl::req::account_getPassword{});
  if (!pw) co_return pw.error().wrap("get SRP parameters");
  const tl::Object* p = object_of(*pw);
  auto password_info = tl::view::account_password::of(p);
  const tl::Object* algo_obj = password_info ? password_info->current_algo() : nullptr;
  auto algo = tl::view::passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow::of(algo_obj);
  if (!algo) {
    std::string kind = "<nil>";
    if (algo_obj) kind = std::string(algo_obj->name());
    else if (!p) kind = kind_of(*pw);
    co_return Error::msg("unsupported algo: " + kind).wrap("compute password hash");
  }
  crypto::SrpParams params;
  auto bytes = [](const std::string& s) { return crypto::Bytes(s.begin(), s.end()); };
  params.salt1 = bytes(algo->salt1());
  params.salt2 = bytes(algo->salt2());
  params.g = algo->g();
  params.p = bytes(algo->p());
  params.srp_B = bytes(password_info->srp_B());
  params.srp_id = password_info->srp_id();
  auto srp = crypto::srp_client(password, params);
  if (!srp) co_return srp.error().wrap("compute password hash");

  auto res = co_await mtproto::invoke(
      api, ctx, tl::req::auth_checkPassword{.password = {.srp_id = params.srp_id, .A = srp->A, .M1 = srp->M1}});
  if (!res) {
    if (is_rpc(res.error(), "PASSWORD_HASH_INVALID")) co_return Error::msg("invalid password");
    co_return res.error().wrap("check password");
  }
  if (!tl::view::auth_authorization::of(*res))
    co_return Error::msg("got unexpected response " + kind_of(*res)).wrap("check");
  co_return Error{};
}

}  // namespace

std::string kind_of(const tl::Value& v) {
  if (const tl::Object* o = tl::as_obj(v)) return std::string(o->name());
  if (v.absent()) return "<nil>";
  return tl::kind_name(v);
}

// ---- the terminal authenticator -------------------------------------------------------

asio::awaitable<Result<std::string>> authHandler::Phone(Context::Ptr) {
  co_return co_await ask_on_terminal("输入手机号: ", false);
}

asio::awaitable<Result<std::string>> authHandler::Code(Context::Ptr, tl::ObjPtr) {
  co_return co_await ask_on_terminal("输入验证码: ", false);
}

asio::awaitable<Result<std::string>> authHandler::Password(Context::Ptr) {
  co_return co_await ask_on_terminal("输入密码: ", true);
}

// Agrees at once without showing the terms.
asio::awaitable<Error> authHandler::AcceptTermsOfService(Context::Ptr, tl::ObjPtr) { co_return Error{}; }

asio::awaitable<Result<SignUpInfo>> authHandler::SignUp(Context::Ptr) {
  co_return Result<SignUpInfo>(Error::msg("not implemented"));
}

// ---- the login flow ------------------------------------------------------------------

asio::awaitable<Error> auth_flow(mtproto::Api& api, Context::Ptr ctx, UserAuthenticator& auth,
                                const AppSettings& app) {
  auto phone = co_await auth.Phone(ctx);
  if (!phone) co_return phone.error().wrap("get phone");

  auto sent = co_await mtproto::invoke(
      api, ctx, tl::req::auth_sendCode{.phone_number = *phone, .api_id = app.api_id, .api_hash = app.api_hash});
  if (!sent) co_return sent.error().wrap("send code").wrap("send code");

  if (auto success = tl::view::auth_sentCodeSuccess::of(*sent)) {
    const tl::Value* authz = success->object().at(tl::view::auth_sentCodeSuccess::f::authorization);
    const tl::Object* a = authz ? tl::as_obj(*authz) : nullptr;
    if (tl::view::auth_authorization::of(a)) co_return Error{};
    if (tl::view::auth_authorizationSignUpRequired::of(a)) {
      if (Error err = co_await sign_up_branch(auth, ctx, terms_of(*a)); err.is_error())
        co_return err.wrap("sign up after auth sent code success");
      co_return Error{};
    }
    co_return Error::msg("unexpected authorization type: " + (authz ? kind_of(*authz) : std::string("<nil>")));
  }
  auto sc = tl::view::auth_sentCode::of(*sent);
  if (!sc) co_return Error::msg("unexpected sent code type: " + kind_of(*sent));
  // No code is sent to an account that must first set up a login e-mail:
  // asking for one would leave the operator waiting for nothing.
  if (const tl::Object* type = sc->type(); type && type->name() == kSetUpEmailRequired)
    co_return Error::msg("Telegram asks this account to set up a login e-mail first; do that in an official "
                         "Telegram app, then start zof again")
        .wrap("send code");
  tl::ObjPtr sent_code = std::get<tl::ObjPtr>(sent->v);
  std::string hash = sc->phone_code_hash();

  auto code = co_await auth.Code(ctx, sent_code);
  if (!code) co_return code.error().wrap("get code");

  auto res = co_await mtproto::invoke(
      api, ctx, tl::req::auth_signIn{.phone_number = *phone, .phone_code_hash = hash, .phone_code = *code});
  if (!res) {
    if (!is_rpc(res.error(), "SESSION_PASSWORD_NEEDED")) co_return res.error().wrap("sign in").wrap("sign in");
    auto password = co_await auth.Password(ctx);
    if (!password) co_return password.error().wrap("get password");
    if (Error err = co_await sign_in_with_password(api, ctx, *password); err.is_error()) co_return err.wrap("sign in with password");
    co_return Error{};
  }
  const tl::Object* a = object_of(*res);
  if (tl::view::auth_authorization::of(a)) co_return Error{};
  if (tl::view::auth_authorizationSignUpRequired::of(a)) co_return co_await sign_up_branch(auth, ctx, terms_of(*a));
  co_return Error::msg("got unexpected response " + kind_of(*res)).wrap("check").wrap("sign in");
}

asio::awaitable<Error> login_if_necessary(mtproto::Api& api, Context::Ptr ctx, UserAuthenticator& auth,
                                        const AppSettings& app) {
  auto status = co_await get_self_users(api, ctx);
  // A successful answer is enough to count as logged in; its contents are looked at only in
  // self().
  if (status) co_return Error{};
  const RpcError* r = status.error().rpc();
  // Only a 401 from the server means that a login is needed. Other failures, such as a lost
  // connection, are returned, so the user is not asked for a code because of them.
  if (!r || r->code != 401) co_return status.error().wrap("get auth status");
  if (Error err = co_await auth_flow(api, ctx, auth, app); err.is_error()) co_return err.wrap("auth flow");
  co_return Error{};
}

asio::awaitable<Result<tl::ObjPtr>> self(mtproto::Api& api, Context::Ptr ctx) {
  auto users = co_await get_self_users(api, ctx);
  if (!users) co_return users.error();
  // Collects the kinds of the elements passed over, for the error text: an empty answer gives [],
  // two userEmpty give [userEmpty userEmpty]. The first full user ends the search.
  std::string list = "[";
  if (auto vec = std::get_if<tl::Vector>(&users->v)) {
    for (const auto& u : *vec) {
      if (tl::view::user::of(u)) co_return std::get<tl::ObjPtr>(u.v);
      // A length of 1 is the bracket alone, so the first entry gets no space before it.
      if (list.size() > 1) list += " ";
      list += kind_of(u);
    }
  } else {
    list += kind_of(*users);
  }
  list += "]";
  co_return Result<tl::ObjPtr>(Error::msg("users response count: " + list));
}

}  // namespace zof::session
