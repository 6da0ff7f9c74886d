"""zqu-status: its verdict on everything that a gateway can look like, and the four forms that it gives it in."""

import json
import os
import pty
import pwd
import re
import shutil
import socket
import stat
import subprocess
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

import pytest
from builds import REPOSITORY
from gateway import BUILD, may_mount, wait_for
from release import good_files

TOOL = BUILD / "zqu-status"
HEADER = (REPOSITORY / "tools" / "zqu_status" / "findings.hpp").read_text()
FINDINGS = set(re.findall(r'"(\w+)"', HEADER.partition("finding_names{")[2].partition("}")[0]))
EXITS = {"ok": 0, "warning": 1, "critical": 2, "unknown": 3}
HOUR = 3600
DAY = 24 * HOUR
LONGEST = 900 + 120 + 2 * (3 * 60 + 300)  # between two checks, with the gateway's settings
# Without these root may read everything.
WITHOUT_OVERRIDES = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
FIRST, SECOND = "antivir-v2.def", "aivsecon-v2.def"


def run(*args, prefix=(), **options):
    done = subprocess.run([*prefix, TOOL, *args], capture_output=True, timeout=60, **options)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def utc(epoch):
    return datetime.fromtimestamp(epoch, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


class Watched:
    """A gateway with release 1001 in service by the daemon's own doing, looked at by the tool."""

    def __init__(self, gateway, mirror):
        self.gateway, self.mirror = gateway, mirror
        self.root, self.status_path = gateway.root, gateway.status_path
        self.link = gateway.root / "active"
        self.snapshot = gateway.root / "snapshots" / "1001"
        mirror.publish("1001")
        gateway.run_once()

    def run(self, *args, **options):
        return run("--config", self.gateway.config_path, *args, **options)

    def report(self, *args, **options):
        code, out, err = self.run("--json", *args, **options)
        assert (code, err) == (0, "")
        return json.loads(out)

    def found(self, *args, **options):
        return [(finding["finding"], finding["verdict"]) for finding in self.report(*args, **options)["findings"]]

    def rewrite(self, **members):
        """Changes members of the status file, which stays as the daemon lays it out."""
        text = self.status_path.read_text()
        for name, value in members.items():
            text, count = re.subn(rf'("{name}": ).*?(,?)\n', lambda m: m[1] + json.dumps(value) + m[2] + "\n", text)
            assert count == 1
        self.status_path.write_text(text)

    def published(self, epoch):
        os.utime(self.link, (epoch, epoch), follow_symlinks=False)

    def point(self, target):
        self.link.unlink()
        self.link.symlink_to(target)
        self.published(int(time.time()) - HOUR)

    def wreck_status(self, content):
        self.status_path.write_bytes(content if isinstance(content, bytes) else content.encode())


@pytest.fixture
def watched(gateway, mirror):
    return Watched(gateway, mirror)


def replace_by(path, make):
    shutil.rmtree(path) if path.is_dir() and not path.is_symlink() else path.unlink()
    make(path)


def listen(path):
    here = os.open(path.parent, os.O_PATH)  # the path of a socket has to be short
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(f"/proc/self/fd/{here}/{path.name}")
    os.close(here)


def link_away(path, elsewhere):
    """Moves path, and leaves a link in its place."""
    path.rename(elsewhere)
    path.symlink_to(elsewhere)


def keep_status_below_the_root(w):
    w.status_path = w.root / "manifest" / "status.json"
    w.gateway.settings["status_path"] = w.status_path
    w.gateway.run_once()


def other_setting(name, value):
    return lambda w: w.gateway.settings.update({name: value})


# How a gateway can look, what is found then, the gravest first, and how the gravest reads.
CASES = {
    "whole": (lambda w: None, [], ""),
    "malformed number": (
        other_setting("poll_interval_s", "often"),
        [("config_malformed", "critical")],
        "the configuration {config} holds a malformed number",
    ),
    "number too large": (
        other_setting("http_timeout_s", "99999999999999999999"),
        [("config_malformed", "critical")],
        "the configuration {config} holds a malformed number",
    ),
    "no mirror": (
        other_setting("mirror_base_url", ""),
        [("config_unusable", "warning")],
        "mirror_base_url is not set (the updater will idle, performing no checks)",
    ),
    "no flavor": (
        other_setting("flavor", ""),
        [("definition_missing", "critical"), ("definition_missing", "critical"), ("config_unusable", "warning")],
        "antivir-.def is missing from the snapshot in service",
    ),
    "other flavor": (
        other_setting("flavor", "v3"),
        [("definition_missing", "critical"), ("definition_missing", "critical")],
        "antivir-v3.def is missing from the snapshot in service",
    ),
    "no link": (
        lambda w: w.link.unlink(),
        [("active_missing", "critical")],
        "no definitions are in service: there is no {root}/active",
    ),
    "no root": (
        lambda w: shutil.rmtree(w.root),
        [("active_missing", "critical")],
        "no definitions are in service: there is no {root}/active",
    ),
    "file for a link": (
        lambda w: replace_by(w.link, lambda path: path.write_text("")),
        [("active_no_link", "critical")],
        "{root}/active is no link",
    ),
    "folder for a link": (
        lambda w: replace_by(w.link, lambda path: path.mkdir()),
        [("active_no_link", "critical")],
        "{root}/active is no link",
    ),
    "dangling link": (
        lambda w: shutil.rmtree(w.snapshot),
        [("active_dangling", "critical")],
        "{root}/active leads nowhere: snapshots/1001 is no directory",
    ),
    "file for a snapshot": (
        lambda w: replace_by(w.snapshot, lambda path: path.write_text("")),
        [("active_dangling", "critical")],
        "{root}/active leads nowhere: snapshots/1001 is no directory",
    ),
    "link to itself": (
        lambda w: w.point("active"),
        [("active_dangling", "critical"), ("version_differs", "warning")],
        "{root}/active leads nowhere: active is no directory",
    ),
    "link to a file": (
        lambda w: w.point(f"snapshots/1001/{FIRST}"),
        [("active_dangling", "critical"), ("version_differs", "warning")],
        f"{{root}}/active leads nowhere: snapshots/1001/{FIRST} is no directory",
    ),
    "link out of the root": (
        lambda w: w.point("/"),
        [("active_outside", "critical")],
        "{root}/active leads to /, which is no snapshot",
    ),
    "link to the root": (
        lambda w: w.point("snapshots/.."),
        [("active_outside", "critical")],
        "{root}/active leads to snapshots/.., which is no snapshot",
    ),
    "link below a snapshot": (
        lambda w: ((w.snapshot / "1001").mkdir(), w.point("snapshots/1001/1001")),
        [("active_outside", "critical")],
        "{root}/active leads to snapshots/1001/1001, which is no snapshot",
    ),
    "snapshot a link": (
        lambda w: link_away(w.snapshot, w.gateway.folder / "elsewhere"),
        [("active_outside", "critical")],
        "{root}/active leads to snapshots/1001, which is no snapshot",
    ),
    "link by a longer way": (lambda w: w.point("snapshots/./1001"), [], ""),
    "link by the whole path": (lambda w: w.point(w.snapshot), [], ""),
    "root a link": (lambda w: link_away(w.root, w.gateway.folder / "elsewhere"), [], ""),
    "root a link that leads nowhere": (
        lambda w: replace_by(w.root, lambda path: path.symlink_to("nowhere")),
        [("directory_kind", "critical"), ("active_missing", "critical")],
        "{root} leads nowhere",
    ),
    "root a file": (
        lambda w: replace_by(w.root, lambda path: path.write_text("")),
        [("directory_kind", "critical"), ("active_missing", "critical")],
        "{root} is no directory",
    ),
    "snapshots a link": (
        lambda w: link_away(w.root / "snapshots", w.gateway.folder / "elsewhere"),
        [("directory_kind", "critical")],
        "{root}/snapshots is a link",
    ),
    "snapshots a link that leads nowhere": (
        lambda w: replace_by(w.root / "snapshots", lambda path: path.symlink_to("nowhere")),
        [("directory_kind", "critical"), ("active_dangling", "critical")],
        "{root}/snapshots is a link",
    ),
    "snapshots a file": (
        lambda w: replace_by(w.root / "snapshots", lambda path: path.write_text("")),
        [("directory_kind", "critical"), ("active_dangling", "critical")],
        "{root}/snapshots is no directory",
    ),
    "manifest a link": (
        lambda w: (keep_status_below_the_root(w), link_away(w.root / "manifest", w.gateway.folder / "elsewhere")),
        [("directory_kind", "critical")],
        "{root}/manifest is a link",
    ),
    "other release": (
        lambda w: (shutil.copytree(w.snapshot, w.root / "snapshots" / "999"), w.point("snapshots/999")),
        [("version_differs", "warning")],
        "active leads to 999, but the last check left 1001",
    ),
    "release just published, its status still to come": (lambda w: w.rewrite(active_version="1000"), [], ""),
    "release that no check knows of": (
        lambda w: (
            w.rewrite(active_version="", last_error="defId fetch failed"),
            w.published(int(time.time()) - HOUR),
        ),
        [("check_failed", "warning"), ("version_differs", "warning")],
        "the last check failed: defId fetch failed",
    ),
    "definition gone": (
        lambda w: (w.snapshot / SECOND).unlink(),
        [("definition_missing", "critical")],
        f"{SECOND} is missing from the snapshot in service",
    ),
    "definition a link": (
        lambda w: replace_by(w.snapshot / FIRST, lambda path: path.symlink_to(SECOND)),
        [("definition_not_regular", "critical")],
        f"{FIRST} in the snapshot in service is no regular file",
    ),
    "definition a folder": (
        lambda w: replace_by(w.snapshot / SECOND, lambda path: path.mkdir()),
        [("definition_not_regular", "critical")],
        f"{SECOND} in the snapshot in service is no regular file",
    ),
    "definition empty": (
        lambda w: os.truncate(w.snapshot / SECOND, 0),
        [("definition_empty", "warning")],
        f"{SECOND} in the snapshot in service is empty",
    ),
    "no status": (
        lambda w: w.status_path.unlink(),
        [("status_missing", "critical")],
        "the status file {status} is missing",
    ),
    "no folder of the status": (
        lambda w: shutil.rmtree(w.status_path.parent),
        [("status_missing", "critical")],
        "the status file {status} is missing",
    ),
    "status not wanted": (
        other_setting("status_path", ""),
        [("status_missing", "critical")],
        "the status file  is missing",
    ),
    "status a folder": (
        lambda w: replace_by(w.status_path, lambda path: path.mkdir()),
        [("status_not_regular", "critical")],
        "the status file {status} is no regular file",
    ),
    "status a link": (
        lambda w: link_away(w.status_path, w.gateway.folder / "elsewhere"),
        [("status_not_regular", "critical")],
        "the status file {status} is no regular file",
    ),
    "status empty": (
        lambda w: w.wreck_status(""),
        [("status_unfinished", "unknown")],
        "the status file {status} is empty",
    ),
    "status a socket": (
        lambda w: replace_by(w.status_path, listen),
        [("status_not_regular", "critical")],
        "the status file {status} is no regular file",
    ),
    "status a device": (
        other_setting("status_path", "/dev/zero"),
        [("status_not_regular", "critical")],
        "the status file /dev/zero is no regular file",
    ),
    "status too long": (
        lambda w: w.wreck_status(w.status_path.read_text().ljust(65537)),
        [("status_too_long", "unknown")],
        "the status file {status} is not looked at: it is longer than 65536 bytes",
    ),
    "status as long as may be": (lambda w: w.wreck_status(w.status_path.read_text().ljust(65536)), [], ""),
    "last check in the future": (
        lambda w: w.rewrite(last_check_epoch=4102444800),
        [("check_in_future", "warning")],
        "the last check is in the future, at 2100-01-01 00:00:00 UTC",
    ),
    "last check at the end of time": (
        lambda w: w.rewrite(last_check_epoch=2**63 - 1),
        [("check_in_future", "warning")],
        "the last check is in the future, at @9223372036854775807",
    ),
    "clock a minute slow": (lambda w: w.rewrite(last_check_epoch=int(time.time()) + 50), [], ""),
    "publication in the future": (
        lambda w: w.published(4102444800),
        [("publication_in_future", "warning")],
        "the publication is in the future, at 2100-01-01 00:00:00 UTC",
    ),
    "check missed": (
        lambda w: w.rewrite(last_check_epoch=int(time.time()) - LONGEST - 90),
        [("check_late", "warning")],
        "the last check began 34 min {s}ago, more than 33 min",
    ),
    "checks missed": (
        lambda w: w.rewrite(last_check_epoch=int(time.time()) - 2 * LONGEST - 90),
        [("check_late", "critical")],
        "the last check began 1 h 7 min ago, more than 1 h 6 min",
    ),
    "check at the dawn of time": (
        lambda w: w.rewrite(last_check_epoch=0),
        [("check_late", "critical")],
        None,
    ),
    "two days old": (
        lambda w: w.published(int(time.time()) - 2 * DAY - HOUR - 30),
        [("definitions_old", "warning")],
        "the definitions were published 2 d 1 h ago, more than 2 d",
    ),
    "four days old": (
        lambda w: w.published(int(time.time()) - 4 * DAY - HOUR - 30),
        [("definitions_old", "critical")],
        "the definitions were published 4 d 1 h ago, more than 4 d",
    ),
    "everything at once": (
        lambda w: (
            w.published(int(time.time()) - 5 * DAY),
            w.rewrite(last_check_epoch=int(time.time()) - LONGEST - 60, last_error="download CAB"),
            (w.snapshot / FIRST).unlink(),
        ),
        [
            ("definition_missing", "critical"),
            ("definitions_old", "critical"),
            ("check_failed", "warning"),
            ("check_late", "warning"),
        ],
        f"{FIRST} is missing from the snapshot in service",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_verdict_and_exit_status_follow_the_gravest_finding(watched, case):
    change, expected, text = CASES[case]
    change(watched)
    report = watched.report()
    assert [(finding["finding"], finding["verdict"]) for finding in report["findings"]] == expected
    verdict = expected[0][1] if expected else "ok"
    assert report["verdict"] == verdict
    code, out, err = watched.run()
    assert (code, err) == (EXITS[verdict], "")
    assert out.startswith(f"verdict      {verdict.upper()}\n")
    code, line, err = watched.run("--nagios")
    assert (code, err, line.count("\n")) == (EXITS[verdict], "", 1)
    assert line.startswith(f"DEFINITIONS {verdict.upper()} - ")
    if text:
        names = {"config": watched.gateway.config_path, "root": watched.root, "status": watched.status_path}
        pattern = re.escape(text).replace(re.escape("{s}"), "([0-9]+ s )?")
        for name, value in names.items():
            pattern = pattern.replace(re.escape("{" + name + "}"), re.escape(str(value)))
        assert re.fullmatch(pattern, report["findings"][0]["text"]), report["findings"][0]["text"]
        assert re.search(pattern, out) and re.search(pattern, line)
    assert all(finding["advice"] for finding in report["findings"])


def test_every_finding_that_the_tool_names_is_tried_here():
    tried = {name for _, expected, _ in CASES.values() for name, _ in expected}
    elsewhere = {
        *("config_missing", "config_unreadable", "active_unreadable", "definition_unreadable"),
        *("snapshots_unreadable", "status_unreadable", "status_invalid", "status_schema"),
        *("directory_owner", "directory_mode", "writable_by_others"),
    }
    assert tried | elsewhere == FINDINGS


# What the command of the gravest finding heals, alone or with the daemon's next check, and what it does not.
HEALED = {
    *(
        "file for a link",
        "folder for a link",
        "dangling link",
        "file for a snapshot",
        "link to itself",
        "link to a file",
    ),
    *("link out of the root", "link to the root", "link below a snapshot", "snapshot a link"),
    *("snapshots a link", "snapshots a link that leads nowhere", "snapshots a file", "manifest a link"),
    *("definition gone", "definition a link", "definition a folder"),
    *("status a link", "status a socket"),
}
NOT_HEALED = {"no flavor", "other flavor", "everything at once"}


@pytest.mark.parametrize("case", CASES)
def test_pasted_command_heals(watched, case):
    CASES[case][0](watched)
    findings = watched.report()["findings"]
    command = findings[0]["command"] if findings else None
    assert bool(command) == (case in HEALED | NOT_HEALED), command
    if case in HEALED:
        assert f"\n             {command}\n" in watched.run()[1]
        subprocess.run(["sh", "-ec", command], check=True)
        watched.gateway.run_once()
        assert watched.found() == []
        assert sorted(path.name for path in watched.link.iterdir()) == sorted((FIRST, SECOND))


def test_commands_spare_what_a_link_leads_to(watched):
    """The owner of the root can make snapshots lead anywhere, and active name any file there."""
    (watched.root / "snapshots").rename(watched.gateway.folder / "elsewhere")
    (watched.root / "snapshots").symlink_to(watched.gateway.folder / "elsewhere")
    watched.point(f"snapshots/1001/../{FIRST}")
    (watched.gateway.folder / "elsewhere" / FIRST).write_text("spared")
    commands = [f["command"] for f in watched.report()["findings"] if f["command"]]
    assert len(commands) == 2
    for command in reversed(commands):
        subprocess.run(["sh", "-ec", command], check=True)
    assert (watched.gateway.folder / "elsewhere" / FIRST).read_text() == "spared"
    watched.gateway.run_once()
    assert watched.found() == []


def test_command_is_quoted_or_left_out(watched):
    root = watched.root
    for name, quoted in {"it's $HOME": r"it'\''s $HOME", "two\x1blines": None, "\u00e4": None}.items():
        watched.root.rename(root.parent / name)
        watched.root = watched.gateway.settings["def_root"] = root.parent / name
        watched.link = watched.root / "active"
        watched.point("nowhere")
        expected = f"rm -f -- '{root.parent}/{quoted}/active'" if quoted else None
        assert [f["command"] for f in watched.report()["findings"] if f["finding"] == "active_dangling"] == [expected]


@pytest.fixture
def reachable(gateway_in_memory, mirror):
    """A root below directories that everybody may search, which keeps others out."""
    gateway_in_memory.folder.chmod(0o755)
    made = Watched(gateway_in_memory, mirror)
    made.root.chmod(0o750)
    return made


def allow(path, entries):
    subprocess.run(["setfacl", "-m", entries, path], check=True)


def give_all(w, user, group, mode=0o770):
    for path in [w.root, *w.root.rglob("*"), w.status_path.parent, w.status_path]:
        os.chown(path, user, group, follow_symlinks=False)
    w.root.chmod(mode)


EVERYBODY = ("critical", "everybody")
DEFINITIONS = {f"snapshots/1001/{name}": EVERYBODY for name in (FIRST, SECOND)}
# Who may write what, with the finding for each path below the root, or beside it.
WRITERS = {
    "root that keeps others out": (lambda w: None, {}),
    "root open to readers": (lambda w: w.root.chmod(0o755), DEFINITIONS),
    "root open to writers": (lambda w: w.root.chmod(0o752), {".": EVERYBODY}),
    "root open to all": (lambda w: w.root.chmod(0o757), {".": EVERYBODY, **DEFINITIONS}),
    "sticky root": (lambda w: w.root.chmod(0o1752), {".": EVERYBODY}),
    "snapshots": (
        lambda w: (w.root.chmod(0o751), (w.root / "snapshots").chmod(0o777)),
        {"snapshots": EVERYBODY, **DEFINITIONS},
    ),
    "snapshots out of reach": (lambda w: (w.root / "snapshots").chmod(0o777), {}),
    "snapshot": (
        lambda w: (w.root.chmod(0o751), w.snapshot.chmod(0o772)),
        {"snapshots/1001": EVERYBODY},
    ),
    "status directory": (lambda w: w.status_path.parent.chmod(0o777), {"../status": EVERYBODY}),
    "sticky status directory": (lambda w: w.status_path.parent.chmod(0o1777), {}),
    "status file": (lambda w: w.status_path.chmod(0o666), {"../status/status.json": EVERYBODY}),
    "user of the ACL": (lambda w: allow(w.root, "u:54321:rwx"), {".": ("warning", "the user 54321")}),
    "group of the ACL": (lambda w: allow(w.root, "g:54321:w"), {".": ("warning", "the group 54321")}),
    "reader of the ACL": (lambda w: allow(w.root, "g:54321:rx"), {}),
    "user masked by the ACL": (lambda w: allow(w.root, "u:54321:rwx,m::rx"), {}),
    "user of the ACL of a file": (
        lambda w: allow(w.status_path, "u:54321:rw"),
        {"../status/status.json": ("warning", "the user 54321")},
    ),
}
AS_ROOT = {
    "user of its own": (lambda w: give_all(w, 12345, 12345), {}),
    "foreign group": (
        lambda w: give_all(w, 12345, 54321),
        {**{path: ("warning", "the group 54321") for path in (".", *DEFINITIONS)}},
    ),
    "foreign group that reads": (lambda w: give_all(w, 12345, 54321, 0o740), {}),
    "primary group": (lambda w: give_all(w, pwd.getpwnam("games").pw_uid, pwd.getpwnam("games").pw_gid), {}),
}
if os.geteuid() == 0:
    WRITERS.update(AS_ROOT)


@pytest.mark.parametrize("case", WRITERS)
def test_strangers_who_can_write_are_named(reachable, case):
    change, expected = WRITERS[case]
    change(reachable)
    texts = {
        f"{os.path.normpath(reachable.root / path)} can be written by {who}": ("writable_by_others", verdict)
        for path, (verdict, who) in expected.items()
    }
    findings = reachable.report()["findings"]
    assert {f["text"]: (f["finding"], f["verdict"]) for f in findings} == texts
    assert len(findings) == len(expected)
    while findings and findings[0]["command"]:
        subprocess.run(["sh", "-ec", findings[0]["command"]], check=True)
        assert findings[0] not in (rest := reachable.report()["findings"])
        findings = rest
    assert [f["verdict"] for f in findings] == [who[0] for who in expected.values() if who != EVERYBODY]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give files away")
def test_directories_of_two_owners_are_a_warning(watched):
    os.chown(watched.root / "snapshots", 12345, -1)
    assert watched.found() == [("directory_owner", "warning")]
    os.chown(watched.root, 12345, -1)
    assert watched.found() == []


# Makes the machine one that has the packages: the user, the configuration and the definitions root.
PACKAGED = """
mount -t tmpfs -o mode=755 tmpfs /usr/local
for base in passwd group; do
    grep -v zel-quorin /etc/$base >/usr/local/$base
done
echo zel-quorin:x:64321:64321::/:/bin/false >>/usr/local/passwd
echo zel-quorin:x:64321: >>/usr/local/group
for base in passwd group; do
    mount --bind /usr/local/$base /etc/$base
done
umask 022
cd /usr/local
mkdir -p zelgw/opt/av/quorin/etc zelgw/opt/av/quorin/defs
: >zelgw/opt/av/quorin/etc/zel_quorin_updater.conf
cd zelgw/opt/av/quorin/defs
mkdir snapshots manifest
printf '%s' "$1" >manifest/status.json
chmod 664 manifest/status.json
chgrp -R 64321 .
chmod 1770 . snapshots
chmod 1775 manifest
mkdir snapshots/1001
for kind in antivir aivsecon; do
    echo definitions >snapshots/1001/$kind-v2.def
done
chmod 666 snapshots/1001/*
ln -s snapshots/1001 active
chown -Rh 64321:64321 snapshots/1001 active
eval "$2"
shift 2
exec "$@"
"""
DEFS = "/usr/local/zelgw/opt/av/quorin/defs"
RESTART = "systemctl restart zel_quorin_updater"
REFETCH = f"rm -f -- '{DEFS}/active' && {RESTART}"
OWNER = " does not belong to root and the group zel-quorin"
OTHER_ROOT = """
own=/usr/local/own
echo def_root = $own >../etc/zel_quorin_updater.conf
echo status_path = $own/manifest/status.json >>../etc/zel_quorin_updater.conf
cp -a . $own
"""
# What is changed there, then what is found: finding, command, and text after the root.
ON_PACKAGES = {
    ":": [],
    "chown 64321 .": [("directory_owner", RESTART, OWNER)],
    "chgrp 0 snapshots": [("directory_owner", RESTART, "/snapshots" + OWNER)],
    "chown 64321 manifest": [("directory_owner", RESTART, "/manifest" + OWNER)],
    "chmod 770 .": [("directory_mode", RESTART, " lacks the sticky bit")],
    "chmod 1750 snapshots": [("directory_mode", RESTART, "/snapshots is closed to the service")],
    "chmod 1755 manifest": [("directory_mode", RESTART, "/manifest is closed to the service")],
    "chmod 1771 .; chmod 1777 manifest": [],
    "chmod 1771 .; chmod 1772 snapshots": [("writable_by_others", RESTART, "/snapshots can be written by everybody")],
    "setfacl -m g:54321:rx . snapshots": [],
    "setfacl -m u:64321:rwx,g:64321:rwx . snapshots": [],
    "setfacl -m g::rx,m::rwx .": [("directory_mode", RESTART, " is closed to the service")],
    "setfacl -m g:54321:rwx .": [("writable_by_others", RESTART, " can be written by the group 54321")],
    OTHER_ROOT: [],
    "chown 64321 manifest/status.json": [("directory_owner", RESTART, "/manifest/status.json" + OWNER)],
    "chmod 644 manifest/status.json": [("directory_mode", RESTART, "/manifest/status.json is closed to the service")],
    "rm manifest/status.json": [("status_missing", RESTART, "/manifest/status.json is missing")],
    "ln -s 1001 snapshots/1002; ln -sfn snapshots/1002 active": [
        ("active_outside", RESTART, "/active leads to snapshots/1002, which is no snapshot")
    ],
    "rm active; : >manifest/status.json": [
        ("active_missing", RESTART, "/active"),
        ("status_unfinished", None, "/manifest/status.json is empty"),
    ],
    "chmod 1771 .; chmod 666 manifest/status.json": [
        ("writable_by_others", RESTART, "/manifest/status.json can be written by everybody")
    ],
    "mv snapshots s; ln -s s snapshots": [("directory_kind", RESTART, "/snapshots is a link")],
    "mv manifest m; ln -s m manifest": [("directory_kind", RESTART, "/manifest is a link")],
    "rm active; mkdir active": [("active_no_link", RESTART, "/active is no link")],
    "ln -sfn snapshots/1002 active": [
        ("active_dangling", RESTART, "/active leads nowhere: snapshots/1002 is no directory")
    ],
    "ln -sfn /etc active": [("active_outside", RESTART, "/active leads to /etc, which is no snapshot")],
    "rm manifest/status.json; mkfifo manifest/status.json": [
        ("status_not_regular", RESTART, "/manifest/status.json is no regular file")
    ],
    "rm snapshots/1001/*": [
        ("definition_missing", REFETCH, f"{name} is missing from the snapshot in service") for name in (FIRST, SECOND)
    ],
}


def on_packages(change, *args):
    prefix = ["unshare", "--mount", "sh", "-ec", PACKAGED, "sh", json.dumps(valid()), change]
    return run(*args, prefix=prefix)[1]


def findings_on_packages(change, *args):
    """What is found there, in the same form."""
    findings = json.loads(on_packages(change, "--json", *args))["findings"]
    return [(f["finding"], f["command"], f["text"].partition(DEFS)[2] or f["text"]) for f in findings]


@pytest.mark.skipif(not may_mount(), reason="this process may not make mount namespaces")
@pytest.mark.parametrize("change", ON_PACKAGES)
def test_layout_of_the_packages_is_judged(change):
    """In all four forms."""
    expected = ON_PACKAGES[change]
    assert findings_on_packages(change) == expected
    text, nagios, metrics = (on_packages(change, *form) for form in ([], ["--nagios"], ["--prometheus"]))
    for finding, command, what in expected:
        assert what in text and what in nagios
        assert not command or f"\n             {command}\n" in text
        assert f'zelquorin_finding{{finding="{finding}"}} 1\n' in metrics
    assert len(re.findall(r"^zelquorin_finding.* 1$", metrics, re.MULTILINE)) == len({name for name, _, _ in expected})


@pytest.mark.skipif(not may_mount(), reason="this process may not make mount namespaces")
def test_layout_of_another_configuration_is_its_own():
    assert findings_on_packages("chmod 770 .; : >/usr/local/other.conf", "--config", "/usr/local/other.conf") == []


def test_missing_configuration_is_a_warning_and_the_defaults_are_looked_at(tmp_path):
    code, out, err = run("--json", "--config", tmp_path / "none")
    report = json.loads(out)
    assert (code, err) == (0, "")
    assert [f["text"] for f in report["findings"] if f["finding"] == "config_missing"] == [
        f"the configuration {tmp_path}/none is missing: the daemon uses its defaults"
    ]
    assert report["configuration"]["state"] == "missing"
    assert report["configuration"]["settings"]["def_root"] == "/usr/local/zelgw/opt/av/quorin/defs"


@pytest.mark.parametrize(
    "locked, expected",
    [
        (lambda w: w.gateway.folder / "updater.conf", [("config_unreadable", "unknown")]),
        (lambda w: w.status_path, [("status_unreadable", "unknown")]),
        (lambda w: w.status_path.parent, [("status_unreadable", "unknown")]),
        (lambda w: w.root, [("active_unreadable", "unknown"), ("snapshots_unreadable", "unknown")]),
        (lambda w: w.root / "snapshots", [("active_unreadable", "unknown"), ("snapshots_unreadable", "unknown")]),
        (lambda w: w.snapshot, [("definition_unreadable", "unknown"), ("definition_unreadable", "unknown")]),
    ],
    ids=["configuration", "status", "folder of the status", "root", "snapshots", "snapshot"],
)
def test_what_may_not_be_read_is_unknown(watched, locked, expected):
    config = watched.gateway.config_path
    path = locked(watched)
    path.chmod(0)
    code, out, err = run("--json", "--config", config, prefix=WITHOUT_OVERRIDES)
    path.chmod(0o700)
    assert (code, err) == (0, "")
    assert [(f["finding"], f["verdict"]) for f in json.loads(out)["findings"]] == expected


def test_configuration_that_is_no_file_is_unknown_and_not_waited_for(watched, tmp_path):
    os.mkfifo(tmp_path / "pipe")
    for path in (tmp_path / "pipe", tmp_path):
        code, out, err = run("--nagios", "--config", path)
        expected = f"DEFINITIONS UNKNOWN - the configuration {path} cannot be read: it is no regular file\n"
        assert (code, out, err) == (3, expected, "")


def test_configuration_of_any_length_is_looked_at_within_bounds(watched):
    config = watched.gateway.config_path
    os.truncate(config, 1048577)
    expected = f"DEFINITIONS UNKNOWN - the configuration {config} cannot be read: it is longer than 1048576 bytes\n"
    assert run("--nagios", "--config", config) == (3, expected, "")
    os.truncate(config, 1048576)
    assert watched.found() == []


def test_fifo_as_status_file_is_not_waited_for_and_its_writer_not_let_go(watched):
    replace_by(watched.status_path, os.mkfifo)
    with subprocess.Popen(["sh", "-c", 'echo {} >"$0"', watched.status_path]) as writer:
        try:
            assert watched.found() == [("status_not_regular", "critical")]
            assert writer.poll() is None
        finally:
            writer.kill()


def test_status_cut_at_any_length_is_unfinished_but_without_its_last_line_end(watched):
    text = watched.status_path.read_bytes()
    config = watched.gateway.config_path.read_text()

    def look(length):
        status = watched.gateway.folder / f"cut-{length}"
        status.write_bytes(text[:length])
        path = watched.gateway.folder / f"cut-{length}.conf"
        path.write_text(config + f"status_path = {status}\n")
        return json.loads(run("--json", "--config", path)[1])

    with ThreadPoolExecutor(64) as pool:  # they wait for the rest, most of the time
        reports = list(pool.map(look, range(len(text))))
    for length, report in enumerate(reports[:-1]):
        assert report["verdict"] == "unknown"
        assert [finding["finding"] for finding in report["findings"]] == ["status_unfinished"]
        assert report["status"]["reason"] == f"it ends after {length} bytes"
    assert reports[-1]["verdict"] == "ok"


def valid(**members):
    document = {
        "schema_version": 1,
        **{name: "1001" for name in ("active_version", "engine_version", "antivir_def_version")},
        "aivsecon_def_version": "1001",
        "last_check_epoch": int(time.time()),
        "last_success_epoch": int(time.time()),
        "last_error": "",
    }
    document.update(members)
    return {name: value for name, value in document.items() if value is not ...}


MEMBERS = [name for name in valid() if name != "schema_version"]
TEXTS = [name for name in MEMBERS if not name.endswith("epoch")]
TIMES = [name for name in MEMBERS if name.endswith("epoch")]
BAD_STATUS = {
    "[]": "it is no JSON object",
    '"1"': "it is no JSON object",
    "no JSON": "it is no JSON at byte 2",
    "{}": 'there is no "schema_version"',
    json.dumps(valid()) + "{}": None,
    json.dumps(valid()).replace(": 1,", ": 1,,", 1): None,
    '{"schema_version": 1, "active_version": "\\x"}': None,
    '{"schema_version": 1, "schema_version": 1}': '"schema_version" is there twice',
    json.dumps(valid())[:-1] + ', "last_error": ""}': '"last_error" is there twice',
    "[" * 60000 + "]" * 5000: None,
    **{json.dumps(valid(**{name: ...})): f'there is no "{name}"' for name in MEMBERS},
    **{json.dumps(valid(**{name: 7})): f'"{name}" is no text' for name in TEXTS},
    **{json.dumps(valid(**{name: None})): f'"{name}" is no text' for name in TEXTS},
    **{
        json.dumps(valid(**{name: value})): f'"{name}" is no whole number of 64 bits'
        for name in TIMES
        for value in ("7", 7.5, True, None, [7], 2**63, 2**64)
    },
    **{json.dumps(valid(**{name: -1})): f'"{name}" is negative' for name in TIMES},
    **{json.dumps(valid(**{name: -(2**63)})): f'"{name}" is negative' for name in TIMES},
}


def test_status_that_is_none_is_unknown_and_said_why(watched):
    for text, reason in BAD_STATUS.items():
        watched.wreck_status(text)
        report = watched.report()
        wrong = text[:200]
        if text.startswith("[[["):
            assert [f["finding"] for f in report["findings"]] == ["status_unfinished"], wrong
            continue
        assert [(f["finding"], f["verdict"]) for f in report["findings"]] == [("status_invalid", "unknown")], wrong
        assert reason is None or report["status"]["reason"] == reason, wrong
        assert report["status"]["contents"] is None


@pytest.mark.parametrize("version", [0, 2, 1.0, "1", None, True, [1]])
def test_status_of_another_schema_is_unknown(watched, version):
    watched.wreck_status(json.dumps(valid(schema_version=version)))
    assert watched.found() == [("status_schema", "unknown")]
    reason = f"its schema_version is {json.dumps(version)}, not 1"
    assert watched.report()["status"]["reason"] == reason


def test_members_of_later_times_are_ignored(watched):
    watched.wreck_status(json.dumps({**valid(), "more": {"last_error": 1, "x": [2]}}))
    assert watched.found() == []


def test_short_status_is_read_again_until_it_is_whole(watched):
    """strace lets the first three reads of the status file find nothing, as if it had just been truncated."""
    log = watched.gateway.folder / "strace"
    nothing_at_first = ["strace", "-f", "-o", log, "-P", watched.status_path]
    nothing_at_first += ["-e", "trace=openat,read", "-e", "inject=read:retval=0:when=1..3"]
    leaks = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    assert watched.found(prefix=nothing_at_first, env=leaks) == []
    assert log.read_text().count("openat(") == 4
    watched.wreck_status(watched.status_path.read_bytes()[:100])
    assert watched.found(prefix=nothing_at_first, env=leaks) == [("status_unfinished", "unknown")]
    assert log.read_text().count("openat(") == 26


def test_daemon_at_work_is_never_taken_for_a_fault(watched):
    """The daemon checks without a pause, and updates twenty times, while the tool looks."""
    watched.gateway.settings.update(poll_interval_s=0, poll_jitter_s=0, retained_snapshots=1)
    daemon = watched.gateway.start()
    config = watched.gateway.folder / "looked.conf"  # the daemon's own is not to be rewritten while it may be read
    shutil.copy(watched.gateway.folder / "updater.conf", config)
    verdicts = []

    def in_service():
        report = json.loads(run("--json", "--config", config)[1])
        verdicts.append((report["verdict"], report["findings"]))
        return report["active"]["version"]

    for release in map(str, range(2000, 2020)):
        watched.mirror.publish(release)
        wait_for(lambda: in_service() == release, daemon)
    assert [bad for bad in verdicts if bad[0] != "ok" and not passing(bad)] == []


def passing(bad):
    """The mirror's two INI files are not written in one step: a check may fall between, which is told as it is."""
    return [finding["finding"] for finding in bad[1]] == ["check_failed"]


def test_texts_of_the_mirror_and_of_the_disk_are_harmless_in_every_form(watched):
    """The id comes from the mirror, through the daemon, which writes control characters as they are."""
    evil = b'9\x1b]0;x\x07\x01"\\|\xff\xe9\xc3\xa9\x7f\xc2\x9b'
    watched.mirror.write("antivir-v2-hit.ini", b"[Current]\ndefId=" + evil + b"\n")
    watched.gateway.run_once()
    assert b"\x1b]0;x\x07\x01" in watched.status_path.read_bytes()
    shown = r'9\x1b]0;x\x07\x01"\x5c\x7c'
    shown_text = shown + r"\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\x7f\xc2\x9b"
    text = f"the last check failed: complete-info fetch failed for {shown_text}"
    report = watched.report()
    assert [finding["text"] for finding in report["findings"]] == [text]
    assert report["status"]["contents"]["last_error"] == (
        'complete-info fetch failed for 9\x1b]0;x\x07\x01"\\|\ufffd\ufffd\xe9\x7f\x9b'
    )
    code, line, _ = watched.run("--nagios")
    assert code == 1
    assert line.rpartition(" |")[0] == f"DEFINITIONS WARNING - {text}"
    assert line.count("|") == 1
    code, out, _ = watched.run()
    assert code == 1 and f"\nWARNING      {text}\n" in out
    target = 'snapshots/a\nverdict      OK\n"} 1\n|\\\x1b\udcff'
    (watched.root / target).mkdir()
    watched.point(target)
    for form in ([], ["--nagios"], ["--prometheus"]):
        code, out, err = watched.run(*form)
        assert err == "" and re.fullmatch("[\n -~]*", out) and "\nverdict      OK" not in out
        assert code == (0 if form == ["--prometheus"] else 2)
    shown = r'version="a\\x0averdict      OK\\x0a\"} 1\\x0a\\x7c\\x5c\\x1b\\xff"'
    assert f"zelquorin_release_info{{{shown},flavor" in out
    check_metrics(out)
    assert watched.report()["active"]["target"] == target.replace("\udcff", "\ufffd")


def test_long_texts_are_cut_where_they_are_shown(watched):
    watched.rewrite(last_error="x" * 60000)
    _, line, _ = watched.run("--nagios")
    assert line.startswith("DEFINITIONS WARNING - the last check failed: " + "x" * 200 + "... |")
    assert watched.report()["status"]["contents"]["last_error"] == "x" * 60000


def real_failures():
    """What makes the daemon write each text of last_error, and the beginning of what is advised."""

    def announce(watched, entries):
        watched.mirror.publish("1002", entries)

    def damage(watched):
        watched.mirror.publish("1002")
        watched.mirror.write("antivir-v2-1002.cab", b"other")

    def no_archive(watched):
        watched.mirror.publish("1002")
        watched.mirror.path("antivir-v2-1002.cab").unlink()

    def no_cab(watched):
        watched.mirror.write("x.cab", b"no archive")
        watched.mirror.announce("1002", "x.cab")

    def wrong_digest(watched):
        entries = good_files("1002")
        announce(watched, [(FIRST, b"other"), *entries[1:]])

    def no_publication(watched):
        replace_by(watched.link, os.mkdir)
        watched.mirror.publish("1002")

    return {
        "defId fetch failed": (lambda w: w.mirror.path("antivir-v2-hit.ini").unlink(), "The mirror's current id"),
        "complete-info fetch failed for 7": (
            lambda w: w.mirror.write("antivir-v2-hit.ini", "[Current]\ndefId=7\n"),
            "The mirror names this release",
        ),
        "download CAB": (no_archive, "The archive could not be downloaded"),
        "CAB sha256 mismatch": (damage, "The archive is not the one"),
        "CAB extract": (no_cab, "The archive could not be unpacked"),
        f"CAB missing {SECOND}": (
            lambda w: announce(w, good_files("1002")[::2]),
            "The archive lacks this definition file",
        ),
        f"sha256 mismatch {FIRST}": (wrong_digest, "This definition file is not the one"),
        "publish/flip failed": (no_publication, "The link active could not be replaced"),
    }


@pytest.mark.parametrize("error", real_failures())
def test_every_failure_of_the_daemon_is_a_warning_with_its_own_advice(watched, error):
    cause, advice = real_failures()[error]
    cause(watched)
    watched.gateway.run_once()
    failed = [finding for finding in watched.report()["findings"] if finding["finding"] == "check_failed"]
    assert [finding["text"] for finding in failed] == [f"the last check failed: {error}"]
    assert failed[0]["verdict"] == "warning"
    assert failed[0]["advice"].startswith(advice)


def test_text_that_the_daemon_does_not_write_is_advised_as_foreign(watched):
    watched.rewrite(last_error="download CAB!")
    assert watched.report()["findings"][0]["advice"].startswith("No text of this daemon's")


def test_text_form_is_complete_and_aligned(watched):
    watched.published(int(time.time()) - 90 * 60 - 30)
    checked = watched.gateway.status()["last_check_epoch"]
    code, out, err = watched.run()
    sizes = [(watched.snapshot / name).stat().st_size for name in (FIRST, SECOND)]
    published = int(os.lstat(watched.link).st_mtime)
    ago = re.search(r"last check .* UTC, (\d+) s ago", out)[1]
    observed = re.search(r"observed     (.*)", out)[1]
    assert (code, err) == (0, "")
    assert out == textwrap.dedent(
        f"""\
        verdict      OK
        release      1001
        in service   since {utc(published)}, 1 h 30 min ago
        file         {FIRST}, {sizes[0]} bytes
        file         {SECOND}, {sizes[1]} bytes
        snapshots    1, of which the updater keeps 3
        last check   {utc(checked)}, {ago} s ago: succeeded
        last error   none
        next check   {utc(checked + 900)} to {utc(checked + 1019)}, and later by what the last one took
        engine       engine 7
        observed     {observed}
        """
    )
    assert observed == utc(checked + int(ago))


def test_json_form_has_all_its_keys(watched):
    (watched.snapshot / SECOND).unlink()
    report = watched.report("--warn-age", "0", "--crit-check", "0")
    checked = watched.gateway.status()["last_check_epoch"]
    advice = report["findings"][0].pop("advice")
    assert advice
    assert report == {
        "format": 1,
        "verdict": "critical",
        "observed_epoch": report["observed_epoch"],
        "findings": [
            {
                "finding": "definition_missing",
                "verdict": "critical",
                "text": f"{SECOND} is missing from the snapshot in service",
                "command": f"rm -f -- '{watched.link}'",
            }
        ],
        "configuration": {
            "path": str(watched.gateway.config_path),
            "state": "read",
            "settings": {
                "flavor": "v2",
                "def_root": str(watched.root),
                "status_path": str(watched.status_path),
                "poll_interval_s": 900,
                "poll_jitter_s": 120,
                "retained_snapshots": 3,
                "http_timeout_s": 60,
            },
        },
        "active": {
            "state": "in_service",
            "version": "1001",
            "target": "snapshots/1001",
            "published_epoch": int(os.lstat(watched.link).st_mtime),
            "definitions": [
                {"name": FIRST, "state": "present", "size": (watched.snapshot / FIRST).stat().st_size},
                {"name": SECOND, "state": "missing", "size": None},
            ],
            "snapshots": 1,
        },
        "status": {"state": "valid", "reason": None, "contents": watched.gateway.status()},
        "next_check": {"earliest_epoch": checked + 900, "latest_epoch": checked + 1019},
        "limits_s": {
            "definitions_age": {"warning": 0, "critical": 4 * DAY},
            "check_age": {"warning": LONGEST, "critical": 0},
        },
    }
    assert checked <= report["observed_epoch"] <= time.time()


def test_manual_page_lists_every_finding_and_no_other():
    page = (REPOSITORY / "docs" / "man" / "zqu-status.1").read_text()
    told = page.partition(".Ss Findings\n")[2].partition(".El\n")[0]
    assert set(re.findall(r"^\.It Cm (\w+)$", told, re.MULTILINE)) == FINDINGS


def test_nothing_of_the_mirrors_address_is_told(watched):
    watched.gateway.settings["mirror_base_url"] = "https://user:secret@mirror.example"
    for form in ([], ["--json"], ["--nagios"], ["--prometheus"]):
        assert "secret" not in "".join(map(str, watched.run(*form)))


def test_sample_of_the_page_has_the_limits_of_the_default_settings(watched):
    watched.published(int(time.time()))
    watched.gateway.settings["http_timeout_s"] = 300
    page = (REPOSITORY / "docs" / "monitoring.md").read_text()
    (sample,) = re.findall(r"^    DEFINITIONS OK .*$", page, re.MULTILINE)
    limits = [re.findall(r"s;(\d+);(\d+);0", line) for line in (sample, watched.run("--nagios")[1])]
    assert len(limits[0]) == 2 and limits[0] == limits[1]


def test_nagios_form_has_performance_data_with_the_limits_in_force(watched):
    watched.published(int(time.time()) - 2 * HOUR - 30)
    code, out, _ = watched.run("--nagios", "--warn-age", "3h", "--crit-age", "4h", "--warn-check", "0")
    match = re.fullmatch(
        r"DEFINITIONS OK - 1001 in service for 2 h, last check (\d) s ago "
        rf"\|age=(72\d\d)s;10800;14400;0 check_age=(\d)s;;{2 * LONGEST};0\n",
        out,
    )
    assert code == 0 and match and match[1] == match[3]
    watched.link.unlink()
    watched.status_path.unlink()
    code, out, _ = watched.run("--nagios")
    assert (code, out) == (
        2,
        f"DEFINITIONS CRITICAL - no definitions are in service: there is no {watched.root}/active; "
        f"the status file {watched.status_path} is missing\n",
    )


# Ages in seconds and limits on the command line, with the verdict.
LIMITS = [
    (DAY, [], "ok"),
    (3 * DAY, [], "warning"),
    (5 * DAY, [], "critical"),
    (5 * DAY, ["--crit-age", "6d"], "warning"),
    (5 * DAY, ["--warn-age", "3d"], "warning"),
    (5 * DAY, ["--warn-age", "0", "--crit-age", "0"], "ok"),
    (5 * DAY, ["--warn-age", "0"], "critical"),
    (3 * DAY, ["--warn-age", "0"], "ok"),
    (5 * DAY, ["--crit-age", "0"], "warning"),
    (100, ["--warn-age", "90"], "warning"),
    (100, ["--warn-age", "90s", "--crit-age", "95"], "critical"),
    (100, ["--warn-age", "1m", "--crit-age", "2m"], "warning"),
    (100, ["--warn-age", "9999999999d"], "ok"),
]


@pytest.mark.parametrize("age, options, verdict", LIMITS)
def test_age_of_the_definitions_has_the_limits_of_the_command_line(watched, age, options, verdict):
    watched.published(int(time.time()) - age)
    assert watched.report(*options)["verdict"] == verdict
    watched.published(int(time.time()))
    watched.rewrite(last_check_epoch=int(time.time()) - age)
    # The defaults of a check are other ones: here they are those of the definitions.
    given = [option.replace("-age", "-check") for option in options]
    given += ["--warn-check", "2d"] if "--warn-check" not in given else []
    given += ["--crit-check", "4d"] if given == ["--warn-check", "0"] else []
    assert watched.report(*given)["verdict"] == verdict


@pytest.mark.parametrize(
    "interval, jitter, timeout, longest",
    [
        (900, 120, 300, 900 + 120 + 2 * (900 + 300)),
        (0, 0, 1, 2 * (3 + 300)),
        (60, 0, 0, 60 + 2 * (900 + 300)),
        (60, 0, 2147483, 60 + 2 * (3 * 2147483 + 300)),
        (60, 0, 2147484, 60 + 2 * (900 + 300)),
        (4294967295, 4294967295, 4294967295, 2 * 4294967295 + 2 * (900 + 300)),
    ],
)
def test_check_is_late_by_the_settings(watched, interval, jitter, timeout, longest):
    watched.gateway.settings.update(poll_interval_s=interval, poll_jitter_s=jitter, http_timeout_s=timeout)
    report = watched.report()
    assert report["limits_s"]["check_age"] == {"warning": longest, "critical": 2 * longest}
    assert report["verdict"] == "ok"
    checked = watched.gateway.status()["last_check_epoch"]
    assert report["next_check"] == {
        "earliest_epoch": checked + interval,
        "latest_epoch": checked + interval + max(jitter - 1, 0),
    }


def test_stopped_daemon_is_noticed_by_its_last_check(watched):
    daemon = watched.gateway.start()
    daemon.terminate()
    daemon.wait(timeout=60)
    watched.rewrite(last_check_epoch=int(time.time()) - 100)
    assert watched.found("--warn-check", "1m") == [("check_late", "warning")]
    watched.gateway.run_once()
    assert watched.found("--warn-check", "1m") == []


# Command lines that are refused, with what is said.
WRONG = {
    "--warn-age x": "--warn-age: x is no duration, such as 90, 15m, 4h or 2d",
    "--crit-age 5w": "--crit-age: 5w is no duration, such as 90, 15m, 4h or 2d",
    "--warn-check -5": "--warn-check: -5 is no duration, such as 90, 15m, 4h or 2d",
    "--crit-check 12345678901": "--crit-check: 12345678901 is no duration, such as 90, 15m, 4h or 2d",
    "--warn-age 5mm": "--warn-age: 5mm is no duration, such as 90, 15m, 4h or 2d",
    "--warn-age=": None,
    "--json --nagios": "--json excludes --nagios",
    "--nagios --prometheus": "--nagios excludes --prometheus",
    "--json --prometheus": "--json excludes --prometheus",
    "--config": None,
    "--frobnicate": None,
    "word": None,
}


@pytest.mark.parametrize("line", WRONG)
def test_wrong_command_line_is_exit_status_3(line):
    code, out, err = run(*line.split())
    assert (code, out) == (3, "")
    assert re.fullmatch(r"zqu-status: [^\n]* \(see zqu-status --help\)\n", err)
    assert WRONG[line] is None or err == f"zqu-status: {WRONG[line]} (see zqu-status --help)\n"


def test_help_and_version_are_told():
    code, out, err = run("--help")
    assert (code, err) == (0, "") and "Exit status: 0 ok, 1 warning, 2 critical, 3 unknown" in out
    version = re.search(r"VERSION (\S+)", (REPOSITORY / "CMakeLists.txt").read_text().partition("project(")[2])[1]
    assert run("--version") == (0, f"zqu-status {version}\n", "")
    with open("/dev/full", "w") as full:
        done = subprocess.run([TOOL, "--help"], stdout=full, stderr=subprocess.PIPE, text=True)
    assert (done.returncode, done.stderr) == (3, "zqu-status: cannot write to standard output\n")


def on_terminal(*args, **variables):
    """The output with a terminal for standard output."""
    master, slave = pty.openpty()
    environment = {name: value for name, value in os.environ.items() if name not in ("NO_COLOR", "TERM")}
    process = subprocess.run([TOOL, *args], stdout=slave, env={**environment, **variables}, timeout=60)
    os.close(slave)
    out = b""
    try:
        while block := os.read(master, 4096):
            out += block
    except OSError:  # the end, on Linux
        pass
    os.close(master)
    return process.returncode, out.decode().replace("\r\n", "\n")


def test_verdicts_are_coloured_on_a_terminal_that_wants_it(watched):
    config = ["--config", watched.gateway.config_path]
    assert on_terminal(*config, TERM="xterm")[1].startswith("verdict      \033[32mOK\033[0m\n")
    for variables in ({"TERM": "dumb"}, {}, {"TERM": "xterm", "NO_COLOR": "1"}):
        assert on_terminal(*config, **variables)[1].startswith("verdict      OK\n")
    assert on_terminal(*config, TERM="xterm", NO_COLOR="")[1].startswith("verdict      \033[32mOK")
    assert "\033" not in on_terminal(*config, "--nagios", TERM="xterm")[1]
    watched.rewrite(last_error="CAB extract")
    coloured = on_terminal(*config, TERM="xterm")[1]
    assert coloured.startswith("verdict      \033[33mWARNING\033[0m\n\033[33mWARNING\033[0m      the last check failed")
    watched.link.unlink()
    assert on_terminal(*config, TERM="xterm")[1].startswith("verdict      \033[31mCRITICAL\033[0m\n")
    watched.wreck_status("7")
    os.symlink("snapshots/1001", watched.link)
    assert on_terminal(*config, TERM="xterm")[1].startswith("verdict      \033[35mUNKNOWN\033[0m\n")


def test_output_replaces_the_file_in_one_step(watched, tmp_path):
    target = tmp_path / "out" / "status.prom"
    target.parent.mkdir()
    target.write_text("former")
    former = os.open(target, os.O_RDONLY)
    private = ["sh", "-c", 'umask 077; exec "$@"', "sh"]
    assert watched.run("--prometheus", "--output", target, prefix=private) == (0, "", "")
    assert os.read(former, 100) == b"former"
    os.close(former)
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert target.read_text().startswith("# HELP zelquorin_verdict ")
    assert [path.name for path in target.parent.iterdir()] == ["status.prom"]
    watched.link.unlink()
    assert watched.run("--output", "relative", cwd=tmp_path) == (2, "", "")
    assert (tmp_path / "relative").read_text().startswith("verdict      CRITICAL\n")


def test_output_that_cannot_be_written_is_exit_status_3_and_leaves_nothing(watched, tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "kept").write_text("former")
    (folder / "folder" / "x").mkdir(parents=True)
    gone = f"zqu-status: cannot write {folder}/none/y: No such file or directory\n"
    assert watched.run("--json", "--output", folder / "none" / "y") == (3, "", gone)
    no_file = f"zqu-status: cannot replace {folder}/folder: Is a directory\n"
    assert watched.run("--prometheus", "--output", folder / "folder") == (3, "", no_file)
    config = watched.gateway.config_path
    full_disk = ["sh", "-c", 'trap "" XFSZ; ulimit -f 1; exec "$@"', "sh"]
    result = run("--config", config, "--prometheus", "--output", folder / "kept", prefix=full_disk)
    assert result == (3, "", f"zqu-status: cannot write {folder}/kept: File too large\n")
    assert (folder / "kept").read_text() == "former"
    assert sorted(path.name for path in folder.iterdir()) == ["folder", "kept"]
    with open("/dev/full", "w") as full:
        done = subprocess.run([TOOL, "--config", watched.gateway.config_path], stdout=full, stderr=subprocess.PIPE)
    assert done.returncode == 3
    assert done.stderr == b"zqu-status: cannot write to standard output: No space left on device\n"


def check_metrics(text):
    done = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def samples(text):
    """The samples of an exposition, by name and labels."""
    return dict(line.rpartition(" ")[::2] for line in text.splitlines() if not line.startswith("#"))


def test_prometheus_form_tells_absolute_times_and_every_state(watched):
    watched.published(1700000000)
    watched.gateway.settings["engine_version"] = 'engine "7"'
    watched.gateway.run_once()
    code, out, err = watched.run("--prometheus", "--crit-check", "0")
    assert (code, err) == (0, "")
    check_metrics(out)
    told = samples(out)
    observed = int(told["zelquorin_observation_timestamp_seconds"])
    checked = watched.gateway.status()["last_check_epoch"]
    assert checked <= observed <= time.time()
    assert told == {
        **{f'zelquorin_verdict{{verdict="{name}"}}': "01"[name == "critical"] for name in EXITS},
        **{f'zelquorin_finding{{finding="{name}"}}': "01"[name == "definitions_old"] for name in FINDINGS},
        'zelquorin_release_info{version="1001",flavor="v2",engine_version="engine \\"7\\""}': "1",
        "zelquorin_publication_timestamp_seconds": "1700000000",
        'zelquorin_definition_file_size_bytes{file="antivir"}': str((watched.snapshot / FIRST).stat().st_size),
        'zelquorin_definition_file_size_bytes{file="aivsecon"}': str((watched.snapshot / SECOND).stat().st_size),
        "zelquorin_snapshots": "1",
        "zelquorin_retained_snapshots": "3",
        "zelquorin_last_check_timestamp_seconds": str(checked),
        "zelquorin_last_check_success": "1",
        "zelquorin_poll_interval_seconds": "900",
        "zelquorin_poll_jitter_seconds": "120",
        'zelquorin_definitions_age_limit_seconds{severity="warning"}': str(2 * DAY),
        'zelquorin_definitions_age_limit_seconds{severity="critical"}': str(4 * DAY),
        'zelquorin_check_age_limit_seconds{severity="warning"}': str(LONGEST),
        "zelquorin_observation_timestamp_seconds": str(observed),
    }


def test_prometheus_form_leaves_out_what_is_not_known(watched):
    watched.gateway.settings["poll_jitter_s"] = "x"
    code, out, err = watched.run("--prometheus", "--warn-age", "0", "--crit-age", "0")
    assert (code, err) == (0, "")
    check_metrics(out)
    assert {name.partition("{")[0] for name in samples(out)} == {
        "zelquorin_verdict",
        "zelquorin_finding",
        "zelquorin_observation_timestamp_seconds",
    }
    assert samples(out)['zelquorin_finding{finding="config_malformed"}'] == "1"
    watched.gateway.settings["poll_jitter_s"] = 0
    watched.link.unlink()
    watched.rewrite(last_error="CAB extract")
    code, out, err = watched.run("--prometheus")
    assert (code, err) == (0, "")
    check_metrics(out)
    assert "release_info" not in out and "publication" not in out.replace("publication_in_future", "")
    assert samples(out)["zelquorin_last_check_success"] == "0"


def test_nothing_is_created_or_changed_by_looking(watched):
    def everything():
        return {
            path: (path.lstat().st_mtime_ns, path.lstat().st_mode)
            for path in [watched.root, *watched.root.rglob("*"), *watched.status_path.parent.glob("*")]
        }

    watched.gateway.settings["status_path"] = watched.gateway.folder / "nowhere" / "status.json"
    config = watched.gateway.config_path
    before = everything()
    assert run("--json", "--config", config)[0] == 0
    assert everything() == before
    assert not (watched.gateway.folder / "nowhere").exists()


# Command lines up to the cursor, the last word being completed, with what is proposed.
COMPLETIONS = {
    "zqu-status --warn-": ["--warn-age", "--warn-check"],
    "zqu-status --n": ["--nagios"],
    "zqu-status --json --n": [],
    "zqu-status --json --o": ["--output"],
    "zqu-status --nagios --": [
        *("--help", "--version", "--config", "--output"),
        *("--warn-age", "--crit-age", "--warn-check", "--crit-check"),
    ],
    "zqu-status --crit-age 4": ["4h", "4d"],
    "zqu-status --config up": ["up to date.conf", "updater.conf"],
    "zqu-status --output x": [],
    "zqu-status x": [],
}


@pytest.mark.parametrize("line", COMPLETIONS)
def test_completion_proposes_what_can_follow(tmp_path, line):
    for name in ("updater.conf", "up to date.conf"):
        (tmp_path / name).touch()
    script = """
        compopt() { :; }  # works only while a word is being completed
        source "$0"
        COMP_WORDS=($1) COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        [[ $(complete -p zqu-status) == *" _zqu_status "* ]] && _zqu_status
        printf '%s\\n' "${COMPREPLY[@]}"
    """
    completion = REPOSITORY / "packaging" / "bash-completion" / "zqu-status"
    done = subprocess.run(["bash", "-c", script, completion, line], cwd=tmp_path, capture_output=True, text=True)
    assert done.stderr == ""
    assert sorted(filter(None, done.stdout.split("\n"))) == sorted(COMPLETIONS[line])
