"""End-to-end: start-up and the terminal login of the real zof binary against
fake_telegram: the prompts, the exact failure texts, the settings checks."""
import base64
import json
import os
import shutil
import signal
import socket
import tempfile
import termios
import unittest

from launch import FakeServer, FakeTelegramCase, LoggedInCase, Zof, http_get
from zofproc import API_HASH

PHONE_PROMPT = "输入手机号: "
CODE_PROMPT = "输入验证码: "
PASSWORD_PROMPT = "输入密码: "

FIXTURE = {
    "dcs": [1, 2, 3, 4, 5],
    "accounts": [
        {"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2},
        {"phone": "15550003333", "code": "33333", "password": "pässwörd", "user_id": 102, "home_dc": 2},
        {"phone": "15550006666", "code": "66666", "password": "two words", "user_id": 104, "home_dc": 2},
        {"phone": "15550004444", "code": "44444", "user_id": 101, "home_dc": 2},
        {"phone": "15550005555", "code": "55555", "user_id": 103, "home_dc": 4},
    ],
    "users": [
        {"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"},
        {"id": 102, "access_hash": 7, "first_name": "Bob", "username": "bob", "phone": "15550003333"},
        {"id": 101, "access_hash": 6, "first_name": "Carl", "phone": "15550004444"},
        {"id": 103, "access_hash": 9, "first_name": "Dan", "username": "dan", "phone": "15550005555"},
        {"id": 104, "access_hash": 10, "first_name": "Eve", "username": "eve", "phone": "15550006666"},
    ],
}


class Login(FakeTelegramCase):
    FIXTURE = FIXTURE

    def sent_codes(self, phone):
        return [c for c in self.tg.calls()
                if c["method"] == "auth.sendCode" and c["params"].get("phone_number") == phone]

    def assert_fails_with(self, z, message):
        self.assertEqual(z.wait_exit(), 1, z.stderr())
        log = z.log()
        self.assertTrue(log, z.stderr())
        self.assertEqual(log[-1], message)

    # ---- first start, restart --------------------------------------------------

    def test_first_start_without_two_step_then_restart_asks_nothing(self):
        codes_before = len(self.sent_codes("15550001111"))
        z = self.zof()
        self.assertEqual(z.expect_output(PHONE_PROMPT), PHONE_PROMPT)
        # The HTTP port stays closed during the login.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", z.port), timeout=1).close()
        z.send("15550001111\n")
        self.assertEqual(z.expect_output(CODE_PROMPT), CODE_PROMPT)
        z.send("22222\n")
        self.assertEqual(z.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        z.wait_log(f"Server running on :{z.port}")
        log = z.log()
        self.assertLess(log.index("Logged in as ann (15550001111)"), log.index(f"Server running on :{z.port}"))
        self.assertEqual(z.output(), PHONE_PROMPT + CODE_PROMPT)
        z.wait_http()  # the line comes just before the listener opens
        self.assertEqual(http_get(z.port, "/no-such-path"), (404, b"404 page not found\n"))
        self.assertEqual(len(self.sent_codes("15550001111")), codes_before + 1)
        self.assertNotIn(API_HASH, z.stderr())

        self.assertEqual(os.stat(z.session_path).st_mode & 0o777, 0o600)
        with open(z.session_path, encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["Version"], 1)
        self.assertEqual(doc["Data"]["DC"], 2)
        z.kill()

        again = self.zof(workdir=z.workdir, stdin="closed")
        self.assertEqual(again.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        again.wait_log(f"Server running on :{again.port}")
        again.wait_http()
        self.assertEqual(again.output(), "")
        self.assertEqual(len(self.sent_codes("15550001111")), codes_before + 1)

    def test_two_step_verification_on_a_terminal(self):
        z = self.zof(stdin="pty")
        z.expect_output(PHONE_PROMPT)
        z.send("15550003333\r")
        z.expect_output(CODE_PROMPT)
        z.send("33333\r")
        z.expect_output(PASSWORD_PROMPT)
        # The password is typed with echo off: nothing of it comes back.
        self.assertFalse(termios.tcgetattr(z._master)[3] & termios.ECHO)
        z.send("pässwörd\r")
        self.assertEqual(z.wait_log("Logged in as"), "Logged in as bob (15550003333)")
        out = z.output()
        self.assertLess(out.index(PHONE_PROMPT), out.index(CODE_PROMPT))
        self.assertLess(out.index(CODE_PROMPT), out.index(PASSWORD_PROMPT))
        self.assertNotIn("pässwörd", out)
        self.assertNotIn("pässwörd", z.stderr())
        # Echo is back once the password has been read.
        self.assertTrue(termios.tcgetattr(z._master)[3] & termios.ECHO)
        methods = [c["method"] for c in self.tg.calls()]
        self.assertIn("auth.checkPassword", methods)
        self.assertNotIn("pässwörd", json.dumps(self.tg.calls(), ensure_ascii=False))

    def test_signal_at_the_password_prompt_restores_echo(self):
        # Interrupted while the password is read without echo: the terminal
        # gets its echo back, and the process ends by the signal as before.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                z = self.zof(stdin="pty")
                z.expect_output(PHONE_PROMPT)
                z.send("15550003333\r")
                z.expect_output(CODE_PROMPT)
                z.send("33333\r")
                z.expect_output(PASSWORD_PROMPT)
                self.assertFalse(termios.tcgetattr(z._master)[3] & termios.ECHO)
                z.proc.send_signal(sig)
                self.assertEqual(z.wait_exit(), -sig)
                self.assertTrue(termios.tcgetattr(z._master)[3] & termios.ECHO)
                self.assertEqual(z.log(), [])

    def test_password_with_blank_is_cut_and_rejected(self):
        # The token reader stops at the blank: "two" is checked, which is
        # only the first word of this account's password.
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550006666\n66666\ntwo words\n")
        self.assert_fails_with(z, "callback: auth flow: sign in with password: invalid password")
        self.assertEqual(z.output(), PHONE_PROMPT + CODE_PROMPT + PASSWORD_PROMPT)

    def test_account_without_username_logs_two_blanks(self):
        z = self.zof()
        self.assertEqual(z.login("15550004444", "44444"), "Logged in as  (15550004444)")

    def test_account_on_another_data_centre(self):
        z = self.zof()
        self.assertEqual(z.login("15550005555", "55555"), "Logged in as dan (15550005555)")
        with open(z.session_path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["Data"]["DC"], 4)
        z.kill()
        again = self.zof(workdir=z.workdir, stdin="closed")
        self.assertEqual(again.wait_log("Logged in as"), "Logged in as dan (15550005555)")
        self.assertEqual(again.output(), "")

    # ---- how the answers are read ---------------------------------------------------

    def test_answers_on_one_line_and_empty_lines(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        # Empty lines are passed over without a new prompt; the code is the
        # next word of the phone's line; an ideographic space ends a word.
        z.send("\n\n  15550001111\u300022222\u3000\n")
        self.assertEqual(z.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        self.assertEqual(z.output(), PHONE_PROMPT + CODE_PROMPT)

    def test_answer_ended_by_end_of_input(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550001111\n22222")
        z.close_stdin()
        self.assertEqual(z.wait_log("Logged in as"), "Logged in as ann (15550001111)")

    # ---- failures --------------------------------------------------------------------

    def test_stdin_closed(self):
        z = self.zof(stdin="closed")
        self.assert_fails_with(z, "callback: auth flow: get phone: EOF")
        self.assertEqual(z.output(), PHONE_PROMPT)

    def test_input_ends_at_code_prompt(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550001111\n")
        z.expect_output(CODE_PROMPT)
        z.close_stdin()
        self.assert_fails_with(z, "callback: auth flow: get code: EOF")

    def test_input_ends_at_password_prompt(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550003333\n33333\n")
        z.expect_output(PASSWORD_PROMPT)
        z.close_stdin()
        self.assert_fails_with(z, "callback: auth flow: get password: EOF")

    def test_wrong_code(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550001111\n11111\n")
        self.assert_fails_with(z, "callback: auth flow: sign in: sign in: rpc error code 400: PHONE_CODE_INVALID")

    def test_wrong_password(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15550003333\n33333\nwrong\n")
        self.assert_fails_with(z, "callback: auth flow: sign in with password: invalid password")

    def test_number_without_account(self):
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("15559999999\n12345\n")
        self.assert_fails_with(z, "callback: auth flow: sign up info not provided: not implemented")
        self.assertEqual(z.output(), PHONE_PROMPT + CODE_PROMPT)
        self.assertEqual(0, self.tg.count("auth.signUp"))

    def test_number_typed_with_a_blank(self):
        # Only the first group goes out as the number, which Telegram refuses.
        z = self.zof()
        z.expect_output(PHONE_PROMPT)
        z.send("1 5550001111\n")
        self.assert_fails_with(
            z, "callback: auth flow: send code: send code: rpc error code 400: PHONE_NUMBER_INVALID")
        self.assertEqual(len(self.sent_codes("1")), 1)

    def test_session_of_a_failed_login_asks_again(self):
        z = self.zof(stdin="closed")
        self.assert_fails_with(z, "callback: auth flow: get phone: EOF")
        # The file may or may not have been stored before the end; either
        # way the next start asks again and then logs in.
        again = self.zof(workdir=z.workdir)
        self.assertEqual(again.login("15550001111", "22222"), "Logged in as ann (15550001111)")


class TelegramFailures(unittest.TestCase):
    def run_with(self, fail, answers, message):
        fixture = dict(FIXTURE, faults={"fail": [fail]})
        with FakeServer(fixture) as tg:
            z = Zof(tg)
            self.addCleanup(z.stop)
            z.start()
            z.expect_output(PHONE_PROMPT)
            z.send(answers)
            self.assertEqual(z.wait_exit(), 1, z.stderr())
            self.assertEqual(z.log()[-1], message)

    def test_status_query_fails(self):
        fixture = dict(FIXTURE, faults={"fail": [{"method": "users.getUsers", "code": 500,
                                                  "message": "INTERNAL_ERROR", "times": 1}]})
        with FakeServer(fixture) as tg:
            z = Zof(tg, stdin="closed")
            self.addCleanup(z.stop)
            z.start()
            self.assertEqual(z.wait_exit(), 1, z.stderr())
            self.assertEqual(z.log()[-1], "callback: get auth status: rpc error code 500: INTERNAL_ERROR")
            self.assertEqual(z.output(), "")

    def test_number_refused_with_flood_wait(self):
        self.run_with({"method": "auth.sendCode", "code": 420, "message": "FLOOD_WAIT_31", "times": 1},
                      "15550001111\n",
                      "callback: auth flow: send code: send code: rpc error code 420: FLOOD_WAIT (31)")

    def test_get_password_fails(self):
        self.run_with({"method": "account.getPassword", "code": 500, "message": "INTERNAL_ERROR", "times": 1},
                      "15550003333\n33333\npässwörd\n",
                      "callback: auth flow: sign in with password: get SRP parameters: "
                      "rpc error code 500: INTERNAL_ERROR")


class StandardDescriptors(LoggedInCase):
    """zof started with some of descriptors 0, 1 and 2 closed: each closed one
    is /dev/null, never one of zof's own sockets or files."""

    FIXTURE = FIXTURE

    def test_closed_descriptors_are_dev_null(self):
        for closed in [(0,), (1,), (2,), (0, 1), (0, 1, 2)]:
            with self.subTest(closed=closed):
                d = tempfile.mkdtemp(prefix="zof-fds-")
                self.addCleanup(shutil.rmtree, d, True)
                shutil.copy(os.path.join(self.session_dir, "session.json"), d)
                z = Zof(self.tg, workdir=d, closed_fds=closed)
                self.addCleanup(z.stop)
                z.start()
                z.wait_http()
                for fd in closed:
                    self.assertEqual(os.readlink(f"/proc/{z.proc.pid}/fd/{fd}"), "/dev/null", fd)
                if 2 not in closed:
                    # The line is read from the pipe by a thread of the test:
                    # wait for it rather than race it.
                    z.wait_log("Logged in as")
                    self.assertEqual(z.log()[0], "Logged in as ann (15550001111)")
                z.stop()

    def test_closed_input_reads_as_end_of_input(self):
        for closed in [(0,), (0, 1)]:
            with self.subTest(closed=closed):
                z = Zof(self.tg, closed_fds=closed)
                self.addCleanup(z.stop)
                z.start()
                self.assertEqual(z.wait_exit(), 1, z.stderr())
                self.assertEqual(z.log(), ["callback: auth flow: get phone: EOF"])


class Settings(unittest.TestCase):
    """Bad settings end the process before any connection is made."""

    def setUp(self):
        # A listener standing in for Telegram: it must see no connection.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.addCleanup(self.listener.close)
        self.addr = f"2=127.0.0.1:{self.listener.getsockname()[1]}"

    def run_zof(self, **kw):
        env = kw.pop("env", {})
        env.setdefault("ZOF_TG_ADDR", self.addr)
        z = Zof(None, stdin="closed", env=env, **kw)
        self.addCleanup(z.stop)
        z.start()
        code = z.wait_exit()
        return z, code

    def assert_no_connection(self):
        with self.assertRaises(BlockingIOError):
            self.listener.accept()[0].close()

    def test_bad_application_settings(self):
        cases = [
            ({"api_id": None}, "ZOF_API_ID is not set: the Telegram application id is required"),
            ({"api_id": ""}, "ZOF_API_ID is not set: the Telegram application id is required"),
            ({"api_id": "0"}, "ZOF_API_ID must be a positive 32-bit integer"),
            ({"api_id": "-1"}, "ZOF_API_ID must be a positive 32-bit integer"),
            ({"api_id": "2147483648"}, "ZOF_API_ID must be a positive 32-bit integer"),
            ({"api_id": "12a"}, "ZOF_API_ID must be a positive 32-bit integer"),
            ({"api_hash": None}, "ZOF_API_HASH is not set: the Telegram application hash is required"),
            ({"api_hash": API_HASH.upper()}, "ZOF_API_HASH must be 32 lowercase hexadecimal characters"),
            ({"api_hash": API_HASH[:-1]}, "ZOF_API_HASH must be 32 lowercase hexadecimal characters"),
            ({"api_hash": API_HASH + "0"}, "ZOF_API_HASH must be 32 lowercase hexadecimal characters"),
        ]
        for kw, message in cases:
            with self.subTest(**{k: str(v) for k, v in kw.items()}):
                z, code = self.run_zof(**kw)
                self.assertEqual(code, 1)
                self.assertEqual(z.log(), [message])
                self.assertEqual(z.output(), "")
                hash_value = kw.get("api_hash")
                if hash_value:
                    self.assertNotIn(hash_value, z.stderr())
                    self.assertNotIn(hash_value.lower(), z.stderr())
                self.assertFalse(os.path.exists(z.session_path))
        self.assert_no_connection()

    def rsa_public_pem(self, bits):
        """A PKCS#1 RSA public key whose modulus has `bits` bits."""
        def der_len(n):
            if n < 0x80:
                return bytes([n])
            b = n.to_bytes((n.bit_length() + 7) // 8, "big")
            return bytes([0x80 | len(b)]) + b

        def der_int(v):
            b = v.to_bytes(v.bit_length() // 8 + 1, "big")  # a leading zero keeps it positive
            return b"\x02" + der_len(len(b)) + b

        body = der_int((1 << (bits - 1)) | 0xC5) + der_int(65537)
        der = b"\x30" + der_len(len(body)) + body
        text = base64.encodebytes(der).decode()
        path = os.path.join(tempfile.mkdtemp(prefix="zof-key-"), f"rsa{bits}.pem")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w", encoding="ascii") as f:
            f.write("-----BEGIN RSA PUBLIC KEY-----\n" + text + "-----END RSA PUBLIC KEY-----\n")
        return path

    def test_development_key_of_another_size(self):
        # Every key exchange would fail with it: refused at start.
        for bits in (1024, 4096):
            with self.subTest(bits=bits):
                z, code = self.run_zof(env={"ZOF_TG_PUBLIC_KEY": self.rsa_public_pem(bits)})
                self.assertEqual(code, 1)
                self.assertEqual(z.log(), [f"ZOF_TG_PUBLIC_KEY: want a 2048-bit RSA key, got {bits} bits"])
        self.assert_no_connection()

    def test_bad_development_settings(self):
        pem = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_login.py")  # not a key
        cases = [
            {"ZOF_TG_PUBLIC_KEY": "/nonexistent/key.pem"},
            {"ZOF_TG_PUBLIC_KEY": pem},
            {"ZOF_TG_ADDR": "2=nowhere"},
        ]
        for env in cases:
            with self.subTest(**env):
                z, code = self.run_zof(env=dict(env))
                self.assertEqual(code, 1)
                log = z.log()
                self.assertEqual(len(log), 1, log)
                self.assertTrue(log[0].startswith(next(iter(env)) + ": "), log)
                self.assertNotIn(API_HASH, z.stderr())
        self.assert_no_connection()


if __name__ == "__main__":
    unittest.main()
