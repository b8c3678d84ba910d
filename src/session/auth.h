// The login: the authenticator's five callbacks, the terminal authenticator
// `authHandler`, the login flow and the queries of the ready callback.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mtproto/api.h"
#include "session/app_settings.h"
#include "tl/tl.h"

namespace zof::session {

struct SignUpInfo {
  std::string first_name;
  std::string last_name;
};

// What the login flow asks of the operator.
class UserAuthenticator {
 public:
  virtual ~UserAuthenticator() = default;
  virtual boost::asio::awaitable<Result<std::string>> Phone(Context::Ptr ctx) = 0;
  // `sent_code` is the auth.sentCode answer.
  virtual boost::asio::awaitable<Result<std::string>> Code(Context::Ptr ctx, tl::ObjPtr sent_code) = 0;
  virtual boost::asio::awaitable<Result<std::string>> Password(Context::Ptr ctx) = 0;
  // `terms` is the help.termsOfService Telegram sent, or null.
  virtual boost::asio::awaitable<Error> AcceptTermsOfService(Context::Ptr ctx, tl::ObjPtr terms) = 0;
  virtual boost::asio::awaitable<Result<SignUpInfo>> SignUp(Context::Ptr ctx) = 0;
};

// The terminal authenticator: prompts on standard output, answers read from
// standard input on a thread of their own (the connection keeps running
// meanwhile), never registers a new account.
class authHandler : public UserAuthenticator {
 public:
  boost::asio::awaitable<Result<std::string>> Phone(Context::Ptr ctx) override;
  boost::asio::awaitable<Result<std::string>> Code(Context::Ptr ctx, tl::ObjPtr sent_code) override;
  boost::asio::awaitable<Result<std::string>> Password(Context::Ptr ctx) override;
  boost::asio::awaitable<Error> AcceptTermsOfService(Context::Ptr ctx, tl::ObjPtr terms) override;
  boost::asio::awaitable<Result<SignUpInfo>> SignUp(Context::Ptr ctx) override;
};

// The login flow: phone, auth.sendCode, code, auth.signIn and, for accounts
// with two-step verification, the password checked by SRP. Errors carry the
// phrases of the step that failed ("get phone: EOF", "send code: send code: ...").
boost::asio::awaitable<Error> auth_flow(mtproto::Api& api, Context::Ptr ctx, UserAuthenticator& auth,
                                       const AppSettings& app);

// Asks for the account's own user; an error with code 401 runs the login
// flow (its error wrapped "auth flow"), any other is wrapped "get auth status".
boost::asio::awaitable<Error> login_if_necessary(mtproto::Api& api, Context::Ptr ctx, UserAuthenticator& auth,
                                               const AppSettings& app);

// The account's own user: the first full `user` of users.getUsers(inputUserSelf).
boost::asio::awaitable<Result<tl::ObjPtr>> self(mtproto::Api& api, Context::Ptr ctx);

// "%T" of a TL answer: the kind of value it is.
std::string kind_of(const tl::Value& v);

}  // namespace zof::session
