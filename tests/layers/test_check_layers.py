"""The layer check itself: what it lets through and what it refuses."""
import os
import pathlib
import runpy
import tempfile
import types
import unittest

SCRIPT = pathlib.Path(os.environ.get("ZOF_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])) / "scripts" / "check-layers"


def load_checker():
    # The script has no .py suffix; run it as a module that is not __main__.
    return types.SimpleNamespace(**runpy.run_path(str(SCRIPT), run_name="check_layers"))


class CheckLayersTest(unittest.TestCase):
    checker = load_checker()

    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                path = pathlib.Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            return list(self.checker.violations(root))

    def test_includes_down_the_layers_and_beside_the_file_pass(self):
        files = {
            "src/base/log.h": '#include <string>\n#include "base/error.h"\n',
            "src/mtproto/client.cpp": '#include "mtproto/client.h"\n#include "tl/tl.h"\n#include "crypto/crypto.h"\n',
            "src/web/server.cpp": '#include "search/search.h"\n#include "handler.h"\n',
            "src/app/startup.cpp": '#include "web/server.h"\n#include "session/auth.h"\n',
            "src/main.cpp": '#include "app/startup.h"\n',
            "testing/fake_telegram/server.cpp": '#include "crypto/crypto.h"\n#include "internal.h"\n',
            "testing/fake_telegram/tests/server_test.cpp": '#include "fake_telegram/fake_telegram.h"\n',
        }
        self.assertEqual(self.run_on(files), [])

    def test_each_kind_of_violation_is_reported_with_its_line(self):
        cases = [
            # (file, its text, what the report must say)
            ("src/base/x.cpp", '#include "web/server.h"\n', 'src/base/x.cpp:1: base may not include "web/server.h"'),
            ("src/search/x.cpp", '\n#include "web/http_server.h"\n', 'src/search/x.cpp:2: search may not include'),
            ("src/session/x.cpp", '#include "web/server.h"\n', 'session may not include "web/server.h"'),
            ("src/tl/x.cpp", '# include "mtproto/session.h"\n', 'tl may not include "mtproto/session.h"'),
            ("src/main.cpp", '#include "session/auth.h"\n', 'main may not include "session/auth.h"'),
            ("testing/fake_telegram/x.cpp", '#include "mtproto/session.h"\n', 'fake_telegram may not include'),
            ("src/web/x.cpp", '#include "../app/admin.h"\n', 'by a relative path'),
            ("src/newlayer/x.cpp", '#include "base/log.h"\n', "folder 'newlayer' has no row"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, text=text):
                found = self.run_on({name: text})
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_narrow_files_and_private_headers(self):
        cases = [
            ("src/mtproto/rpc_policy.h", '#include "mtproto/client.h"\n', True),
            ("src/mtproto/settings.h", '#include "client.h"\n', True),
            ("src/mtproto/client_config.h", '#include "mtproto/api.h"\n', True),
            ("src/mtproto/rpc_policy.h", '#include "mtproto/client_config.h"\n', False),
            ("src/mtproto/client_calls.cpp", '#include "mtproto/client.h"\n', False),
        ]
        cases += [
            ("src/search/search.cpp", '#include "tl/internal.h"\n', True),
            ("src/mtproto/session.cpp", '#include "tl/fast_skip.h"\n', True),
            ("src/tl/reader.cpp", '#include "tl/decoder.h"\n', False),
        ]
        for name, text, refused in cases:
            with self.subTest(name=name, text=text):
                found = self.run_on({name: text})
                self.assertEqual(len(found), 1 if refused else 0, found)
                if refused:
                    self.assertRegex(found[0], "kept out of this file|private to tl/")

    def test_the_command_exits_nonzero_on_a_violation(self):
        with tempfile.TemporaryDirectory() as root:
            pathlib.Path(root, "src/crypto").mkdir(parents=True)
            pathlib.Path(root, "src/crypto/x.cpp").write_text('#include "mtproto/client.h"\n')
            self.assertEqual(self.checker.main(["check-layers", root]), 1)
            pathlib.Path(root, "src/crypto/x.cpp").write_text('#include "base/error.h"\n')
            self.assertEqual(self.checker.main(["check-layers", root]), 0)


if __name__ == "__main__":
    unittest.main()
