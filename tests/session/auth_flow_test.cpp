// The login flow against a scripted Telegram: the calls it makes, in order,
// what they carry, and the exact error text of each way it can fail.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "session/auth.h"
#include "support/hex.h"
#include "support/run_coroutine.h"
#include "support/scripted_api.h"

namespace zof::session {
namespace {

namespace asio = boost::asio;

using testsupport::run_coroutine;
using testsupport::ScriptedApi;
using Handler = ScriptedApi::Answer;

// Every call of each method is answered by its handler.
void script(ScriptedApi& api, const std::map<std::string, Handler>& handlers) {
  // Scripting a method again on the same api puts the new handler in force, which the Self test
  // relies on to change the answer between calls.
  for (const auto& [method, h] : handlers) api.always(method, h);
}

// Gives fixed answers (or "EOF" when none is left) and records the order.
class ScriptedAuth : public UserAuthenticator {
 public:
  // Taken from the front one by one, whichever question is asked, so a case must list them in the
  // order in which the flow asks.
  std::vector<std::string> answers;  // phone, code, password in the order asked
  std::vector<std::string> asked;

  // Records the question before looking for an answer, so a question that ends in EOF still shows
  // in the list. With no answers at all, asking for the phone leaves {"phone"} and returns EOF.
  Result<std::string> next(const char* what) {
    asked.emplace_back(what);
    if (answers.empty()) return Error::eof();
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  asio::awaitable<Result<std::string>> Phone(Context::Ptr) override { co_return next("phone"); }
  asio::awaitable<Result<std::string>> Code(Context::Ptr, tl::ObjPtr sent) override {
    // The flow must hand over the object that auth.sendCode returned, since an authenticator may
    // need it to tell the user where the code went.
    EXPECT_TRUE(sent && sent->name() == "auth.sentCode");
    co_return next("code");
  }
  asio::awaitable<Result<std::string>> Password(Context::Ptr) override { co_return next("password"); }
  asio::awaitable<Error> AcceptTermsOfService(Context::Ptr, tl::ObjPtr) override {
    asked.emplace_back("terms");
    // An empty Error means that the terms are accepted, so the flow goes on to ask for the sign up
    // details.
    co_return Error{};
  }
  asio::awaitable<Result<SignUpInfo>> SignUp(Context::Ptr) override {
    asked.emplace_back("signup");
    // Sign up stops here on purpose: its text ends up at the tail of the flow's error, which shows
    // how far the flow came without scripting a further call.
    co_return Result<SignUpInfo>(Error::msg("not implemented"));
  }
};

// Makes an object with no fields set, enough where only the constructor name matters.
tl::Value obj(std::string_view name) { return tl::Value(tl::ObjPtr(tl::Object::make(name))); }

tl::ObjPtr sms_code_type() {
  auto type = tl::Object::make("auth.sentCodeTypeSms");
  type->set("length", int32_t{5});
  return type;
}

tl::Value sentCode(tl::ObjPtr type = sms_code_type()) {
  auto sc = tl::Object::make("auth.sentCode");
  sc->set("type", tl::ObjPtr(type));
  sc->set("phone_code_hash", std::string("hash-1"));
  return tl::Value(tl::ObjPtr(sc));
}

tl::Value user_100() {
  auto user = tl::Object::make("user");
  user->set("id", int64_t{100});
  return tl::Value(tl::ObjPtr(user));
}

tl::Value authorization() {
  auto a = tl::Object::make("auth.authorization");
  a->set("user", user_100());
  return tl::Value(tl::ObjPtr(a));
}

tl::Value user_empty() {
  auto u = tl::Object::make("userEmpty");
  u->set("id", int64_t{2});
  return tl::Value(tl::ObjPtr(u));
}

tl::Value sign_up_required() { return obj("auth.authorizationSignUpRequired"); }

// Wraps an outcome that arrives in reply to auth.sendCode itself, with no code to ask for. The
// argument may be a finished authorization or a demand to sign up, and the two lead to different
// ends.
tl::Value sentCodeSuccess(tl::Value authz) {
  auto s = tl::Object::make("auth.sentCodeSuccess");
  s->set("authorization", std::move(authz));
  return tl::Value(tl::ObjPtr(s));
}

Handler answer(tl::Value v) {
  // The value is captured by copy, so the handler stays usable after the temporary it was made
  // from is gone and can answer repeated calls.
  return [v](const tl::Object&) { return Result<tl::Value>(v); };
}
Handler rpc_error(int32_t code, std::string msg) {
  // The error is built anew on each call from the copied code and message. A number at the end of
  // the message is shown apart in the text: FLOOD_WAIT_31 comes out as "FLOOD_WAIT (31)".
  return [=](const tl::Object&) { return Result<tl::Value>(Error::rpc(code, msg)); };
}

// Telegram's 2048-bit safe prime with g = 3, as its servers use for SRP.
const crypto::Bytes& srp_prime() { return testsupport::telegram_dh_prime(); }

// A server side of two-step verification for the password `password`.
struct SrpServer {
  // The salts and the server's secret are random for each instance. The object sent to the client
  // and the check of its proof must therefore come from the same SrpServer, or even the right
  // password fails.
  crypto::Bytes salt1 = crypto::random_bytes(40), salt2 = crypto::random_bytes(16);
  crypto::Bytes b = crypto::random_bytes(256);
  crypto::Bytes v, B;
  int32_t g = 3;
  explicit SrpServer(const std::string& password) {
    // The verifier has to exist before the public value B, which is computed from it. The password
    // itself is not kept, as on a real SRP server.
    v = crypto::srp_verifier(crypto::srp_password_hash(password, salt1, salt2), g, srp_prime());
    B = crypto::srp_server_B(v, b, g, srp_prime());
  }
  tl::Value password_object() const {
    auto algo = tl::Object::make("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow");
    // TL byte fields are held as std::string, so the raw bytes are copied by range; zero bytes
    // inside them survive.
    algo->set("salt1", std::string(salt1.begin(), salt1.end()));
    algo->set("salt2", std::string(salt2.begin(), salt2.end()));
    algo->set("g", g);
    algo->set("p", std::string(srp_prime().begin(), srp_prime().end()));
    auto pw = tl::Object::make("account.password");
    pw->set("has_password", true);
    pw->set("current_algo", tl::ObjPtr(algo));
    pw->set("srp_B", std::string(B.begin(), B.end()));
    // An arbitrary id that the client must repeat in its proof; checker() refuses any other.
    pw->set("srp_id", int64_t{777});
    // These describe how a new password would be set. The login flow does not need them, but the
    // schema has them as fields that are not optional.
    pw->set("new_algo", obj("passwordKdfAlgoUnknown"));
    pw->set("new_secure_algo", obj("securePasswordKdfAlgoUnknown"));
    pw->set("secure_random", std::string(8, 'r'));
    return tl::Value(tl::ObjPtr(pw));
  }
  Handler checker() const {
    // Captures the server by pointer, so the SrpServer must outlive the handler. The tests declare
    // it ahead of the cases and the api for this reason.
    return [this](const tl::Object& req) -> Result<tl::Value> {
      const tl::Object* in = req.obj("password");
      // The shape and the id are checked before the proof, so a malformed request gives
      // SRP_ID_INVALID and not a wrong password, which the flow reports differently.
      if (!in || in->name() != "inputCheckPasswordSRP" || in->i64("srp_id") != 777)
        return Error::rpc(400, "SRP_ID_INVALID");
      auto bytes = [](const std::string& s) { return crypto::Bytes(s.begin(), s.end()); };
      // Recomputes the proof from the server's own values. A client that hashed "wrong" instead of
      // "secret" sends an M1 that does not match, and the flow turns the resulting
      // PASSWORD_HASH_INVALID into "invalid password".
      if (!crypto::srp_server_check(v, b, B, g, srp_prime(), salt1, salt2, bytes(in->str("A")),
                                    bytes(in->str("M1"))))
        return Error::rpc(400, "PASSWORD_HASH_INVALID");
      return authorization();
    };
  }
};

const AppSettings kApp{4242, "0123456789abcdef0123456789abcdef"};

struct FlowCase {
  std::string name;
  std::vector<std::string> answers;
  // Holds only the methods that the case expects to be called.
  std::map<std::string, Handler> handlers;
  std::string error;                 // empty: the flow succeeds
  std::vector<std::string> asked;    // the authenticator's callbacks, in order
  std::vector<std::string> methods;  // the Telegram calls, in order
};

// Builds a new api and authenticator for each case, so no recorded call or unused answer carries
// over. The three comparisons together fix the outcome, the questions asked and the calls made, so
// a flow that fails with the right text after one call too many is still caught.
void run_flow_case(const FlowCase& c) {
  ScriptedApi api;
  script(api, c.handlers);
  ScriptedAuth auth;
  auth.answers = c.answers;
  Error err = run_coroutine(auth_flow(api, Context::background(), auth, kApp));
  EXPECT_EQ(err.text(), c.error);
  EXPECT_EQ(auth.asked, c.asked);
  EXPECT_EQ(api.methods(), c.methods);
}

TEST(AuthFlow, FailuresAndOutcomes) {
  SrpServer srv("secret");
  std::vector<FlowCase> cases = {
      {"NoTwoStep", {"15550001111", "22222"},
       {{"auth.sendCode", answer(sentCode())}, {"auth.signIn", answer(authorization())}},
       "", {"phone", "code"}, {"auth.sendCode", "auth.signIn"}},
      {"PhoneEOF", {}, {}, "get phone: EOF", {"phone"}, {}},
      {"NumberRejected", {"1"}, {{"auth.sendCode", rpc_error(400, "PHONE_NUMBER_INVALID")}},
       "send code: send code: rpc error code 400: PHONE_NUMBER_INVALID", {"phone"}, {"auth.sendCode"}},
      {"CodeEOF", {"15550001111"}, {{"auth.sendCode", answer(sentCode())}}, "get code: EOF",
       {"phone", "code"}, {"auth.sendCode"}},
      {"WrongCode", {"15550001111", "1"},
       {{"auth.sendCode", answer(sentCode())}, {"auth.signIn", rpc_error(400, "PHONE_CODE_INVALID")}},
       "sign in: sign in: rpc error code 400: PHONE_CODE_INVALID", {"phone", "code"},
       {"auth.sendCode", "auth.signIn"}},
      {"FloodWaitKeepsItsNumber", {"15550001111", "1"},
       {{"auth.sendCode", answer(sentCode())}, {"auth.signIn", rpc_error(420, "FLOOD_WAIT_31")}},
       "sign in: sign in: rpc error code 420: FLOOD_WAIT (31)", {"phone", "code"},
       {"auth.sendCode", "auth.signIn"}},
      {"SignInOddAnswer", {"15550001111", "1"},
       {{"auth.sendCode", answer(sentCode())}, {"auth.signIn", answer(obj("boolTrue"))}},
       // The answer's decoder refuses an object of another type.
       "sign in: sign in: decode auth.Authorization: constructor boolTrue (type Bool) where auth.Authorization "
       "was expected at offset 0",
       {"phone", "code"},
       {"auth.sendCode", "auth.signIn"}},
      {"PasswordEOF", {"15550001111", "22222"},
       {{"auth.sendCode", answer(sentCode())}, {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")}},
       "get password: EOF", {"phone", "code", "password"}, {"auth.sendCode", "auth.signIn"}},
      {"TwoStep", {"15550001111", "22222", "secret"},
       {{"auth.sendCode", answer(sentCode())},
        {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
        {"account.getPassword", answer(srv.password_object())},
        {"auth.checkPassword", srv.checker()}},
       "", {"phone", "code", "password"},
       {"auth.sendCode", "auth.signIn", "account.getPassword", "auth.checkPassword"}},
      {"WrongPassword", {"15550001111", "22222", "wrong"},
       {{"auth.sendCode", answer(sentCode())},
        {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
        {"account.getPassword", answer(srv.password_object())},
        {"auth.checkPassword", srv.checker()}},
       "sign in with password: invalid password", {"phone", "code", "password"},
       {"auth.sendCode", "auth.signIn", "account.getPassword", "auth.checkPassword"}},
      {"GetPasswordFails", {"15550001111", "22222", "secret"},
       {{"auth.sendCode", answer(sentCode())},
        {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
        {"account.getPassword", rpc_error(500, "INTERNAL")}},
       "sign in with password: get SRP parameters: rpc error code 500: INTERNAL",
       {"phone", "code", "password"}, {"auth.sendCode", "auth.signIn", "account.getPassword"}},
      {"CheckPasswordFails", {"15550001111", "22222", "secret"},
       {{"auth.sendCode", answer(sentCode())},
        {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
        {"account.getPassword", answer(srv.password_object())},
        {"auth.checkPassword", rpc_error(400, "SRP_ID_INVALID")}},
       "sign in with password: check password: rpc error code 400: SRP_ID_INVALID",
       {"phone", "code", "password"},
       {"auth.sendCode", "auth.signIn", "account.getPassword", "auth.checkPassword"}},
      {"CheckPasswordOddAnswer", {"15550001111", "22222", "secret"},
       {{"auth.sendCode", answer(sentCode())},
        {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
        {"account.getPassword", answer(srv.password_object())},
        {"auth.checkPassword", answer(sign_up_required())}},
       "sign in with password: check: got unexpected response auth.authorizationSignUpRequired",
       {"phone", "code", "password"},
       {"auth.sendCode", "auth.signIn", "account.getPassword", "auth.checkPassword"}},
      {"NoAccount", {"15559999999", "22222"},
       {{"auth.sendCode", answer(sentCode())}, {"auth.signIn", answer(sign_up_required())}},
       "sign up info not provided: not implemented", {"phone", "code", "terms", "signup"},
       {"auth.sendCode", "auth.signIn"}},
      {"SentCodeSuccess", {"15550001111"},
       {{"auth.sendCode", answer(sentCodeSuccess(authorization()))}}, "", {"phone"}, {"auth.sendCode"}},
      {"SentCodeSuccessSignUp", {"15550001111"},
       {{"auth.sendCode", answer(sentCodeSuccess(sign_up_required()))}},
       "sign up after auth sent code success: sign up info not provided: not implemented",
       {"phone", "terms", "signup"}, {"auth.sendCode"}},
      {"SetUpEmailRequired", {"15550001111", "22222"},
       {{"auth.sendCode", answer(sentCode(tl::Object::make("auth.sentCodeTypeSetUpEmailRequired")))}},
       "send code: Telegram asks this account to set up a login e-mail first; do that in an official Telegram "
       "app, then start zof again",
       {"phone"}, {"auth.sendCode"}},
      {"EmailCodeIsAskedFor", {"15550001111", "22222"},
       {{"auth.sendCode", answer(sentCode([] {
           auto t = tl::Object::make("auth.sentCodeTypeEmailCode");
           t->set("email_pattern", std::string("a***@example.com"));
           t->set("length", int32_t{6});
           return t;
         }()))},
        {"auth.signIn", answer(authorization())}},
       "", {"phone", "code"}, {"auth.sendCode", "auth.signIn"}},
      {"SentCodePaymentRequired", {"15550001111"},
       {{"auth.sendCode", answer([] {
           auto o = tl::Object::make("auth.sentCodePaymentRequired");
           o->set("store_product", std::string("p"));
           o->set("phone_code_hash", std::string("h"));
           return tl::Value(tl::ObjPtr(o));
         }())}},
       "unexpected sent code type: auth.sentCodePaymentRequired", {"phone"}, {"auth.sendCode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_flow_case(c);
  }
}

TEST(AuthFlow, UnsupportedPasswordAlgorithm) {
  auto pw = tl::Object::make("account.password");
  pw->set("has_password", true);
  pw->set("current_algo", obj("passwordKdfAlgoUnknown"));
  pw->set("new_algo", obj("passwordKdfAlgoUnknown"));
  pw->set("new_secure_algo", obj("securePasswordKdfAlgoUnknown"));
  pw->set("secure_random", std::string());
  // An algorithm comes with its SRP parameters, as on the wire.
  pw->set("srp_B", std::string(256, '\x01'));
  pw->set("srp_id", int64_t{1});
  run_flow_case({"Unknown", {"15550001111", "22222", "secret"},
               {{"auth.sendCode", answer(sentCode())},
                {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
                {"account.getPassword", answer(tl::Value(tl::ObjPtr(pw)))}},
               "sign in with password: compute password hash: unsupported algo: passwordKdfAlgoUnknown",
               {"phone", "code", "password"},
               {"auth.sendCode", "auth.signIn", "account.getPassword"}});
}

TEST(AuthFlow, RequestsCarryTheAnswersAndSettings) {
  // The letters outside ASCII show that the password is hashed as its UTF-8 bytes: the server side
  // hashes the same literal, and its check passes only if both sides used the same bytes.
  SrpServer srv("pässwörd");
  ScriptedApi api;
  script(api, {{"auth.sendCode", answer(sentCode())},
               {"auth.signIn", rpc_error(401, "SESSION_PASSWORD_NEEDED")},
               {"account.getPassword", answer(srv.password_object())},
               {"auth.checkPassword", srv.checker()}});
  ScriptedAuth auth;
  auth.answers = {"+15550001111", "22222", "pässwörd"};
  Error err = run_coroutine(auth_flow(api, Context::background(), auth, kApp));
  // Fatal, like the count below it, because the rest of the test indexes the recorded calls and
  // reads their fields.
  ASSERT_FALSE(err.is_error()) << err.text();
  ASSERT_EQ(api.calls.size(), 4u);

  const tl::Object& send = *api.calls[0].request;
  EXPECT_EQ(send.str("phone_number"), "+15550001111");
  EXPECT_EQ(send.i32("api_id"), 4242);
  EXPECT_EQ(send.str("api_hash"), kApp.api_hash);
  const tl::Object* settings = send.obj("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->name(), "codeSettings");
  // Encoding the settings catches options that are not named here: an optional field that was set
  // would raise a bit in the flags word and could add bytes after it.
  auto encoded = tl::encode(*settings);
  ASSERT_TRUE(encoded.ok());
  // Constructor id and a flags word of zero: no option is set.
  EXPECT_EQ(encoded->size(), 8u);
  // Skips the four bytes of the constructor id and compares bytes 4 to 7, the flags.
  EXPECT_EQ(std::vector<uint8_t>(encoded->begin() + 4, encoded->end()), std::vector<uint8_t>(4, 0));

  const tl::Object& sign = *api.calls[1].request;
  EXPECT_EQ(sign.str("phone_number"), "+15550001111");
  // Taken from the answer to auth.sendCode, not from the user; it ties the sign in to the code
  // that was sent.
  EXPECT_EQ(sign.str("phone_code_hash"), "hash-1");
  EXPECT_EQ(sign.str("phone_code"), "22222");

  // The password itself never travels.
  for (const auto& c : api.calls) {
    auto bytes = tl::encode(*c.request);
    ASSERT_TRUE(bytes.ok());
    // TL writes a string's bytes unchanged, so a password placed in any field of the request would
    // be found by a plain search of the encoded form.
    std::string wire(bytes->begin(), bytes->end());
    EXPECT_EQ(wire.find("pässwörd"), std::string::npos) << c.request->name();
  }
}

TEST(LoginIfNecessary, StatusDecidesWhetherToLogIn) {
  struct Case {
    std::string name;
    Handler status;
    std::string error;
    std::vector<std::string> asked;
  };
  std::vector<Case> cases = {
      {"Authorized", answer(tl::Value(tl::Vector{user_100()})), "", {}},
      {"Unauthorized", rpc_error(401, "AUTH_KEY_UNREGISTERED"), "auth flow: get phone: EOF", {"phone"}},
      {"OtherError", rpc_error(500, "INTERNAL"), "get auth status: rpc error code 500: INTERNAL", {}},
      {"ContextEnded", [](const tl::Object&) { return Result<tl::Value>(Error::canceled()); },
       "get auth status: context canceled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedApi api;
    script(api, {{"users.getUsers", c.status}});
    ScriptedAuth auth;
    Error err = run_coroutine(login_if_necessary(api, Context::background(), auth, kApp));
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(auth.asked, c.asked);
    ASSERT_FALSE(api.calls.empty());
    const tl::Object& q = *api.calls[0].request;
    ASSERT_EQ(q.vec("id").size(), 1u);
    EXPECT_EQ(tl::as_obj(q.vec("id")[0])->name(), "inputUserSelf");
  }
}

TEST(Self, FirstFullUser) {
  auto user = [](std::string username) {
    auto u = tl::Object::make("user");
    u->set("id", int64_t{1});
    if (!username.empty()) u->set("username", username);
    u->set("phone", std::string("15550001111"));
    return tl::Value(tl::ObjPtr(u));
  };
  ScriptedApi api;
  script(api, {{"users.getUsers", answer(tl::Value(tl::Vector{user_empty(), user("ann")}))}});
  auto got = run_coroutine(self(api, Context::background()));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)->str("username"), "ann");
  EXPECT_EQ((*got)->str("phone"), "15550001111");

  script(api, {{"users.getUsers", answer(tl::Value(tl::Vector{user_empty()}))}});
  got = run_coroutine(self(api, Context::background()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "users response count: [userEmpty]");

  script(api, {{"users.getUsers", answer(tl::Value(tl::Vector{}))}});
  got = run_coroutine(self(api, Context::background()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "users response count: []");

  script(api, {{"users.getUsers", rpc_error(500, "INTERNAL")}});
  got = run_coroutine(self(api, Context::background()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "rpc error code 500: INTERNAL");
}

}  // namespace
}  // namespace zof::session
