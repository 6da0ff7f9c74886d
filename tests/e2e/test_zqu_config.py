"""zqu-config: how it reads a configuration, compared with the daemon, and what it finds wrong."""

import json
import os
import pathlib
import pwd
import random
import re
import socket
import tempfile
from datetime import datetime, timedelta, timezone

import pytest
import trustme
from builds import REPOSITORY
from gateway import BUILD, SETTINGS, Gateway, configuration, may_mount, preloading
from outcomes import NO_CONNECTION, NO_HOST
from release import HIT
from scripted_server import ScriptedServer, reply
from tools import AS_ROOT, Tool, cases

run = Tool("zqu-config")
DEFAULT_CONFIG = "/usr/local/zelgw/opt/av/quorin/etc/zel_quorin_updater.conf"
CALLER = pwd.getpwuid(os.geteuid()).pw_name
TEXTS = tuple(key for key, value in SETTINGS.items() if isinstance(value, str))
NUMBERS = tuple(key for key in SETTINGS if key not in TEXTS)
REFUSAL = "libcurl refuses the URL"
needs_root = pytest.mark.skipif(not AS_ROOT, reason="takes on another user")
needs_mounts = pytest.mark.skipif(not may_mount(), reason="mounts files over the system's")


def severity_of(finding):
    return re.match(r"[\d: ]*(error|warning|note): ", finding)[1]


def summary(findings):
    found = [severity_of(finding) for finding in findings]
    counts = [(found.count(severity), severity) for severity in ("error", "warning", "note")]
    shown = [f"{count} {severity}{'s' if count > 1 else ''}" for count, severity in counts if count]
    return ", ".join(shown) or "nothing found"


class Configuration:
    """A configuration without findings, except in the lines that a test adds."""

    def __init__(self, base):
        self.base = base
        self.path = base / "updater.conf"
        self.root = base / "defs"
        self.status = base / "status" / "status.json"
        self.root.mkdir()
        self.status.parent.mkdir()
        self.harmless = {"mirror_base_url": "https://mirror.example", "def_root": self.root, "status_path": self.status}

    def write(self, lines=b""):
        """Writes the lines, and behind them the harmless settings of the keys that they do not set."""
        content = lines if isinstance(lines, bytes) else lines.encode()
        keys = [key for key in self.harmless if not re.search(rb"(?m)^%s *=" % key.encode(), content)]
        unset = {key: self.harmless[key] for key in keys}
        self.path.write_bytes(content + configuration(unset).encode())

    def expand(self, text):
        return text.format(base=self.base, path=self.path, root=self.root, status=self.status)

    def check(self, *words, user=CALLER, **options):
        return run("check", "--user", user, *words, self.path, **options)

    def findings(self):
        return json.loads(self.check("--json")[1])["findings"]

    def expect(self, *findings, words=(), user=CALLER, **options):
        """Compares the whole report; a finding is "LINE: severity: text" or " severity: text" without a line."""
        if not AS_ROOT:
            changeable = f" warning: user {CALLER} (the daemon's) can change or replace the file"
            online = [finding for finding in findings if re.match(r" \w+: (the mirror|redirected) ", finding)]
            findings = [*(finding for finding in findings if finding not in online), changeable, *online]
        text = "".join(f"{self.path}:{finding}\n" for finding in findings)
        text += f"{self.path}: {summary(findings)}\n"
        kinds = {severity_of(finding) for finding in findings}
        status = 2 if "error" in kinds else 1 if "warning" in kinds else 0
        found = self.check(*words, user=user, **options)
        # Releases of libcurl give other reasons. Some accept a host, which the tool then refuses itself.
        given = re.sub(r'libcurl refuses the URL \(.*?\)|no host can have the name ".*"', REFUSAL, found[1])
        assert (found[0], given, found[2]) == (status, text, "")


@pytest.fixture
def conf(tmp_path):
    return Configuration(tmp_path)


# ---- Lines ----

# Lines of a configuration, with the escapes of bytes, and below them what is found.
LINES = r"""
# flavor = v3\r                 nothing
\x20\t                          nothing
\tflavor\t=\tv3\r               nothing
engine_version = a=b#c          nothing
flavr = v3                      1: warning: unknown key "flavr" is ignored; the nearest is flavor
Poll-Intervall-s = 7
    1: warning: unknown key "Poll-Intervall-s" is ignored; the nearest is poll_interval_s
proxy = x                       1: warning: unknown key "proxy" is ignored
kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk = x
    1: warning: unknown key "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"...
        is ignored
# first
Flavor = v3
    2: warning: unknown key "Flavor" is ignored; keys are case-sensitive: flavor
[main]                          1: warning: there are no sections: "[main]" is ignored
hello you                       1: warning: no "=" in "hello you": the line is ignored
flavor: v3                      1: warning: flavor is not set here: the line has no "=", and is ignored
; a remark
;flavor = v3
    1: warning: ";" begins no comment; the line is ignored because it has no "="
    2: warning: unknown key ";flavor" is ignored; ";" begins no comment
\x20= v3                        1: warning: no key before the "=": the line is ignored
engine_version = 7 # ours
    1: warning: engine_version: there are no trailing comments, the "#" is part of the value "7 # ours"
engine_version = "7"            1: warning: engine_version: the quotes are part of the value ""7""
engine_version == 7             1: warning: engine_version: a second "=" is part of the value "= 7"
engine_version = $V             1: warning: engine_version: nothing is expanded, "$" is part of the value "$V"
engine_version = 7\\            1: warning: engine_version: lines are not joined, the "\" is part of the value "7\"
\xef\xbb\xbfflavor = v3
    1: warning: the byte order mark \xEF\xBB\xBF is part of the line
    1: warning: unknown key "\xEF\xBB\xBFflavor" is ignored; there is an invisible character beside flavor
engine_version = 7\0
    1: warning: the control byte \x00 is part of the line
    1: warning: engine_version: the status file will not be valid JSON
flavor = v\0
    1: warning: the control byte \x00 is part of the line
    1: error: flavor: the URLs end at the byte \x00: every check fails
mirror_subdir = a\1b
    1: warning: the control byte \x01 is part of the line
    1: error: mirror_subdir: libcurl refuses the URL: every check fails
engine_version = \xff\xc0\xaf           1: warning: engine_version: the status file will not be valid JSON
# old\rflavor = v3
    1: warning: a carriage return in the middle does not end the line: what follows is part of it
# \x1b[31m                      nothing
flavor\xc2\xa0= v3
    1: warning: unknown key "flavor\xC2\xA0" is ignored; there is an invisible character beside flavor
engine_version =\xe2\x80\x8b7\xe3\x80\x80
    1: warning: engine_version: an invisible character is part of the value "\xE2\x80\x8B7\xE3\x80\x80"
flavor = v3
flavor = v4
flavor = v5
    1: warning: flavor is set again on line 2, which wins
    2: warning: flavor is set again on line 3, which wins
poll_interval_s = +900          1: warning: poll_interval_s: "+900" is read as 900, with a sign
retained_snapshots = -4294967294.5
    1: warning: retained_snapshots: "-4294967294.5" is read as 2, with a sign, ".5" is ignored,
        only the low 32 bits are kept
poll_interval_s = 0
poll_jitter_s = 0
    1: warning: poll_interval_s: 0: checks follow each other without a pause
    2: note: poll_jitter_s: gateways that start together ask the mirror together
poll_interval_s = 900
poll_jitter_s = 4294966397
    2: warning: poll_interval_s: with the jitter of up to 4294966396 s the wait wraps around at 2^32 s,
        and may be none
"""


# Lines after which nothing else is checked, and what is found in them.
FATAL = {
    "poll_interval_s = soon\nflavor =\n": ['1: error: poll_interval_s: "soon" does not begin with a digit'],
    "http_timeout_s =\n": ["1: error: http_timeout_s: the empty value does not begin with a digit"],
    "poll_jitter_s = 18446744073709551616\n[x]\n": [
        '1: error: poll_jitter_s: "18446744073709551616" is beyond 64 bits',
        '2: warning: there are no sections: "[x]" is ignored',
    ],
}


@pytest.mark.parametrize("lines, findings", cases(LINES))
def test_line_that_the_daemon_would_swallow_is_reported(conf, lines, findings):
    conf.write(lines.encode().decode("unicode_escape").encode("latin-1"))
    conf.expect(*findings)


@pytest.mark.parametrize("lines", FATAL)
def test_number_that_ends_the_daemon_is_an_error(conf, lines):
    conf.write(lines)
    fatal, *others = FATAL[lines]
    findings = [f"{fatal}: the daemon would end at its start", *others]
    text = "".join(f"{conf.path}:{finding}\n" for finding in findings)
    assert run("check", conf.path) == (2, f"{text}{conf.path}: {summary(findings)}\n", "")
    shown = "1: error: a number without digits or beyond 64 bits: the daemon would end at its start"
    assert run("show", conf.path) == (2, f"{conf.path}:{shown}\n", "")


# ---- Values ----

REFUSED = f"error: {REFUSAL}: every check fails"
OTHER_SCHEME = "warning: the scheme is none of https, http and file"
DIRECTORY = "note: the mirror is a directory of this machine"
NOT_ENCODED = 'warning: nothing is encoded; what comes after the "{}" is not part of the path'
PATH = "warning: has a path; it comes before that of mirror_subdir"
WRAPS = "with the jitter of up to 119 s the wait wraps around at 2^32 s, and may be none"
BLANK = f"{REFUSED}; write %20 for a blank"
# What each value of a key means, one finding in a line.
VALUES = {
    "mirror_base_url": {
        "": "error: empty: every check fails",
        "mirror.example": "warning: no scheme: libcurl guesses http",
        "ftp.mirror.example:8080": "warning: no scheme: libcurl guesses ftp",
        "HTTP://mirror.example": "warning: over http anybody on the way can replace definitions and digests",
        "ftp://mirror.example": OTHER_SCHEME,
        "hkps://mirror.example": 'error: libcurl knows no scheme "hkps": every check fails',
        "file:///media/definitions": DIRECTORY,
        "file://media/defs": f"{REFUSED}; write file:///DIRECTORY",
        "https://": "error: no host: every check fails",
        "https:///av": 'warning: libcurl takes "av" for the host',
        "https://mirror.example:65535": "",
        "https://mirror.example:0": "error: nothing answers at port 0: every check fails",
        "https://%zz": REFUSED,
        "https://%25zz": REFUSED,
        "https://m%41.example": "",
        "https://[fe80::1%25eth0]": "",
        "https://mirror.example:65536": REFUSED,
        "https://[::1]:8443": "",
        "https://[::1": REFUSED,
        "https://mirror%20.example": REFUSED,
        "https://mirror.example/a%20b": PATH,
        "https://mirror.example/a b": BLANK,
        "https://mirror.example//": "note: slashes at the end are left out",
        "https://mirror.example/av": PATH,
        "https://me:secret@mirror.example": "warning: the log shows the URL with its user name and password",
        "https://mirror.example?": NOT_ENCODED.format("?"),
    },
    "mirror_subdir": {
        "//": 'warning: empty: the URLs have a "//" before the file name',
        "/av": "note: slashes at either end are left out",
        "av/": "note: slashes at either end are left out",
        "a b": BLANK,
        "a%20b": "",
        "a#b": NOT_ENCODED.format("#"),
        "gr\u00f6n": "warning: nothing is encoded; bytes beyond ASCII go into the URLs as they are",
    },
    "flavor": {
        "": "warning: empty: it is missing from the names of all files",
        "a/b": 'error: with a "/" the file names become paths: every update fails',
        "a b": BLANK,
        "v?": NOT_ENCODED.format("?"),
    },
    "poll_interval_s": {
        "0": "warning: 0: checks follow each other without a pause except the jitter",
        "59": "warning: the mirror is asked every 59 s",
        "60": "",
        "604800": "",
        "604801": "warning: checks are 7 days apart",
        "4294967177": f"warning: {WRAPS}",
    },
    "poll_jitter_s": {"1": "note: gateways that start together ask the mirror together"},
    "retained_snapshots": {
        "0": "warning: 0: only the one in service is kept, as with 1",
        "1": "note: 1: only the one in service is kept",
        "2147483648": "",
        "2147483651": "warning: too large: with fewer than 3 snapshots, all but the one in service are removed",
    },
    "http_timeout_s": {
        "0": "warning: 0: no time-out, a stalled mirror stalls the daemon",
        "29": "warning: a whole archive has to arrive within 29 s",
        "2147483": "",
        "2147484": "warning: above 2147483: no time-out, a stalled mirror stalls the daemon",
    },
}


@pytest.mark.parametrize("key, value", [(key, value) for key, values in VALUES.items() for value in values])
def test_value_that_means_trouble_is_reported(conf, key, value):
    conf.write(f"{key} = {value}\n")
    found = [finding.partition(": ") for finding in VALUES[key][value].splitlines()]
    conf.expect(*(f"1: {severity}: {key}: {text}" for severity, _, text in found))


URL_ERRORS = [
    (key, value)
    for key in ("mirror_base_url", "mirror_subdir", "flavor")
    for value, findings in VALUES[key].items()
    if re.search("libcurl (refuses|knows no)", findings)
]


@pytest.mark.parametrize("key, value", URL_ERRORS)
def test_url_that_is_an_error_fails_in_the_daemon(tmp_path, key, value):
    gateway, path = real_daemon(tmp_path / "gateway", b"")
    with open(path, "a") as file:
        file.write(f"{key} = {value}\n")
    gateway.run("--config", path, "--once")
    reason = rf": (URL using bad/illegal format or missing URL|Unsupported protocol|{NO_HOST})\n"
    assert re.search(reason, gateway.log_path.read_text())


NOT_SET = f"warning: mirror_base_url: not set: the daemon asks the default, {SETTINGS['mirror_base_url']}; set it"


def test_mirror_that_is_not_set_is_reported(conf):
    del conf.harmless["mirror_base_url"]
    conf.write()
    conf.expect(f" {NOT_SET}")


def test_libarchive_without_zstandard_is_reported(conf):
    conf.write()
    conf.expect()
    warning = "this machine's libarchive has no Zstandard: updates fail if the mirror has .zst archives"
    shim = {"LD_PRELOAD": preloading("libzqu_zstd_shim.so"), "LD_LIBRARY_PATH": str(BUILD)}
    shim["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    conf.expect(f" warning: {warning}", env={**os.environ, **shim})


# ---- The file itself ----


def test_longest_configuration_is_read(conf):
    conf.write()
    conf.path.write_bytes(conf.path.read_bytes().ljust(1048576, b"#"))
    conf.expect()


NO_FILES = {
    "missing": (lambda path: None, "cannot be read: No such file or directory (the daemon would use its defaults)"),
    "directory": (lambda path: path.mkdir(), "is a directory: the daemon would use its defaults and log nothing"),
    "FIFO": (os.mkfifo, "is a FIFO: the daemon would wait at its start until something is written to it"),
    "device": (lambda path: path.symlink_to("/dev/zero"), "is not a regular file"),
    "too long": (lambda path: path.write_bytes(bytes(1048577)), "is longer than 1048576 bytes: it was not checked"),
}


@pytest.mark.parametrize("what", NO_FILES)
def test_what_is_no_readable_file_is_an_error(tmp_path, what):
    """And nothing is waited for."""
    make, trouble = NO_FILES[what]
    path = tmp_path / "updater.conf"
    make(path)
    assert run("check", path) == (2, f"{path}: error: {trouble}\n{path}: 1 error\n", "")
    assert run("show", path) == (2, f"{path}: error: {trouble}\n", "")
    shown = json.loads(run("show", "--json", path)[1])
    assert shown == {"file": str(path), "line": None, "error": trouble}


def test_file_that_everybody_can_write_is_reported(conf):
    conf.write()
    conf.path.chmod(0o666)
    conf.expect(f' warning: "{conf.path}" can be written by everybody')


# ---- Paths ----

# Likewise. Below {base} are the root with its status file, and what other_paths() has put there.
PATHS = r"""
def_root = {base}/missing       1: note: def_root: "{base}/missing" is missing: the daemon makes it
def_root =
    1: error: def_root: empty: the definitions would be in /snapshots; set a directory of their own
def_root = {base}/file          1: error: def_root: "{base}/file" is no directory
def_root = {base}/file/defs     1: error: def_root: "{base}/file/defs" cannot be examined (Not a directory)
def_root = {base}/dangling      1: error: def_root: "{base}/dangling" cannot be examined (No such file or directory)
def_root = {base}/blocked
    1: error: def_root: "{base}/blocked/snapshots" is no directory
    1: error: def_root: "{base}/blocked/active" is a directory: no release can be put into service
    1: error: def_root: "{base}/blocked/active.tmp" is a directory: no release can be put into service
def_root = defs
status_path = status/status.json
    1: warning: def_root: "defs" depends on the directory that the daemon is started in
    2: warning: status_path: "status/status.json" depends on the directory that the daemon is started in
status_path = {root}/activestatus.json          nothing
status_path =                   1: warning: status_path: empty: no status file is written
status_path = {base}/fifo       1: error: status_path: "{base}/fifo" is a FIFO: the daemon waits for a reader
status_path = {base}/blocked    1: error: status_path: "{base}/blocked" is a directory: no status file is written
status_path = {root}/./         1: error: status_path: "{root}/./" is def_root or contains it: no status file is written
def_root = {base}/a/b/c
status_path = {base}/a/b
    1: note: def_root: "{base}/a/b/c" is missing: the daemon makes it
    2: error: status_path: "{base}/a/b" is def_root or contains it: no status file is written
def_root = /..
    1: error: def_root: "/..": the definitions would be in /snapshots; set a directory of their own
status_path = /dev/null         1: warning: status_path: "/dev/null" is not a regular file
status_path = {base}/a/b        1: note: status_path: "{base}/a" is missing: the daemon makes it
status_path = {path}            1: error: status_path: "{path}" is the configuration: the daemon would overwrite it
ca_path = {base}/good.pem       nothing
ca_path = {base}/mixed.pem
    1: error: ca_path: "{base}/mixed.pem" holds no PEM certificate, or a damaged one: no transfer over https succeeds
ca_path = {base}/file
    1: error: ca_path: "{base}/file" holds no PEM certificate, or a damaged one: no transfer over https succeeds
ca_path = {base}/none
    1: error: ca_path: "{base}/none" cannot be examined (No such file or directory): no transfer over https succeeds
ca_path = {root}                1: error: ca_path: "{root}" is not a regular file: no transfer over https succeeds
"""


@pytest.fixture(scope="module")
def certificates():
    """In PEM: an authority's, and one that has expired."""
    yesterday = datetime.now(timezone.utc) - timedelta(days=1)
    authority = trustme.CA()
    return authority.cert_pem.bytes(), authority.issue_cert("x.example", not_after=yesterday).cert_chain_pems[0].bytes()


@pytest.fixture
def other_paths(conf, certificates):
    (conf.base / "file").touch()
    (conf.base / "dangling").symlink_to("nowhere")
    os.mkfifo(conf.base / "fifo")
    for path in ("blocked/active", "blocked/active.tmp"):
        (conf.base / path).mkdir(parents=True)
    (conf.base / "blocked" / "snapshots").touch()
    good, old = certificates
    (conf.base / "good.pem").write_bytes(good + old)
    damaged = b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
    (conf.base / "mixed.pem").write_bytes(good + damaged)


@pytest.mark.parametrize("lines, findings", cases(PATHS))
def test_path_that_cannot_serve_is_reported(conf, other_paths, lines, findings):
    conf.write(conf.expand(lines))
    conf.expect(*map(conf.expand, findings), cwd=conf.base)


# Options of a file system on which no update has room, and the reason.
NO_SPACE = "No space left on device"
NO_ROOM = {"ro": "Read-only file system", "size=4k": NO_SPACE, "nr_inodes=1": NO_SPACE}
_ON_SMALL_DISK = """
mount -t tmpfs -o "$1,mode=777" tmpfs "$2"
head -c 4096 /dev/zero 2>/dev/null >"$2/full" || :
shift 2; exec "$@"
"""


@needs_mounts
@pytest.mark.parametrize("options", NO_ROOM)
@pytest.mark.parametrize("user", ["root", "nobody"])
def test_root_without_room_is_an_error(open_conf, options, user):
    conf = open_conf
    (conf.base / "more").mkdir()
    conf.write(f"def_root = {conf.base}/more\nstatus_path = {conf.root}/more/status.json\n")
    for disk in ("more", "defs"):
        prefix = ["unshare", "--mount", "sh", "-c", _ON_SMALL_DISK, "sh", options, conf.base / disk]
        text = conf.check(prefix=prefix, user=user)[1]
        missing = f'"{conf.root}/more" is missing, and user {user} cannot make it in "{conf.root}"'
        of_root = f'{conf.path}:1: error: def_root: "{conf.base}/more" cannot be written by user {user}'
        for line, where in ((of_root, "more"), (f"{conf.path}:2: error: status_path: {missing}", "defs")):
            assert (f"{line} ({NO_ROOM[options]})\n" in text) == (disk == where)


def test_status_left_behind_by_a_moved_root_is_reported(conf):
    left = 'warning: status_path: "{}" does not follow def_root, which is elsewhere'
    elsewhere = f"{SETTINGS['def_root']}/x/../active.json"
    conf.write(f"def_root = {conf.root}\nstatus_path = {elsewhere}\n")
    assert f"{conf.path}:2: {left.format(elsewhere)}\n" in conf.check()[1]
    conf.path.write_text(f"def_root = {conf.root}\nmirror_base_url = https://mirror.example\n")
    assert f"{conf.path}:1: {left.format(SETTINGS['status_path'])}\n" in conf.check()[1]


@pytest.mark.parametrize("inside", ["active/status.json", "./snapshots//status.json", "active.tmp"])
def test_status_in_the_way_of_the_store_is_an_error(conf, inside):
    conf.write(f"status_path = {conf.root}/{inside}\n")
    name = re.search(r"active.tmp|active|snapshots", inside)[0]
    status, text, _ = conf.check()
    line = f'status_path: "{conf.root}/{inside}" is in the way of "{conf.root}/{name}"'
    assert (status, f"{conf.path}:1: error: {line}\n" in text) == (2, True)


# ---- The service's user ----


@pytest.fixture
def open_conf():
    """A configuration in a place that everybody may enter, as tmp_path is not."""
    with tempfile.TemporaryDirectory(prefix="zqu-config-") as base:
        os.chmod(base, 0o755)
        yield Configuration(pathlib.Path(base))


@needs_root
def test_what_the_user_may_not_do_is_an_error(open_conf):
    conf = open_conf
    secret = conf.base / "ca.pem"
    secret.touch()
    secret.chmod(0o600)
    conf.status.touch()
    conf.write(f"ca_path = {secret}\n")
    conf.path.chmod(0o600)
    denied = "by user nobody (Permission denied)"
    conf.expect(
        f'1: error: ca_path: "{secret}" cannot be read {denied}: no transfer over https succeeds',
        f'3: error: def_root: "{conf.root}" cannot be written {denied}',
        f'4: error: status_path: "{conf.status}" cannot be written {denied}',
        " error: user nobody may not read the file (Permission denied): the daemon would use its defaults",
        user="nobody",
    )
    conf.root.rmdir()
    conf.status.unlink()
    conf.status.parent.rmdir()
    conf.write()
    conf.path.chmod(0o644)
    refused = f'is missing, and user nobody cannot make it in "{conf.base}" (Permission denied)'
    conf.expect(
        f'2: error: def_root: "{conf.root}" {refused}',
        f'3: error: status_path: "{conf.status.parent}" {refused}',
        user="nobody",
    )


@needs_root
def test_user_may_write_all_but_the_file(open_conf):
    conf = open_conf
    nobody = pwd.getpwnam("nobody")
    for path in (conf.root, conf.status.parent):
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    conf.write()
    conf.expect(user="nobody")
    conf.base.chmod(0o1777)
    conf.expect(user="nobody")
    conf.base.chmod(0o755)
    os.chown(conf.path, nobody.pw_uid, nobody.pw_gid)
    conf.expect(" warning: user nobody (the daemon's) can change or replace the file", user="nobody")


_WITH_USERS = 'mount --bind "$1" /etc/passwd; mount --bind "$2" /etc/group; shift 2; exec "$@"'


@needs_mounts
def test_service_user_is_the_default_with_all_groups(open_conf):
    """A user of whom the root is writable by a supplementary group only."""
    conf = open_conf
    users, groups = conf.base / "passwd", conf.base / "group"
    users.write_text("root:x:0:0::/:/bin/sh\nzel-quorin:x:64001:64001::/:/bin/sh\n")
    groups.write_text("root:x:0:\nzel-quorin:x:64001:\nothers:x:64002:zel-quorin\n")
    for writable in (conf.root, conf.status.parent):
        os.chown(writable, 0, 64002)
        writable.chmod(0o770)
    conf.write()
    prefix = ("unshare", "--mount", "sh", "-ec", _WITH_USERS, "sh", users, groups)
    assert run("check", conf.path, prefix=prefix) == (0, f"{conf.path}: nothing found\n", "")
    groups.write_text("root:x:0:\nzel-quorin:x:64001:\nothers:x:64002:\n")
    status, text, _ = run("check", conf.path, prefix=prefix)
    assert status == 2
    assert f'def_root: "{conf.root}" cannot be written by user zel-quorin (Permission denied)\n' in text


def test_unknown_user_is_refused(conf):
    conf.write()
    assert conf.check(user="no such") == (2, "", "zqu-config: there is no user no such\n")


def as_nobody(conf, *words, user):
    """The report that another user gets, without the configuration's name, and the exit status."""
    nobody = pwd.getpwnam("nobody")
    tool = run.copied_to(conf.base)
    code, out, err = tool("check", *words, "--user", user, conf.path, user=nobody.pw_uid, group=nobody.pw_gid)
    assert err == ""
    return code, out.replace(str(conf.path), "").splitlines()


NOT_YOURS = "cannot be read by you (user nobody): run as root"
UNASKED = ": note: what user root may read and write was not checked: run as root"


@needs_root
def test_what_the_caller_cannot_read_is_no_error(open_conf):
    """Nor that it cannot write where the daemon can. But the daemon's own user is checked for itself."""
    conf = open_conf
    conf.write()
    assert as_nobody(conf, user="root") == (0, [UNASKED, ": 1 note"])
    denied = "cannot be written by user nobody (Permission denied)"
    places = {"2: error: def_root": conf.root, "3: error: status_path": conf.status.parent}
    errors = [f':{place}: "{path}" {denied}' for place, path in places.items()]
    assert as_nobody(conf, user="nobody") == (2, [*errors, ": 2 errors"])
    conf.path.chmod(0o600)
    assert as_nobody(conf, user="root") == (1, [f": warning: {NOT_YOURS}; nothing was checked", ": 1 warning"])
    ends = "may not read the file (Permission denied): the daemon would use its defaults"
    assert as_nobody(conf, user="nobody") == (2, [f": error: user nobody {ends}", ": 1 error"])
    nobody = pwd.getpwnam("nobody").pw_uid
    shown = (2, f"{conf.path}: error: {NOT_YOURS}\n", "")
    assert run.copied_to(conf.base)("show", conf.path, user=nobody, group=nobody) == shown


@needs_root
def test_paths_that_the_caller_cannot_read_are_named(open_conf):
    conf = open_conf
    closed = conf.base / "closed"
    closed.mkdir(mode=0o700)
    ca = conf.base / "ca.pem"
    ca.touch(mode=0o600)
    lines = {"ca_path": ca, "def_root": closed / "defs", "status_path": closed / "status.json"}
    conf.write(configuration(lines))
    unchecked = f"{NOT_YOURS}; it was not checked"
    findings = [f':{number}: warning: {key}: "{lines[key]}" {unchecked}' for number, key in enumerate(lines, start=1)]
    unasked = f': warning: the mirror was not asked: "{ca}" {NOT_YOURS}'
    assert as_nobody(conf, "--online", user="root") == (1, [*findings, UNASKED, unasked, ": 4 warnings, 1 note"])
    conf.write(f"mirror_base_url = file://{closed}\n")
    unasked = f': warning: the mirror was not asked: "{closed}/{SETTINGS["mirror_subdir"]}/{HIT}" {NOT_YOURS}'
    assert as_nobody(conf, "--online", user="root")[1][-2:] == [unasked, ": 1 warning, 2 notes"]


# ---- The mirror ----


@pytest.fixture
def online(conf, nginx, mirror):
    """A configuration with a mirror that has no release yet."""
    conf.write(f"mirror_base_url = {nginx.url()}\nmirror_subdir = {mirror.subdir}\nca_path = {nginx.ca_path}\n")
    return conf


FAILS = " error: the mirror does not serve a release: {}"


def test_mirror_that_answers_is_shown_with_its_release(online, mirror):
    mirror.publish("1001")
    note = ' note: the mirror answers: release "1001", archive "antivir-v2-1001.cab"'
    online.expect(note, words=["--online", "--timeout", "300000000w"])


def test_mirror_is_asked_with_standard_descriptors_closed(online, mirror):
    mirror.publish("1001")
    for closed in ("0", "1", "2", "012"):
        redirections = " ".join(f"{descriptor}>&-" for descriptor in closed)
        prefix = ["sh", "-c", f'exec "$@" {redirections}', "sh"]
        assert (closed, online.check("--quiet", "--online", prefix=prefix)[0]) == (closed, 0 if AS_ROOT else 1)


def test_mirror_that_fails_is_an_error_with_the_reason(online, nginx, mirror, closed_port):
    """And no text of the mirror reaches a terminal as it is."""
    mirror.write(HIT, "defId = \n")
    online.expect(FAILS.format(f"{HIT} names no release"), words=["--online"])
    mirror.write(HIT, "defId = \u009b\u202e\n")
    url = f"{nginx.url()}/{mirror.subdir}/antivir-v2-c-\\xC2\\x9B\\xE2\\x80\\xAE.ini"
    online.expect(FAILS.format(f"GET {url}: HTTP response code said error: 404"), words=["--online"])
    url = f"https://127.0.0.1:{closed_port}"
    online.write(f"mirror_base_url = {url}\nmirror_subdir = d\n")
    online.expect(FAILS.format(f"GET {url}/d/{HIT}: {NO_CONNECTION}"), words=["--online"])
    with ScriptedServer() as proxy:
        proxy.script[f"127.0.0.1:{closed_port}"] = [reply(b"", "407 Proxy Authentication Required")]
        prefix = ["env", f"https_proxy=http://127.0.0.1:{proxy.port}", "no_proxy="]
        reason = "HTTP response code said error: 407 by the proxy"
        online.expect(FAILS.format(f"GET {url}/d/{HIT}: {reason}"), words=["--online"], prefix=prefix)


def test_mirror_that_stalls_is_given_up(conf):
    with socket.create_server(("127.0.0.1", 0)) as stalling:
        conf.write(f"mirror_base_url = https://127.0.0.1:{stalling.getsockname()[1]}\n")
        conf.expect(" error: the mirror has not answered within 1 s", words=["--online", "--timeout", "1"])


def test_waiting_is_shown_on_a_terminal_and_cleared(conf):
    with socket.create_server(("127.0.0.1", 0)) as stalling:
        conf.write(f"mirror_base_url = https://127.0.0.1:{stalling.getsockname()[1]}\n")
        words = ["check", "--user", CALLER, "--online", "--timeout", "3", conf.path]
        code, shown = run.on_terminal("stderr", *words)
        line = b"\x1b[Kzqu-config: asking the mirror: 0 MB\r"
        assert (code, shown) == (2, shown.count(line) * line + b"\x1b[K")
        assert shown.count(line) > 1
        assert run.on_terminal("stderr", *words, "--quiet") == (2, b"")


def test_redirect_to_http_is_a_warning_with_the_address(conf, scripted):
    """Also when what follows fails."""
    with ScriptedServer() as plain:
        conf.write(f"mirror_base_url = {scripted.url}\nmirror_subdir = defs\nca_path = {scripted.ca_path}\n")
        address = f"{plain.base()}/{HIT}"
        scripted.server.script = {HIT: [reply(b"", "302 Found", f"Location: {address}")]}
        warning = f" warning: redirected from https to {address}: anybody on the way can change the answer"
        plain.script = {HIT: [reply(b"", "404 Not Found")]}
        fails = FAILS.format(f"GET {scripted.url}/defs/{HIT}: HTTP response code said error: 404")
        conf.expect(fails, warning, words=["--online"])


# ---- Compared with the daemon ----


# Lines that the daemon's own reader was tried with, and what stands before and behind an equals sign in them.
CORPUS = (REPOSITORY / "tests" / "fuzz" / "corpus" / "fuzz_config").iterdir()
LINES_TRIED = sorted({line for path in CORPUS for line in path.read_bytes().split(b"\n")})
KEYS = [key.encode() + blank for key in SETTINGS for blank in (b"", b" \t\r", b"\0")]
KEYS += [line.partition(b"=")[0] for line in LINES_TRIED]
VALUES_TRIED = [line.partition(b"=")[2] for line in LINES_TRIED]


def nasty_file(chooser):
    lines = [chooser.choice(KEYS) + b"=" + chooser.choice(VALUES_TRIED) for _ in range(chooser.randrange(9))]
    lines += chooser.choices(LINES_TRIED, k=chooser.randrange(4))
    return b"\n".join(chooser.sample(lines, len(lines))) + chooser.choice([b"", b"\n"])


def shown_of(base, contents):
    """What "show --json" says of files with these contents."""
    for number, content in enumerate(contents):
        (base / f"{number:x}").write_bytes(content)
    status, text, complaint = run("show", "--json", *(f"{number:x}" for number in range(len(contents))), cwd=base)
    assert (status, complaint) == (2, "")
    return [json.loads(line) for line in text.splitlines()]


def picked(content, shown):
    """The lines of a configuration that are shown as origins of settings, or that end the daemon."""
    lines = content.split(b"\n")
    numbers = [shown["line"]] if "error" in shown else [entry["line"] for entry in shown["settings"].values()]
    return b"\n".join(lines[number - 1] for number in sorted(filter(None, numbers)))


def test_settings_of_nasty_files_come_from_their_lines(tmp_path, record_property):
    """A file of only the lines that are shown as origins gives the same settings. A line that ends the daemon does so
    alone, and the lines before it do not."""
    chooser = random.Random(20261121)
    contents = [nasty_file(chooser) for _ in range(2000)]
    shown = shown_of(tmp_path, contents)
    again = shown_of(tmp_path, [picked(content, entry) for content, entry in zip(contents, shown)])
    for first, second in zip(shown, again):
        values = [{key: entry["value"] for key, entry in each.get("settings", {}).items()} for each in (first, second)]
        assert values[0] == values[1]
        assert first.get("error") == second.get("error")
    ended = [number for number, entry in enumerate(shown) if "error" in entry]
    assert 200 < len(ended) < 1800
    before = [b"\n".join(contents[number].split(b"\n")[: shown[number]["line"] - 1]) for number in ended]
    assert not any("error" in entry for entry in shown_of(tmp_path, [*before, b"poll_jitter_s = x"])[:-1])
    record_property("configurations_read_as_by_the_daemon", len(contents))


def real_daemon(base, content):
    """A gateway whose daemon reads these bytes, with paths that do no harm behind them."""
    base.mkdir()
    gateway = Gateway(base)
    harmless = {"mirror_base_url": "file:///nowhere", "def_root": gateway.root, "status_path": gateway.status_path}
    path = base / "updater.conf"
    path.write_bytes(content + b"\n" + configuration(harmless).encode())
    return gateway, path


def test_daemon_does_what_is_shown_for_nasty_files(tmp_path):
    chooser = random.Random(1121)
    for number in range(40):
        content = nasty_file(chooser).decode(errors="ignore").encode()
        gateway, path = real_daemon(tmp_path / f"{number}", content)
        status, text, _ = run("show", "--json", path)
        shown = json.loads(text)
        assert (gateway.run("--config", path, "--once").returncode == 0) == (status == 0) == ("error" not in shown)
        if status == 0:
            url = shown["derived"]["hit_ini_url"].split("\0")[0]
            assert f"\nerr GET {url}".encode() in b"\n" + gateway.log_path.read_bytes(), content


# ---- Output ----


def test_settings_are_shown_with_their_origin(conf):
    """And with the URL and the paths that follow."""
    conf.path.write_text("flavor = v2\nflavor = v3\npoll_interval_s = 60\n#\nengine_version = \u00e9\x1b[31m\n")
    shown = {"flavor": "v3", "poll_interval_s": "60", "engine_version": "\u00e9\\x1B[31m"}
    origins = {"flavor": f"{conf.path}:2", "poll_interval_s": f"{conf.path}:3", "engine_version": f"{conf.path}:5"}
    settings = "".join(
        f"{key:<20}{shown.get(key, value)}    ({origins.get(key, 'default')})\n" for key, value in SETTINGS.items()
    )
    url = f"{SETTINGS['mirror_base_url']}/{SETTINGS['mirror_subdir']}/antivir-v3-hit.ini"
    root = SETTINGS["def_root"]
    assert run("show", conf.path) == (
        0,
        f"{settings}\n"
        f"hit INI             {url}\n"
        f"definition files    antivir-v3.def\n"
        f"                    aivsecon-v3.def\n"
        f"snapshots           {root}/snapshots\n"
        f"in service          {root}/active\n",
        "",
    )
    assert json.loads(run("show", "--json", conf.path)[1])["derived"] == {
        "hit_ini_url": url,
        "definition_files": ["antivir-v3.def", "aivsecon-v3.def"],
        "snapshots": f"{root}/snapshots",
        "active": f"{root}/active",
    }


@needs_root
def test_findings_are_given_as_json(conf):
    conf.write("[x]\nhttp_timeout_s = 0\nretained_snapshots = 1\nstatus_path = /usr\n")
    status, text, complaint = conf.check("--json")
    assert (status, complaint, text.count("\n")) == (2, "", 1)
    findings = [
        (1, "warning", 'there are no sections: "[x]" is ignored'),
        (2, "warning", "http_timeout_s: 0: no time-out, a stalled mirror stalls the daemon"),
        (3, "note", "retained_snapshots: 1: only the one in service is kept"),
        (4, "error", 'status_path: "/usr" is a directory: no status file is written'),
    ]
    counts = {"errors": 1, "warnings": 2, "notes": 1}
    found = [{"line": line, "severity": severity, "text": text} for line, severity, text in findings]
    assert json.loads(text) == {"file": str(conf.path), **counts, "findings": found}


@needs_root
@pytest.mark.parametrize(("line", "status"), [("", 0), ("[x]", 1), ("flavor = /", 2)])
def test_quiet_check_has_its_exit_status_only(conf, line, status):
    conf.write(line + "\n")
    assert conf.check("--quiet") == (status, "", "")


_WITH_CONFIG = 'mount -t tmpfs tmpfs /usr/local; mkdir -p "${1%/*}"; cp "$2" "$1"; shift 2; exec "$@"'


@pytest.fixture
def default_run(conf):
    """Runs the tool where the configuration is the default file."""
    tool = run.copied_to(conf.base)  # where nothing is mounted over it
    prefix = ["unshare", "--mount", "sh", "-ec", _WITH_CONFIG, "sh", DEFAULT_CONFIG, conf.path]
    return lambda *words: tool(*words, prefix=prefix)


@needs_mounts
def test_what_the_service_unit_forbids_is_reported(conf, default_run):
    """For the default file only."""

    def findings(**settings):
        conf.path.write_text(configuration(settings))
        found = json.loads(default_run("check", "--json", "--user", CALLER)[1])["findings"]
        about_unit = [each for each in found if re.search("drop-in of its unit|hidden from the service", each["text"])]
        return [f"{each['line']}: {each['severity']}: {each['text']}" for each in about_unit]

    drop_in = '{}: note: {}: "{}" cannot be written by the service without a drop-in of its unit: ReadWritePaths={}'
    hidden = '{}: warning: {}: "{}" is hidden from the service, as all of {} is'
    default = SETTINGS["def_root"]
    inside = {"def_root": f"{default}/more", "status_path": f"{default}/status.json", "ca_path": "/etc/ca.pem"}
    assert findings(**inside) == []
    of_root = drop_in.format(1, "def_root", "/srv/defs", "/srv/defs")
    assert findings(def_root="/srv/defs", status_path="/srv/defs/status.json") == [of_root]
    of_status = drop_in.format(2, "status_path", "/srv/state/status.json", "/srv/state")
    assert findings(def_root="/srv/defs", status_path="/srv/state/status.json") == [of_root, of_status]
    for top in ("/home", "/root", "/run/user", "/tmp", "/var/tmp"):
        assert findings(ca_path=f"{top}/x/ca.pem", mirror_base_url=f"file://{top}/mirror") == [
            hidden.format(1, "ca_path", f"{top}/x/ca.pem", top),
            hidden.format(2, "mirror_base_url", f"{top}/mirror", top),
        ]
    conf.write("def_root = /srv/defs\n")
    assert "drop-in" not in conf.check()[1]


# ---- What is shipped with it ----


def test_sample_configuration_has_every_default(conf):
    """The only finding is the warning that the mirror is not set. Only the jitter is set: its
    default does not spread gateways."""
    sample = (REPOSITORY / "packaging" / "zel_quorin_updater.conf").read_text()
    conf.path.write_text(sample)
    about_paths = ("def_root: ", "status_path: ", "user ")  # of this machine
    found = [finding for finding in conf.findings() if not finding["text"].startswith(about_paths)]
    assert [f"{finding['severity']}: {finding['text']}" for finding in found] == [NOT_SET]
    assert re.findall(r"(?m)^[^#\n].*", sample) == ["poll_jitter_s = 119"]
    conf.path.write_text(re.sub(r"(?m)^#(?=\S)", "", sample))
    shown = json.loads(run("show", "--json", conf.path)[1])["settings"]
    conf.path.write_text("")
    defaults = json.loads(run("show", "--json", conf.path)[1])["settings"]
    assert {key: entry["value"] for key, entry in defaults.items()} == SETTINGS
    assert {key: entry["value"] for key, entry in shown.items()} == {**SETTINGS, "poll_jitter_s": 119}
    assert all(entry["line"] for entry in shown.values())


def test_examples_of_the_manual_page_have_no_findings(conf):
    page = (REPOSITORY / "docs" / "man" / "zel_quorin_updater.conf.5").read_text()
    examples = re.findall(r"^\.Bd.*\n((?:[^.].*\n)+)\.Ed", page, re.MULTILINE)
    assert len(examples) == 4
    about_machine = re.compile(r'(def_root|status_path|ca_path): ".*(is missing|cannot be (examined|written))|user ')
    for example in examples:
        conf.path.write_text(example)
        texts = [finding["text"] for finding in conf.findings() if not about_machine.match(finding["text"])]
        airgap = ["mirror_base_url: the mirror is a directory of this machine"]
        assert texts == (airgap if "file:" in example else []), example
