"""The login prompts of the real zof binary against fake_telegram, at their
edges: an account that must set up a login e-mail (no code is ever sent, so
none is asked for) and a token longer than any prompt takes."""
import threading
import unittest

from launch import FakeTelegramCase

PHONE_PROMPT = "输入手机号: "
CODE_PROMPT = "输入验证码: "
PASSWORD_PROMPT = "输入密码: "

FIXTURE = {
    "dcs": [1, 2],
    "accounts": [
        {"phone": "15550001111", "code": "22222", "user_id": 100},
        {"phone": "15550003333", "code": "33333", "password": "secret", "user_id": 101},
        {"phone": "15550007777", "code": "77777", "user_id": 102, "setup_email_required": True},
    ],
    "users": [
        {"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"},
        {"id": 101, "access_hash": 6, "first_name": "Bob", "username": "bob", "phone": "15550003333"},
        {"id": 102, "access_hash": 7, "first_name": "Cid", "username": "cid", "phone": "15550007777"},
    ],
}

TOO_LONG = "input is too long (more than 4096 bytes)"


class LoginPrompts(FakeTelegramCase):
    FIXTURE = FIXTURE

    def feed(self, z, data):
        """Writes `data` to zof's standard input from a thread of its own:
        zof stops reading part way, and the write then ends with a broken
        pipe."""
        def run():
            try:
                z.send(data)
            except (BrokenPipeError, OSError, ValueError):
                pass

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.addCleanup(t.join, 10)

    def assert_fails_with(self, z, message):
        self.assertEqual(z.wait_exit(), 1, z.stderr())
        self.assertEqual(z.log()[-1], message)

    def test_setup_email_required_ends_the_login_without_a_code_prompt(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550007777\n")
        self.assert_fails_with(z, "callback: auth flow: send code: Telegram asks this account to set up a login "
                                  "e-mail first; do that in an official Telegram app, then start zof again")
        self.assertEqual(z.output(), PHONE_PROMPT)
        asked = [c["method"] for c in self.tg.calls() if c["params"].get("phone_number") == "15550007777"]
        self.assertEqual(asked, ["auth.sendCode"])

    def test_a_token_too_long_ends_each_prompt(self):
        # (prompt, answers before it, the phrase of the failure)
        cases = [
            ("phone", [], "get phone"),
            ("code", ["15550001111"], "get code"),
            ("password", ["15550003333", "33333"], "get password"),
        ]
        for name, before, phrase in cases:
            with self.subTest(name):
                z = self.zof()
                for answer in before:
                    z.send(answer + "\n")
                # 20 MB with no white space: read up to the bound and no further.
                self.feed(z, b"9" * (20 << 20))
                self.assert_fails_with(z, f"callback: auth flow: {phrase}: {TOO_LONG}")
                prompts = {"phone": PHONE_PROMPT, "code": PHONE_PROMPT + CODE_PROMPT,
                           "password": PHONE_PROMPT + CODE_PROMPT + PASSWORD_PROMPT}
                self.assertEqual(z.output(), prompts[name])

    def test_a_token_at_the_bound_is_taken(self):
        # 4096 bytes is a phone number the server turns away, not input too long.
        z = self.zof()
        z.send("1" * 4096 + "\n")
        self.assertEqual(z.wait_exit(), 1, z.stderr())
        last = z.log()[-1]
        self.assertNotIn("too long (more than", last)
        self.assertIn("send code", last)


if __name__ == "__main__":
    unittest.main()
