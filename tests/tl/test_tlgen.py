"""The TL code generator: what the build compiled is what the schema files
and tlgen.conf give today, and the generator refuses what it cannot write."""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = pathlib.Path(os.environ.get("ZOF_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = os.environ.get("ZOF_BUILD_DIR")
GEN = SOURCE / "src" / "tl" / "tlgen.py"
OUTPUTS = ("ids.h", "views.h", "requests.h", "picks.h", "readers.h", "skip_gen.cpp")


def run_gen(out, api=None, mtproto=None, config=None):
    return subprocess.run(
        [sys.executable, str(GEN), "--api", str(api or SOURCE / "schema" / "api.tl"),
         "--mtproto", str(mtproto or SOURCE / "schema" / "mtproto.tl"),
         "--config", str(config or SOURCE / "src" / "tl" / "tlgen.conf"), "--out", str(out)],
        capture_output=True, text=True)


class GeneratedIsCurrent(unittest.TestCase):
    @unittest.skipUnless(BUILD, "ZOF_BUILD_DIR names the build to compare with")
    def test_regenerated_files_equal_the_builds(self):
        built = pathlib.Path(BUILD, "src", "tl", "generated", "tl")
        with tempfile.TemporaryDirectory() as out:
            r = run_gen(out)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in OUTPUTS:
                with self.subTest(name=name):
                    fresh = pathlib.Path(out, "tl", name).read_text()
                    self.assertEqual(fresh, (built / name).read_text(),
                                     f"{name} of the build is not what tlgen.py writes now: re-run cmake")

    def test_a_second_run_leaves_unchanged_files_alone(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(run_gen(out).returncode, 0)
            ids = pathlib.Path(out, "tl", "ids.h")
            os.utime(ids, (1, 1))
            self.assertEqual(run_gen(out).returncode, 0)
            self.assertEqual(ids.stat().st_mtime, 1, "an unchanged file was rewritten")


class Refusals(unittest.TestCase):
    API = textwrap.dedent("""\
        boolTrue#997275b5 = Bool;
        peerUser#59511722 user_id:long = Peer;
        twice#11111111 x:int = Twice;
        twice#22222222 y:int = Twice;
        odd#33333333 flags:# x:flags.0?Nowhere = Odd;
        bad#44444444 y:other.1?int = Bad;
        needs#55555555 p:Peer = Needs;
        """)

    def gen(self, d, config_text, mtproto_text=""):
        """Runs the generator on API, `mtproto_text` and `config_text`,
        written into the directory `d`; it writes into d/out."""
        d = pathlib.Path(d)
        (d / "api.tl").write_text(self.API)
        (d / "mtproto.tl").write_text(mtproto_text)
        (d / "tlgen.conf").write_text(config_text)
        return run_gen(d / "out", d / "api.tl", d / "mtproto.tl", d / "tlgen.conf")

    def test_each_refusal_names_what_is_wrong(self):
        cases = [
            ("[views]\nnothere\n", "TL view nothere: 0 one-line declarations in the schema, want 1"),
            ("[views]\ntwice\n", "TL view twice: 2 one-line declarations"),
            ("[views]\nbad\n", "TL view bad: y:other.1?int names no earlier flag word"),
            ("[fast-skip]\nodd\n", "TL fast skip odd: no generated skip for Nowhere"),
            ("[requests]\nneeds\n", "TL request needs: no listed constructor gives p:Peer"),
            ("[picks]\npeerUser nope\n", "TL pick peerUser: no field nope"),
            ("[readers]\nneeds q:peerUser\n", "TL reader needs: no field q"),
            ("[readers]\nneeds p\n", "TL reader needs: p lists no constructor to pick"),
            ("[readers]\nneeds p:peerUser\n", "TL reader needs: peerUser of p has no [picks] line"),
            ("[picks]\npeerUser user_id\n[readers]\npeerUser user_id:peerUser\n",
             "TL reader peerUser: user_id:long is not an object or a vector of objects"),
            ("[picks]\npeerUser user_id\n[readers]\nodd x:peerUser\n", "TL reader odd: cannot read the optional field x"),
            ("[colours]\nred\n", "unknown section(s) colours"),
            ("peerUser\n", "names before the first section"),
        ]
        for config, expected in cases:
            with self.subTest(config=config), tempfile.TemporaryDirectory() as d:
                r = self.gen(d, config)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(expected, r.stderr)

    def test_a_small_schema_gives_its_ids_and_views(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.gen(d, "[views]\npeerUser\n[fast-skip]\npeerUser\n", "true#3fedd339 = True;\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            ids = pathlib.Path(d, "out", "tl", "ids.h").read_text()
            self.assertIn("inline constexpr uint32_t true_ = 0x3fedd339;\n", ids)
            # The first of two declarations of one name gives its id.
            self.assertIn("inline constexpr uint32_t twice = 0x11111111;\n", ids)
            self.assertNotIn("0x22222222", ids)
            views = pathlib.Path(d, "out", "tl", "views.h").read_text()
            self.assertIn("int64_t user_id() const { return object().i64_at(0); }", views)
            skips = pathlib.Path(d, "out", "tl", "skip_gen.cpp").read_text()
            self.assertIn('{0x59511722, "peerUser", "Peer", "user_id:long:-1:-1;", &skip_peerUser<false>, nullptr}', skips)


if __name__ == "__main__":
    unittest.main()
