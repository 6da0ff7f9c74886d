"""zqu-config: what it makes of a configuration, held against the daemon, and what it finds wrong with one."""

import json
import os
import pathlib
import pwd
import random
import re
import socket
import subprocess
import tempfile
from datetime import datetime, timedelta

import pytest
import trustme
from builds import REPOSITORY
from gateway import BUILD, SANITIZED, SETTINGS, Gateway, may_mount, wait_for
from mirror_tool import measured
from scripted_server import ScriptedServer, flood, head, reply

TOOL = BUILD / "zqu-config"
DEFAULT_CONFIG = "/usr/local/zelgw/opt/av/quorin/etc/zel_quorin_updater.conf"
CALLER = pwd.getpwuid(os.geteuid()).pw_name
AS_ROOT = os.geteuid() == 0
TEXTS = tuple(key for key, value in SETTINGS.items() if isinstance(value, str))
NUMBERS = tuple(key for key in SETTINGS if key not in TEXTS)
needs_root = pytest.mark.skipif(not AS_ROOT, reason="takes on another user")
needs_mounts = pytest.mark.skipif(not may_mount(), reason="mounts files over the system's")


def run(*arguments, prefix=(), **options):
    done = subprocess.run([*prefix, TOOL, *arguments], capture_output=True, timeout=120, **options)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def severity_of(finding):
    return re.match(r"[\d: ]*(error|warning|note): ", finding)[1]


def summary(findings):
    found = [severity_of(finding) for finding in findings]
    counts = [(found.count(severity), severity) for severity in ("error", "warning", "note")]
    told = [f"{count} {severity}{'s' if count > 1 else ''}" for count, severity in counts if count]
    return ", ".join(told) or "nothing found"


class Place:
    """A folder with a configuration that nothing can be said against, but for the lines that a test adds."""

    def __init__(self, folder):
        self.folder = folder
        self.path = folder / "updater.conf"
        self.root = folder / "defs"
        self.status = folder / "status" / "status.json"
        self.root.mkdir()
        self.status.parent.mkdir()
        self.base = {
            "mirror_base_url": "https://mirror.example",
            "def_root": self.root,
            "status_path": self.status,
        }

    def write(self, lines=b"", base=True):
        """Writes the lines, and behind them the harmless settings of the keys that they do not set."""
        content = lines if isinstance(lines, bytes) else lines.encode()
        for key, value in self.base.items() if base else ():
            if not re.search(rb"(?m)^%s *=" % key.encode(), content):
                content += f"{key} = {value}\n".encode()
        self.path.write_bytes(content)

    def expect(self, *findings, options=(), **run_options):
        """Compares the whole report; a finding is "LINE: severity: text" or " severity: text" without a line."""
        if not AS_ROOT:
            changeable = f" warning: user {CALLER}, whom the daemon runs as, can change or replace the file"
            findings = [
                *(f for f in findings if f[0] != " "),
                *sorted([changeable, *(f for f in findings if f[0] == " ")]),
            ]
        text = "".join(f"{self.path}:{finding}\n" for finding in findings)
        text += f"{self.path}: {summary(findings)}\n"
        kinds = {severity_of(finding) for finding in findings}
        status = 2 if "error" in kinds else 1 if "warning" in kinds else 0
        user = () if "--user" in options else ("--user", CALLER)
        assert run("check", *user, *options, self.path, **run_options) == (status, text, "")


@pytest.fixture
def place(tmp_path):
    return Place(tmp_path)


# ---- Lines ----

LINES = {
    "comments, blanks, CRLF and tabs are fine": ("# flavor = v3\r\n\r\n \t\n\tflavor\t=\tv3\r\n", []),
    "a value may hold an equals sign": ("engine_version = a=b#c\n", []),
    "unknown key with a near one": (
        "flavr = v3\n",
        ['1: warning: unknown key "flavr" is ignored; the nearest is flavor'],
    ),
    "dashes for underscores": (
        "Poll-Interval = 5\n",
        ['1: warning: unknown key "Poll-Interval" is ignored; the nearest is poll_interval_s'],
    ),
    "unknown key like none": ("proxy = x\n", ['1: warning: unknown key "proxy" is ignored']),
    "endless key": (f"{'k' * 90} = x\n", [f'1: warning: unknown key "{"k" * 80}"... is ignored']),
    "wrongly cased key": (
        "# first\nFlavor = v3\n",
        ['2: warning: unknown key "Flavor" is ignored; keys are case-sensitive: flavor'],
    ),
    "section": ("[main]\n", ['1: warning: there are no sections: "[main]" is ignored']),
    "prose": ("hello you\n", ['1: warning: no "=" in "hello you": the line is ignored']),
    "colon": (
        "flavor: v3\n",
        ['1: warning: flavor is not set here: the line has no "=", and is ignored'],
    ),
    "semicolon": (
        "; a remark\n;flavor = v3\n",
        [
            '1: warning: ";" begins no comment; the line is ignored because it has no "="',
            '2: warning: unknown key ";flavor" is ignored; ";" begins no comment',
        ],
    ),
    "no key": (" = v3\n", ['1: warning: no key before the "=": the line is ignored']),
    "trailing comment": (
        "engine_version = 7 # ours\n",
        [
            '1: warning: engine_version: there are no trailing comments, the "#" is part of the value "7 # ours"',
        ],
    ),
    "quotes": (
        'engine_version = "7"\n',
        ['1: warning: engine_version: the quotes are part of the value ""7""'],
    ),
    "second equals sign": (
        "engine_version == 7\n",
        ['1: warning: engine_version: a second "=" is part of the value "= 7"'],
    ),
    "variable": (
        "engine_version = $V\n",
        ['1: warning: engine_version: nothing is expanded, "$" is part of the value "$V"'],
    ),
    "continued line": (
        "engine_version = 7\\\n",
        ['1: warning: engine_version: lines are not joined, the "\\" is part of the value "7\\"'],
    ),
    "byte order mark": (
        b"\xef\xbb\xbfflavor = v3\n",
        [
            "1: warning: the byte order mark \\xEF\\xBB\\xBF is part of the line",
            '1: warning: unknown key "\\xEF\\xBB\\xBFflavor" is ignored; there is an invisible character beside flavor',
        ],
    ),
    "UTF-16": (
        b"\xff\xfe#\n",
        [
            "1: warning: the byte order mark \\xFF\\xFE is part of the line",
            '1: warning: no "=" in "\\xFF\\xFE#": the line is ignored',
        ],
    ),
    "NUL": (
        b"engine_version = 7\0\n",
        [
            "1: warning: the control byte \\x00 is part of the line",
            "1: warning: engine_version: the status file will be no valid JSON",
        ],
    ),
    "no UTF-8": (
        b"engine_version = \xff\xc0\xaf\n",
        ["1: warning: engine_version: the status file will be no valid JSON"],
    ),
    "carriage return in a comment": (
        b"# old\rflavor = v3\n",
        ["1: warning: a carriage return in the middle ends no line: what follows belongs to this one"],
    ),
    "escape sequence in a comment": (b"# \x1b[31m\n", []),
    "invisible blank beside a key": (
        "flavor\u00a0= v3\n",
        ['1: warning: unknown key "flavor\\xC2\\xA0" is ignored; there is an invisible character beside flavor'],
    ),
    "invisible blank beside a value": (
        "engine_version =\u200b7\u3000\n",
        [
            "1: warning: engine_version: an invisible character is part of the value "
            '"\\xE2\\x80\\x8B7\\xE3\\x80\\x80"',
        ],
    ),
    "repeated key": (
        "flavor = v3\nflavor = v4\nflavor = v5\n",
        [
            "1: warning: flavor is set again on line 2, which wins",
            "2: warning: flavor is set again on line 3, which wins",
        ],
    ),
    "number with a rest": (
        "poll_interval_s = 900s\n",
        ['1: warning: poll_interval_s: "900s" is read as 900, "s" is ignored'],
    ),
    "number with a plus": (
        "poll_interval_s = +900\n",
        ['1: warning: poll_interval_s: "+900" is read as 900, with a sign'],
    ),
    "number beyond 32 bits": (
        "retained_snapshots = 4294967298\n",
        ['1: warning: retained_snapshots: "4294967298" is read as 2, only the low 32 bits are kept'],
    ),
    "number with everything": (
        "retained_snapshots = -4294967294.5\n",
        [
            '1: warning: retained_snapshots: "-4294967294.5" is read as 2, with a sign, ".5" is ignored, '
            "only the low 32 bits are kept",
        ],
    ),
    "no number": (
        "poll_interval_s = soon\nflavor =\n",
        [
            '1: error: poll_interval_s: "soon" does not begin with a digit: the daemon would end at its start',
        ],
    ),
    "empty number": (
        "http_timeout_s =\n",
        ["1: error: http_timeout_s: the empty value does not begin with a digit: the daemon would end at its start"],
    ),
    "number beyond 64 bits": (
        "poll_jitter_s = 18446744073709551616\n[x]\n",
        [
            '1: error: poll_jitter_s: "18446744073709551616" is beyond 64 bits: the daemon would end at its start',
            '2: warning: there are no sections: "[x]" is ignored',
        ],
    ),
}


def fatal(findings):
    return any("the daemon would end" in finding for finding in findings)


@pytest.mark.parametrize("case", LINES)
def test_what_a_line_would_have_swallowed_is_told(place, case):
    lines, findings = LINES[case]
    place.write(lines)
    if fatal(findings):  # nothing but the lines is looked at
        text = "".join(f"{place.path}:{finding}\n" for finding in findings) + f"{place.path}: {summary(findings)}\n"
        assert run("check", place.path) == (2, text, "")
    else:
        place.expect(*findings)


# ---- Values ----

REFUSED = "libcurl refuses a URL with a blank or a control byte: every check fails"
VALUES = {
    "mirror_base_url =": ["error: mirror_base_url: empty: every check fails"],
    "mirror_base_url = mirror.example": ["warning: mirror_base_url: no scheme: libcurl guesses one, mostly http"],
    "mirror_base_url = HTTP://mirror.example": [
        "warning: mirror_base_url: over http anybody on the way can replace definitions and digests"
    ],
    "mirror_base_url = file:///media/definitions": ["note: mirror_base_url: the mirror is a folder of this machine"],
    "mirror_base_url = file://media/definitions": [
        "note: mirror_base_url: the mirror is a folder of this machine",
        "error: mirror_base_url: three slashes begin the URL of a folder: file:///...",
    ],
    "mirror_base_url = hkps://mirror.example": ["warning: mirror_base_url: the scheme is none of https, http and file"],
    "mirror_base_url = https:///av": [
        "error: mirror_base_url: no host: every check fails",
        "warning: mirror_base_url: has a path; it comes before that of mirror_subdir",
    ],
    "mirror_base_url = https://mirror.example//": ["note: mirror_base_url: slashes at the end are left out"],
    "mirror_base_url = https://mirror.example/av": [
        "warning: mirror_base_url: has a path; it comes before that of mirror_subdir"
    ],
    "mirror_base_url = https://me:secret@mirror.example": [
        "warning: mirror_base_url: the log shows the URL with its user name and password"
    ],
    "mirror_base_url = https://mirror.example x": [f"error: mirror_base_url: {REFUSED}"],
    "mirror_base_url = https://mirror.example?": [
        'warning: mirror_base_url: nothing is encoded; what comes after the "?" is no path on the mirror'
    ],
    "mirror_subdir =": ['warning: mirror_subdir: empty: the URLs have a "//" before the file name'],
    "mirror_subdir = //": ['warning: mirror_subdir: empty: the URLs have a "//" before the file name'],
    "mirror_subdir = /av": ["note: mirror_subdir: slashes at either end are left out"],
    "mirror_subdir = av/": ["note: mirror_subdir: slashes at either end are left out"],
    "mirror_subdir = a b": [f"error: mirror_subdir: {REFUSED}"],
    "mirror_subdir = a#b": [
        'warning: mirror_subdir: nothing is encoded; what comes after the "#" is no path on the mirror'
    ],
    "mirror_subdir = gr\u00f6n": [
        "warning: mirror_subdir: nothing is encoded; bytes beyond ASCII go into the URLs as they are"
    ],
    "flavor =": ["warning: flavor: empty: the names of all files have nothing in its place"],
    "flavor = a/b": ['error: flavor: a "/" makes paths of the files\' names: every update fails'],
    "flavor = a b": [f"error: flavor: {REFUSED}"],
    "poll_interval_s = 0": [
        "warning: poll_interval_s: 0: checks follow each other without a pause but the jitter",
    ],
    "poll_interval_s = 59": ["warning: poll_interval_s: the mirror is asked every 59 s"],
    "poll_interval_s = 60": [],
    "poll_interval_s = 604800": [],
    "poll_interval_s = 604801": ["warning: poll_interval_s: checks are 7 days apart"],
    "poll_interval_s = 4294967176": ["warning: poll_interval_s: checks are 49710 days apart"],
    "poll_interval_s = 4294967177": [
        "warning: poll_interval_s: with the jitter of up to 119 s the wait wraps around at 2^32 s, and may be none"
    ],
    "poll_jitter_s = 1": ["note: poll_jitter_s: gateways that start together ask the mirror together"],
    "retained_snapshots = 0": ["warning: retained_snapshots: 0: only the one in service is kept, as with 1"],
    "retained_snapshots = 1": ["note: retained_snapshots: 1: only the one in service is kept"],
    "retained_snapshots = 2147483648": [],
    "retained_snapshots = 2147483651": [
        "warning: retained_snapshots: wraps around unless there are 3 snapshots: "
        "all but the one in service are removed"
    ],
    "http_timeout_s = 0": ["warning: http_timeout_s: 0: no time-out, a stalled mirror stalls the daemon"],
    "http_timeout_s = 29": ["warning: http_timeout_s: a whole archive has to arrive within 29 s"],
    "http_timeout_s = 2147483": [],
    "http_timeout_s = 2147484": [
        "warning: http_timeout_s: above 2147483: no time-out, a stalled mirror stalls the daemon"
    ],
}


@pytest.mark.parametrize("line", VALUES)
def test_value_that_means_trouble_is_told(place, line):
    place.write(line + "\n")
    place.expect(*(f"1: {finding}" for finding in VALUES[line]))


def test_no_pause_at_all_is_told(place):
    place.write("poll_interval_s = 0\npoll_jitter_s = 0\n")
    place.expect(
        "2: warning: poll_interval_s: 0: checks follow each other without a pause",
        "2: note: poll_jitter_s: gateways that start together ask the mirror together",
    )


def test_mirror_that_is_not_set_is_told(place):
    del place.base["mirror_base_url"]
    place.write()
    place.expect(f" note: mirror_base_url: not set: the default is asked, {SETTINGS['mirror_base_url']}")


# ---- The file itself ----


def sparse(path):
    path.touch()
    os.truncate(path, 1048577)


def test_longest_configuration_is_read(place):
    place.write()
    place.path.write_bytes(place.path.read_bytes().ljust(1048576, b"#"))
    place.expect()


@pytest.mark.parametrize(
    ("make", "trouble"),
    [
        (lambda path: None, "cannot be read: No such file or directory (the daemon would go by its defaults)"),
        (lambda path: path.mkdir(), "is a folder: the daemon would go by its defaults, without a word"),
        (os.mkfifo, "is a FIFO: the daemon would wait at its start until something is written to it"),
        (lambda path: path.symlink_to("/dev/zero"), "is no regular file"),
        (sparse, "is longer than 1048576 bytes: it is not looked at"),
    ],
    ids=["missing", "folder", "FIFO", "device", "too long"],
)
def test_what_is_no_readable_file_is_an_error_and_waits_for_nothing(tmp_path, make, trouble):
    path = tmp_path / "updater.conf"
    make(path)
    assert run("check", path) == (2, f"{path}: error: {trouble}\n{path}: 1 error\n", "")
    assert run("show", path) == (2, f"{path}: error: {trouble}\n", "")
    told = json.loads(run("show", "--json", path)[1])
    assert told == {"file": str(path), "line": None, "error": trouble}


def test_file_that_everybody_can_write_is_told(place):
    place.write()
    place.path.chmod(0o666)
    place.expect(f' warning: "{place.path}" can be written by everybody')


# ---- Paths ----


def test_root_that_is_missing_is_made_by_the_daemon(place):
    place.root.rmdir()
    place.write()
    place.expect(f'2: note: def_root: "{place.root}" is missing: the daemon makes it')


@pytest.mark.parametrize(
    ("value", "finding"),
    [
        ("", "error: def_root: empty: the definitions lie in /snapshots"),
        ("{}/file", 'error: def_root: "{}/file" is no folder'),
        ("{}/file/defs", 'error: def_root: "{}/file/defs" cannot be examined (Not a directory)'),
        ("{}/dangling", 'error: def_root: "{}/dangling" cannot be examined (No such file or directory)'),
    ],
)
def test_root_that_cannot_be_used_is_an_error(place, value, finding):
    (place.folder / "file").touch()
    (place.folder / "dangling").symlink_to("nowhere")
    place.write(f"def_root = {value.format(place.folder)}\n")
    place.expect(f"1: {finding.format(place.folder)}")


def test_relative_paths_are_told(place):
    place.write("def_root = defs\nstatus_path = status/status.json\n")
    place.expect(
        '1: warning: def_root: "defs" depends on the folder that the daemon is started in',
        '2: warning: status_path: "status/status.json" depends on the folder that the daemon is started in',
        cwd=place.folder,
    )


def test_folders_in_the_place_of_links_are_errors(place):
    (place.root / "active").mkdir()
    (place.root / "active.tmp").mkdir()
    (place.root / "snapshots").touch()
    place.write()
    place.expect(
        f'2: error: def_root: "{place.root}/snapshots" is no folder',
        f'2: error: def_root: "{place.root}/active" is a folder: no release can be put into service',
        f'2: error: def_root: "{place.root}/active.tmp" is a folder: no release can be put into service',
    )


def test_link_in_service_is_fine(place):
    (place.root / "snapshots" / "1001").mkdir(parents=True)
    (place.root / "active").symlink_to("snapshots/1001")
    place.status.touch()
    place.write()
    place.expect()


def test_status_left_behind_by_a_moved_root_is_told(place):
    place.write(f"def_root = {place.root}\nstatus_path = {SETTINGS['def_root']}/x/../active.json\n")
    status, text, _ = run("check", "--user", CALLER, place.path)
    assert f'{place.path}:2: warning: status_path: "{SETTINGS["def_root"]}/x/../active.json" does not follow' in text
    place.write(f"def_root = {place.root}\nmirror_base_url = https://mirror.example\n", base=False)
    status, text, _ = run("check", "--user", CALLER, place.path)
    left = f'status_path: "{SETTINGS["status_path"]}" does not follow def_root, which is elsewhere'
    assert f"{place.path}:1: warning: {left}\n" in text


@pytest.mark.parametrize("inside", ["active/status.json", "./snapshots//status.json", "active.tmp", "snapshots"])
def test_status_in_the_way_of_the_store_is_an_error(place, inside):
    place.write(f"status_path = {place.root}/{inside}\n")
    name = re.search(r"active.tmp|active|snapshots", inside)[0]
    status, text, _ = run("check", "--user", CALLER, place.path)
    assert status == 2
    line = f'status_path: "{place.root}/{inside}" is in the way of "{place.root}/{name}"'
    assert f"{place.path}:1: error: {line}\n" in text


def test_status_beside_the_store_is_fine(place):
    place.write(f"status_path = {place.root}/activestatus.json\n")
    place.expect()


def test_status_that_cannot_be_a_file_is_told(place):
    folder = place.folder
    os.mkfifo(folder / "fifo")
    for value, finding in (
        ("", "warning: status_path: empty: no status file is written"),
        (
            f"{folder}/fifo",
            f'error: status_path: "{folder}/fifo" is a FIFO: the daemon waits for a reader',
        ),
        (f"{folder}", f'error: status_path: "{folder}" is a folder: no status file is written'),
        ("/dev/null", 'warning: status_path: "/dev/null" is no regular file'),
        (f"{folder}/a/b", f'note: status_path: "{folder}/a" is missing: the daemon makes it'),
        (f"{place.path}", f'error: status_path: "{place.path}" is the configuration: the daemon would overwrite it'),
    ):
        place.write(f"status_path = {value}\n")
        place.expect(f"1: {finding}")


def test_certificates_that_tls_would_refuse_are_told(place):
    authority = trustme.CA()
    good, old, mixed = (place.folder / name for name in ("good.pem", "old.pem", "mixed.pem"))
    authority.cert_pem.write_to_path(good)
    leaf = authority.issue_cert("localhost", not_after=datetime.utcnow() - timedelta(days=1), common_name="old one")
    leaf.cert_chain_pems[0].write_to_path(old)
    mixed.write_text(good.read_text() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
    (place.folder / "none.pem").write_text("# none\n")
    failing = "no transfer over https succeeds"
    for name, findings in (
        ("good.pem", []),
        ("old.pem", ["has expired"]),
        ("mixed.pem", [f'error: ca_path: "{mixed}" is damaged: {failing}']),
        ("none.pem", [f'error: ca_path: no PEM certificate in "{place.folder}/none.pem": {failing}']),
        (
            "missing",
            [f'error: ca_path: "{place.folder}/missing" cannot be examined (No such file or directory): {failing}'],
        ),
        ("defs", [f'error: ca_path: "{place.folder}/defs" is no regular file: {failing}']),
    ):
        place.write(f"ca_path = {place.folder}/{name}\n")
        if name == "old.pem":
            status, text, _ = run("check", "--user", CALLER, place.path)
            assert status == 1
            assert re.search(r':1: warning: ca_path: the certificate "CN=old one,[^"]*" has expired\n', text)
        else:
            place.expect(*(f"1: {finding}" for finding in findings))


# ---- The service's user ----


@pytest.fixture
def open_place():
    """A place that everybody may enter, as tmp_path is not."""
    with tempfile.TemporaryDirectory(prefix="zqu-config-") as folder:
        os.chmod(folder, 0o755)
        yield Place(pathlib.Path(folder))


@needs_root
def test_what_the_user_may_not_do_is_an_error(open_place):
    place = open_place
    secret = place.folder / "ca.pem"
    trustme.CA().cert_pem.write_to_path(secret)
    secret.chmod(0o600)
    place.status.touch()
    place.write(f"ca_path = {secret}\n")
    place.path.chmod(0o600)
    place.expect(
        f'1: error: ca_path: "{secret}" cannot be read by user nobody (Permission denied): '
        "no transfer over https succeeds",
        f'3: error: def_root: "{place.root}" cannot be written by user nobody (Permission denied)',
        f'4: error: status_path: "{place.status}" cannot be written by user nobody (Permission denied)',
        " error: user nobody may not read the file (Permission denied): the daemon would go by its defaults",
        options=("--user", "nobody"),
    )
    place.root.rmdir()
    place.status.unlink()
    place.status.parent.rmdir()
    place.write()
    place.path.chmod(0o644)
    refused = f'is missing, and user nobody cannot make it in "{place.folder}" (Permission denied)'
    place.expect(
        f'2: error: def_root: "{place.root}" {refused}',
        f'3: error: status_path: "{place.status.parent}" {refused}',
        options=("--user", "nobody"),
    )


@needs_root
def test_what_the_user_may_do_is_fine_and_the_file_is_not_the_users(open_place):
    place = open_place
    nobody = pwd.getpwnam("nobody")
    for folder in (place.root, place.status.parent):
        os.chown(folder, nobody.pw_uid, nobody.pw_gid)
    place.write()
    place.expect(options=("--user", "nobody"))
    place.folder.chmod(0o1777)
    place.expect(options=("--user", "nobody"))
    place.folder.chmod(0o755)
    os.chown(place.path, nobody.pw_uid, nobody.pw_gid)
    place.expect(
        " warning: user nobody, whom the daemon runs as, can change or replace the file", options=("--user", "nobody")
    )


_WITH_USERS = 'mount --bind "$1" /etc/passwd; mount --bind "$2" /etc/group; shift 2; exec "$@"'


@needs_mounts
def test_service_user_is_the_default_with_all_groups(open_place):
    """A user of whom the root is writable by a supplementary group only."""
    place = open_place
    folder = place.folder
    users, groups = folder / "passwd", folder / "group"
    users.write_text("root:x:0:0::/:/bin/sh\nzel-quorin:x:64001:64001::/:/bin/sh\n")
    groups.write_text("root:x:0:\nzel-quorin:x:64001:\nothers:x:64002:zel-quorin\n")
    for writable in (place.root, place.status.parent):
        os.chown(writable, 0, 64002)
        writable.chmod(0o770)
    place.write()
    prefix = ("unshare", "--mount", "sh", "-ec", _WITH_USERS, "sh", users, groups)
    assert run("check", place.path, prefix=prefix) == (0, f"{place.path}: nothing found\n", "")
    groups.write_text("root:x:0:\nzel-quorin:x:64001:\nothers:x:64002:\n")
    status, text, _ = run("check", place.path, prefix=prefix)
    assert status == 2
    assert f'def_root: "{place.root}" cannot be written by user zel-quorin (Permission denied)\n' in text


def test_unknown_user_is_refused(place):
    place.write()
    assert run("check", "--user", "no such", place.path) == (2, "", "zqu-config: there is no user called no such\n")


def copy_of_tool(folder):
    """Where everybody who may enter the folder can run it."""
    tool = folder / "zqu-config"
    tool.write_bytes(TOOL.read_bytes())
    tool.chmod(0o755)
    return tool


@needs_root
def test_caller_other_than_root_is_told_for_whom_it_is(open_place):
    open_place.write()
    nobody = pwd.getpwnam("nobody")
    command = [copy_of_tool(open_place.folder), "check", "--user", "root", open_place.path]
    done = subprocess.run(command, capture_output=True, text=True, user=nobody.pw_uid, group=nobody.pw_gid)
    note = "note: only root can tell what root may read and write: it is told for nobody\n"
    assert done.returncode == 2
    assert f"{open_place.path}: {note}" in done.stdout
    assert f'def_root: "{open_place.root}" cannot be written by user nobody (Permission denied)\n' in done.stdout


# ---- The mirror ----


def test_mirror_that_answers_is_told_with_its_release(place, nginx, mirror):
    mirror.publish("1001")
    place.write(f"mirror_base_url = {nginx.url()}\nmirror_subdir = {mirror.subdir}\nca_path = {nginx.ca_path}\n")
    place.expect(' note: the mirror answers: release "1001", archive "antivir-v2-1001.cab"', options=("--online",))


def test_mirror_is_asked_with_standard_descriptors_closed(place, nginx, mirror):
    mirror.publish("1001")
    place.write(f"mirror_base_url = {nginx.url()}\nmirror_subdir = {mirror.subdir}\nca_path = {nginx.ca_path}\n")
    words = ["check", "--quiet", "--online", "--user", CALLER, place.path]
    status = run(*words)[0]
    assert status == (0 if AS_ROOT else 1)
    for closed in ("0", "1", "2", "01", "02", "12", "012"):
        redirections = " ".join(f"{descriptor}>&-" for descriptor in closed)
        done = subprocess.run(["sh", "-c", f'exec "$@" {redirections}', "sh", TOOL, *words], timeout=60)
        assert (closed, done.returncode) == (closed, status)


def test_mirror_that_fails_is_an_error_with_the_reasons(place, nginx, mirror, closed_port):
    url = f"https://127.0.0.1:{closed_port}"
    place.write(f"mirror_base_url = {url}\nmirror_subdir = d\n")
    start = " error: the mirror does not serve a release: "
    place.expect(f"{start}GET {url}/d/antivir-v2-hit.ini: Couldn't connect to server", options=("--online",))
    mirror.write("antivir-v2-hit.ini", "defId = \n")
    place.write(f"mirror_base_url = {nginx.url()}\nmirror_subdir = {mirror.subdir}\nca_path = {nginx.ca_path}\n")
    place.expect(f"{start}antivir-v2-hit.ini names no release", options=("--online",))


@pytest.mark.parametrize("endless", ["antivir-v2-hit.ini", "antivir-v2-c-7.ini"])
def test_mirror_that_answers_without_an_end_is_given_up(place, authority, scripted_context, endless):
    authority.cert_pem.write_to_path(place.folder / "ca.pem")
    server = ScriptedServer(scripted_context)
    try:
        base = server.base().removesuffix("/defs")
        place.write(f"mirror_base_url = {base}\nmirror_subdir = defs\nca_path = {place.folder}/ca.pem\n")
        server.script = {"antivir-v2-hit.ini": [reply(b"defId = 7\n")], endless: [head(), flood(b"x = y\n" * 10_000)]}
        words = [TOOL, "check", "--online", "--user", CALLER, place.path]
        (status, text, _), megabytes = measured(words)
    finally:
        server.stop()
    line = f"the mirror does not serve a release: GET {base}/defs/{endless}: longer than 1048576 bytes"
    assert (status, f" error: {line}\n" in text) == (2, True)
    assert megabytes < 100 or SANITIZED


def test_text_of_the_mirror_does_nothing_to_a_terminal(place, nginx, mirror):
    place.write(f"mirror_base_url = {nginx.url()}\nmirror_subdir = {mirror.subdir}\nca_path = {nginx.ca_path}\n")
    mirror.write("antivir-v2-hit.ini", "defId = \u009b\u202e\n")
    url = f"{nginx.url()}/{mirror.subdir}/antivir-v2-c-\\xC2\\x9B\\xE2\\x80\\xAE.ini"
    line = f"GET {url}: HTTP response code said error"
    place.expect(f" error: the mirror does not serve a release: {line}", options=("--online",))


def test_mirror_that_stalls_is_given_up(place):
    with socket.create_server(("127.0.0.1", 0)) as stalling:
        url = f"https://127.0.0.1:{stalling.getsockname()[1]}"
        place.write(f"mirror_base_url = {url}\n")
        place.expect(" error: the mirror has not answered within 1 s", options=("--online", "--timeout", "1"))


# ---- Held against the daemon ----


def blanks(chooser):
    return "".join(chooser.choice([" ", "\t", "\v", "\f", "\r"]) for _ in range(chooser.choice([0, 0, 1, 1, 2])))


def nasty_text(chooser):
    pieces = [
        "",
        "v2",
        "a b",
        "=",
        "#",
        " # x",
        '"',
        "\\",
        "\0",
        "\u00a0",
        "\ufeff",
        "\x1b",
        "\r",
        "\t",
        "/",
        "%41",
        "gr\u00f6",
    ]
    return "".join(chooser.choice(pieces) for _ in range(chooser.randrange(4)))


def nasty_number(chooser):
    edges = [0, 1, 9, 60, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**63, 2**64 - 1]
    number = chooser.choice([str(chooser.choice(edges)), str(chooser.randrange(2**40)), "007", "1"])
    sign = chooser.choice(["", "", "", "", "+", "-"])
    return sign + number + chooser.choice(["", "", "", "s", " 5", ".5", "e3", "\0" + "1", "x10"])


def fatal_number(chooser):
    return chooser.choice(
        ["", "x", "-", "+ 5", "- 5", str(2**64), "-" + str(2**64), "9" * 40, "\0", "#1", "\u0663"]
    )


def nasty_line(chooser, may_end):
    key = chooser.choice(TEXTS + NUMBERS)
    kind = chooser.randrange(12)
    if kind < 2:
        return chooser.choice(
            ["", "#", "# flavor = x", "[x]", "; flavor = y", "flavor", "= x", "=", "\ufeffflavor = z", "\0"]
        )
    if kind == 2:
        key = chooser.choice([key.upper(), key + "\0", key[:-1], "\u00a0" + key, "#" + key, key + " x", ";" + key])
    if key in NUMBERS:
        value = fatal_number(chooser) if may_end and chooser.randrange(8) == 0 else nasty_number(chooser)
    else:
        value = nasty_text(chooser)
    return blanks(chooser) + key + blanks(chooser) + "=" + blanks(chooser) + value + blanks(chooser)


def nasty_file(chooser, may_end=True):
    lines = [nasty_line(chooser, may_end) for _ in range(chooser.randrange(12))]
    text = "\n".join(lines).encode() + (b"\n" if chooser.randrange(2) else b"")
    if chooser.randrange(8) == 0:
        text = text.replace("\u00f6".encode(), b"\xc3")
    return text


def model(content):
    """The settings with their lines as the rules say, told in Python; or the line whose number ends the daemon."""
    settings = {key: (value, None) for key, value in SETTINGS.items()}
    for number, line in enumerate(content.split(b"\n"), 1):
        line = line.strip(b" \t\n\v\f\r")
        key, equals, value = (part.strip(b" \t\n\v\f\r") for part in line.partition(b"="))
        key = key.decode(errors="replace")
        if not equals or line.startswith(b"#") or key not in SETTINGS:
            continue
        if key in TEXTS:
            settings[key] = (re.sub("\ufffd+", "\ufffd", value.decode(errors="replace")), number)
            continue
        digits = re.match(rb"([+-]?)([0-9]+)", value)
        if not digits or int(digits[2]) >= 2**64:
            return number
        sign = -1 if digits[1] == b"-" else 1
        settings[key] = (sign * int(digits[2]) % 2**32, number)
    return settings


def told(shown):
    """The same from one object that the tool shows."""
    if "error" in shown:
        return shown["line"]
    settings = {key: (entry["value"], entry["line"]) for key, entry in shown["settings"].items()}
    for key in TEXTS:
        settings[key] = (re.sub("\ufffd+", "\ufffd", settings[key][0]), settings[key][1])
    return settings


def test_thousands_of_nasty_files_are_read_as_by_the_daemons_reader_and_a_model(tmp_path, record_property):
    """The tool holds itself against the daemon's reader, and ends with 70 where they differ."""
    chooser = random.Random(20261121)
    contents = [nasty_file(chooser) for _ in range(5000)]
    names = [f"{number:x}" for number in range(len(contents))]
    for name, content in zip(names, contents):
        (tmp_path / name).write_bytes(content)
    status, text, complaint = run("show", "--json", *names, cwd=tmp_path)
    assert (status, complaint) == (2, "")
    shown = [json.loads(line) for line in text.splitlines()]
    assert [entry["file"] for entry in shown] == names
    for entry, content in zip(shown, contents):
        assert told(entry) == model(content), content
    ended = sum("error" in entry for entry in shown)
    assert 500 < ended < 4500
    record_property("configurations_read_as_by_the_daemon", len(names))


def real_daemon(folder, content):
    """A gateway whose daemon reads these bytes, with paths that do no harm behind them."""
    folder.mkdir()
    gateway = Gateway(folder)
    harmless = {"mirror_base_url": "file:///nowhere", "def_root": gateway.root, "status_path": gateway.status_path}
    path = folder / "updater.conf"
    path.write_bytes(content + b"".join(f"\n{key} = {value}".encode() for key, value in harmless.items()))
    return gateway, path


def loop_lines(gateway, path):
    """What the daemon says when it starts its loop, and of its first request; less the warnings before."""

    def lines():
        whole = gateway.log_path.read_bytes().split(b"\n")[:-1] if gateway.log_path.exists() else []
        return [line for line in whole if line.startswith((b"info ", b"err GET "))]

    command = [BUILD / "zel_quorin_updater", "--config", path]
    daemon = subprocess.Popen(command, env=gateway.environment(), stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: len(lines()) > 1, daemon)
        return lines()[:2]
    finally:
        daemon.kill()
        daemon.wait()


def test_daemon_does_what_is_shown_for_nasty_files(tmp_path):
    chooser = random.Random(1121)
    for number in range(20):
        content = nasty_file(chooser, may_end=False).decode(errors="ignore").encode()
        gateway, path = real_daemon(tmp_path / f"{number}", content)
        status, text, _ = run("show", "--json", path)
        assert status == 0
        shown = json.loads(text)
        value = {key: entry["value"] for key, entry in shown["settings"].items()}
        started, asked = loop_lines(gateway, path)
        waits = f"(interval={value['poll_interval_s']}s jitter={value['poll_jitter_s']}s)"
        assert started.decode() == f"info zel_quorin_updater loop started {waits}"
        url = shown["derived"]["hit_ini_url"].split("\0")[0]
        assert asked.decode().startswith(f"err GET {url}"), content


@pytest.mark.parametrize("value", ["", "x", "18446744073709551616", "- 5"])
def test_daemon_ends_where_an_error_says_so(tmp_path, value):
    gateway, path = real_daemon(tmp_path / "gateway", f"flavor = v3\npoll_jitter_s = {value}".encode())
    text = "a number without digits or beyond 64 bits: the daemon would end at its start"
    assert run("show", path) == (2, f"{path}:2: error: {text}\n", "")
    process = gateway.run("--config", path, "--once")
    assert process.returncode == -6
    assert not gateway.root.exists()


@pytest.mark.skipif(SANITIZED, reason="the leak check does not work under ptrace(2)")
def test_disagreement_with_the_daemons_reader_is_never_passed_over(place):
    """The daemon's reader gets a file that is longer than what was written to it."""
    place.write("flavor = v3\n", base=False)
    other = place.folder / "other"
    other.write_text(" " * len("flavor = v3\n") + "\nmirror_subdir = x\npoll_jitter_s = 7\n")
    line = f"zqu-config: internal: {place.path}: the daemon's reader differs on mirror_subdir poll_jitter_s\n"
    for command in ("show", "check"):
        with open(other, "r+") as file:
            inject = f"inject=memfd_create:retval={file.fileno()}"
            prefix = ("strace", "-qq", "-o", "/dev/null", "-e", inject)
            assert run(command, place.path, prefix=prefix, pass_fds=[file.fileno()]) == (70, "", line)


# ---- Output ----


def test_settings_are_shown_with_their_origin_and_what_follows(place):
    place.write("flavor = v3\npoll_interval_s = 60\n#\nengine_version = \u00e9\x1b[31m\n", base=False)
    assert run("show", place.path) == (
        0,
        f"mirror_base_url     https://definitions.zelgw.example    (default)\n"
        f"mirror_subdir       rhex/deffiles/def5-2    (default)\n"
        f"flavor              v3    ({place.path}:1)\n"
        f"ca_path                 (default)\n"
        f"engine_version      \u00e9\\x1B[31m    ({place.path}:4)\n"
        f"def_root            /usr/local/zelgw/opt/av/quorin/defs    (default)\n"
        f"status_path         /usr/local/zelgw/opt/av/quorin/defs/manifest/status.json    (default)\n"
        f"poll_interval_s     60    ({place.path}:2)\n"
        f"poll_jitter_s       120    (default)\n"
        f"retained_snapshots  3    (default)\n"
        f"http_timeout_s      300    (default)\n"
        f"\n"
        f"hit INI             https://definitions.zelgw.example/rhex/deffiles/def5-2/antivir-v3-hit.ini\n"
        f"definition files    antivir-v3.def\n"
        f"                    aivsecon-v3.def\n"
        f"snapshots           /usr/local/zelgw/opt/av/quorin/defs/snapshots\n"
        f"in service          /usr/local/zelgw/opt/av/quorin/defs/active\n",
        "",
    )
    assert json.loads(run("show", "--json", place.path)[1])["derived"] == {
        "hit_ini_url": "https://definitions.zelgw.example/rhex/deffiles/def5-2/antivir-v3-hit.ini",
        "definition_files": ["antivir-v3.def", "aivsecon-v3.def"],
        "snapshots": "/usr/local/zelgw/opt/av/quorin/defs/snapshots",
        "active": "/usr/local/zelgw/opt/av/quorin/defs/active",
    }


@needs_root
def test_findings_are_told_as_json(place):
    place.write("[x]\nhttp_timeout_s = 0\nretained_snapshots = 1\nstatus_path = /\n")
    status, text, complaint = run("check", "--json", "--user", CALLER, place.path)
    assert (status, complaint) == (2, "")
    assert json.loads(text) == {
        "file": str(place.path),
        "errors": 1,
        "warnings": 2,
        "notes": 1,
        "findings": [
            {"line": 1, "severity": "warning", "text": 'there are no sections: "[x]" is ignored'},
            {
                "line": 2,
                "severity": "warning",
                "text": "http_timeout_s: 0: no time-out, a stalled mirror stalls the daemon",
            },
            {"line": 3, "severity": "note", "text": "retained_snapshots: 1: only the one in service is kept"},
            {"line": 4, "severity": "error", "text": 'status_path: "/" is a folder: no status file is written'},
        ],
    }
    assert text.count("\n") == 1


@needs_root
@pytest.mark.parametrize(("line", "status"), [("", 0), ("retained_snapshots = 1", 0), ("[x]", 1), ("flavor = /", 2)])
def test_quiet_check_tells_by_its_exit_status_only(place, line, status):
    place.write(line + "\n")
    assert run("check", "--quiet", "--user", CALLER, place.path) == (status, "", "")


def test_output_that_cannot_be_written_fails(place):
    place.write()
    with open("/dev/full", "w") as full:
        done = subprocess.run([TOOL, "show", place.path], stdout=full, stderr=subprocess.PIPE, text=True)
    assert (done.returncode, done.stderr) == (2, "zqu-config: cannot write the output\n")


@pytest.mark.parametrize(
    ("arguments", "complaint"),
    [
        ([], "A subcommand is required"),
        (["check", "--json", "--quiet"], "--json excludes --quiet"),
        (["check", "--timeout", "5"], "--timeout requires --online"),
        (["check", "--online", "--timeout", "0"], "--timeout: Value 0 not in range 1 to 86400"),
        (["check", "a", "b"], "The following argument was not expected: b"),
    ],
)
def test_wrong_command_line_is_refused(arguments, complaint):
    assert run(*arguments) == (2, "", f"zqu-config: {complaint} (see zqu-config --help)\n")


_WITH_CONFIG = 'mount -t tmpfs tmpfs /usr/local; mkdir -p "${1%/*}"; cp "$2" "$1"; shift 2; exec "$@"'


@needs_mounts
def test_default_file_is_the_daemons(place):
    place.write("flavor = v9\n")
    tool = copy_of_tool(place.folder)  # where nothing is mounted over it
    prefix = ["unshare", "--mount", "sh", "-ec", _WITH_CONFIG, "sh", DEFAULT_CONFIG, place.path]
    done = subprocess.run([*prefix, tool, "show"], capture_output=True, text=True, check=True)
    assert f"flavor              v9    ({DEFAULT_CONFIG}:1)\n" in done.stdout


@needs_mounts
def test_what_the_service_unit_forbids_is_told_for_the_default_file(place):
    tool = copy_of_tool(place.folder)

    def findings(*lines):
        place.path.write_text("".join(f"{line}\n" for line in lines))
        prefix = ["unshare", "--mount", "sh", "-ec", _WITH_CONFIG, "sh", DEFAULT_CONFIG, place.path]
        done = subprocess.run([*prefix, tool, "check", "--json", "--user", CALLER], capture_output=True, text=True)
        told = json.loads(done.stdout)["findings"]
        about_unit = ("drop-in of its unit", "hidden from the service")
        return [
            (finding["line"], finding["severity"], finding["text"])
            for finding in told
            if any(words in finding["text"] for words in about_unit)
        ]

    needs = "can be written by the service only with a drop-in of its unit: ReadWritePaths="
    default = SETTINGS["def_root"]
    assert findings(f"def_root = {default}/more", f"status_path = {default}/status.json", "ca_path = /etc/ca.pem") == []
    assert findings("def_root = /srv/defs", "status_path = /srv/defs/status.json") == [
        (1, "note", f'def_root: "/srv/defs" {needs}/srv/defs')
    ]
    assert findings("def_root = /srv/defs", "status_path = /srv/state/status.json") == [
        (1, "note", f'def_root: "/srv/defs" {needs}/srv/defs'),
        (2, "note", f'status_path: "/srv/state/status.json" {needs}/srv/state'),
    ]
    for folder in ("/home", "/root", "/run/user", "/tmp", "/var/tmp"):
        assert findings(f"ca_path = {folder}/x/ca.pem", f"mirror_base_url = file://{folder}/mirror") == [
            (1, "warning", f'ca_path: "{folder}/x/ca.pem" is hidden from the service, as all of {folder} is'),
            (2, "warning", f'mirror_base_url: "{folder}/mirror" is hidden from the service, as all of {folder} is'),
        ]
    place.write("def_root = /srv/defs\n")
    assert "drop-in" not in run("check", "--user", CALLER, place.path)[1]


# ---- What is shipped with it ----


def test_sample_configuration_has_every_default_and_nothing_to_find(tmp_path):
    sample = (REPOSITORY / "packaging" / "zel_quorin_updater.conf").read_text()
    path = tmp_path / "updater.conf"
    path.write_text(sample)
    findings = json.loads(run("check", "--json", "--user", CALLER, path)[1])["findings"]
    about_paths = ("def_root: ", "status_path: ", "user ")  # of this machine
    assert [finding["text"] for finding in findings if not finding["text"].startswith(about_paths)] == [
        f"mirror_base_url: not set: the default is asked, {SETTINGS['mirror_base_url']}"
    ]
    path.write_text(re.sub(r"(?m)^#(?=\S)", "", sample))
    shown = json.loads(run("show", "--json", path)[1])["settings"]
    path.write_text("")
    defaults = json.loads(run("show", "--json", path)[1])["settings"]
    assert {key: entry["value"] for key, entry in defaults.items()} == SETTINGS
    assert {key: entry["value"] for key, entry in shown.items()} == SETTINGS
    assert all(entry["line"] for entry in shown.values())


def test_examples_of_the_manual_page_have_nothing_to_find(tmp_path):
    page = (REPOSITORY / "docs" / "man" / "zel_quorin_updater.conf.5").read_text()
    examples = re.findall(r"^\.Bd.*\n((?:[^.].*\n)+)\.Ed", page, re.MULTILINE)
    assert len(examples) == 4
    path = tmp_path / "updater.conf"
    about_machine = re.compile(r'(def_root|status_path|ca_path): ".*(is missing|cannot be examined)|user ')
    for example in examples:
        path.write_text(example)
        findings = json.loads(run("check", "--json", "--user", CALLER, path)[1])["findings"]
        texts = [finding["text"] for finding in findings if not about_machine.match(finding["text"])]
        airgap = ["mirror_base_url: the mirror is a folder of this machine"]
        assert texts == (airgap if "file:" in example else []), example


_COMPLETE = """
source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_zqu_config
printf '%s\\n' "${COMPREPLY[@]}"
"""


@pytest.mark.parametrize(
    ("words", "completed"),
    [
        (["zqu-config", ""], ["check", "show", "--help", "--version"]),
        (["zqu-config", "s"], ["show"]),
        (["zqu-config", "check", "--"], ["--user", "--online", "--timeout", "--json", "--quiet", "--help"]),
        (["zqu-config", "show", "--"], ["--json", "--help"]),
        (["zqu-config", "check", "--user", "roo"], ["root"]),
        (["zqu-config", "check", "--online", "--timeout", ""], [""]),
        (["zqu-config", "check", "upd"], ["updater.conf"]),
        (["zqu-config", "show", "updater.conf", ""], ["other file", "updater.conf"]),
    ],
)
def test_bash_completes_commands_options_users_and_files(tmp_path, words, completed):
    for name in ("updater.conf", "other file"):
        (tmp_path / name).touch()
    script = REPOSITORY / "packaging" / "bash-completion" / "zqu-config"
    command = ["bash", "-c", _COMPLETE, "bash", script, *words]
    done = subprocess.run(command, capture_output=True, text=True, check=True, cwd=tmp_path)
    assert sorted(done.stdout.splitlines()) == sorted(completed)
    assert done.stderr == ""
