"""zqu-status: its verdict on every state of a gateway, and the four forms of its output."""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta, timezone

import pytest
from builds import REPOSITORY
from gateway import SETTINGS, may_mount, wait_for
from mirror_tool import DAY, utc
from outcomes import status_text
from release import HIT, Release, definition_names
from scripted_server import ScriptedServer, head, reply, stall
from tools import AS_ROOT, Tool, cases, check_metrics, under_strace
from trials import server_context

run = Tool("zqu-status")
KINDS = (REPOSITORY / "tools" / "zqu_status" / "kinds.cpp").read_text()
FINDINGS = set(re.findall(r'{"(\w+)", (?:warning|unknown|critical),', KINDS))
EXITS = {"ok": 0, "warning": 1, "critical": 2, "unknown": 3}
FORMS = ([], ["--json"], ["--nagios"], ["--prometheus"])
HOUR = 3600
LONGEST = 900 + 120 + 2 * (3 * 60 + 300)  # between two checks, with the gateway's settings
# Without these root may read everything.
WITHOUT_OVERRIDES = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if AS_ROOT else []
FIRST, SECOND = definition_names()

# What the changes below are made with, in the definitions root.
SHELL = r"""
cd "$1"; root=$PWD status=../status/status.json conf=../updater.conf away=${PWD%/*}/elsewhere
one=snapshots/1001 now=$(date +%s) hour=3600 day=86400
member() { sed -Ei "s|(\"$1\": )[^,]*|\1$2|" $status; }
aged() { touch -hd "@$((now - $2))" "$1"; }
point() { ln -sfn "$1" active; aged active $hour; }
listen() { (cd "${1%/*}"; "$python" -c "import socket; socket.socket(socket.AF_UNIX).bind('${1##*/}')"); }
give() { chown -Rh "$1:$2" . ../status; chmod "$3" .; }
"""


def sh(script, *words, **variables):
    environment = {**os.environ, "python": sys.executable, **variables}
    subprocess.run(["sh", "-ec", SHELL + script, "sh", *words], check=True, env=environment)


def in_forms(watched, forms=FORMS):
    """The results in these forms, from parallel runs: for a broken store a run takes half a second."""
    with ThreadPoolExecutor(len(forms)) as pool:
        return list(pool.map(lambda form: watched.run(*form), forms))


class Watched:
    """A gateway where the daemon has put release 1001 into service, examined by the tool."""

    def __init__(self, gateway, mirror):
        self.gateway, self.mirror = gateway, mirror
        self.root, self.status_path = gateway.root, gateway.status_path
        self.link = gateway.root / "active"
        self.snapshot = gateway.root / "snapshots" / "1001"
        self.config = gateway.config_path
        mirror.publish("1001")
        self.check()

    def configure(self, **settings):
        self.gateway.settings.update(settings)
        self.config = self.gateway.config_path

    def check(self):
        """Lets the daemon make one check, with the configuration as it is."""
        assert self.gateway.run("--config", self.config, "--once").returncode == 0
        time.sleep(0.02)  # times of files change in steps of up to 10 ms

    def run(self, *words, **options):
        return run("--config", self.config, *words, **options)

    def report(self, *words, **options):
        code, out, err = self.run("--json", *words, **options)
        assert (code, err) == (0, "")
        return json.loads(out)

    def found(self, *words, **options):
        return [(finding["finding"], finding["verdict"]) for finding in self.report(*words, **options)["findings"]]

    def expand(self, text):
        mirror = "{mirror_base_url}/{mirror_subdir}".format(**self.gateway.settings)
        return text.format(root=self.root, status=self.status_path, config=self.config, mirror=mirror)

    def change(self, script):
        sh(script, self.root, mirror=str(self.mirror.directory))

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


@pytest.fixture
def watched(gateway, mirror):
    return Watched(gateway, mirror)


# What is done to a gateway, and what is found then, the worst first. "heals" says that the command of the worst
# finding repairs it, alone or with the daemon's next check; "has a command" that there is one, which does not.
LOOKS = r"""
:                               nothing
echo poll_interval_s = often >>$conf    critical config_malformed: the configuration {config} holds a malformed number
echo mirror_base_url = >>$conf
    warning config_unusable: mirror_base_url is not set (the updater will idle, performing no checks)
echo flavor = v3 >>$conf # has a command
    critical definition_missing: antivir-v3.def is missing from the snapshot in service
    critical definition_missing: aivsecon-v3.def is missing from the snapshot in service
rm active                       critical active_missing: no definitions are in service: there is no {root}/active
rm active; mkdir active # heals         critical active_no_link: {root}/active is no link
rm -r $one # heals              critical active_dangling: {root}/active leads nowhere: snapshots/1001 is no directory
point $one/antivir-v2.def # heals
    critical active_dangling: {root}/active leads nowhere: snapshots/1001/antivir-v2.def is no directory
    warning version_differs: active leads to antivir-v2.def, but the last check left 1001
point / # heals                 critical active_outside: {root}/active leads to /, which is no snapshot
mkdir $one/1001; point $one/1001 # heals
    critical active_outside: {root}/active leads to snapshots/1001/1001, which is no snapshot
cp -a . $away; point $away/$one # heals
    critical active_outside: {root}/active leads to {root.parent}/elsewhere/snapshots/1001, which is no snapshot
mv $one $away; ln -s $away $one # heals
    critical active_outside: {root}/active leads to snapshots/1001, which is no snapshot
point "$root/$one"              nothing
mv "$root" $away; ln -s $away "$root"           nothing
rm -r "$root"; ln -s nowhere "$root"
    critical directory_kind: {root} leads nowhere
    critical active_missing: no definitions are in service: there is no {root}/active
rm -r "$root"; : >"$root"
    critical directory_kind: {root} is no directory
    critical active_missing: no definitions are in service: there is no {root}/active
mv snapshots $away; ln -s $away snapshots # heals               critical directory_kind: {root}/snapshots is a link
rm -r snapshots; : >snapshots # heals
    critical directory_kind: {root}/snapshots is no directory
    critical active_dangling: {root}/active leads nowhere: snapshots/1001 is no directory
mkdir $away; cp $status $away; ln -s $away manifest; echo "status_path = $root/manifest/status.json" >>$conf # heals
    critical directory_kind: {root}/manifest is a link
cp -a $one snapshots/999; point snapshots/999
    warning version_differs: active leads to 999, but the last check left 1001
member active_version '"1000"'          nothing
member active_version '""'; member last_error '"defId fetch failed"'; aged active $hour
    warning check_failed: the last check failed: defId fetch failed
    warning version_differs: active leads to 1001, but the last check left none
rm active/aivsecon-v2.def # heals
    critical definition_missing: aivsecon-v2.def is missing from the snapshot in service
ln -sf aivsecon-v2.def active/antivir-v2.def # heals
    critical definition_not_regular: antivir-v2.def in the snapshot in service is no regular file
: >active/aivsecon-v2.def # heals
    critical definition_empty: aivsecon-v2.def in the snapshot in service is empty
head -c 70000 /dev/zero >active/antivir-v2.def # heals
    critical definition_zeroed: antivir-v2.def in the snapshot in service begins and ends with zero bytes only
printf '\0\0' >active/antivir-v2.def # heals
    critical definition_zeroed: antivir-v2.def in the snapshot in service begins and ends with zero bytes only
touch -d yesterday active/antivir-v2.def
    warning definition_changed: antivir-v2.def in the snapshot in service was changed after it was put into service
head -c 70000 /dev/zero >active/antivir-v2.def; printf x >>active/antivir-v2.def; sleep 0.05; chown -h $(id -u) active
    warning definition_changed: antivir-v2.def in the snapshot in service was changed after it was put into service
chmod 0 active/antivir-v2.def; sleep 0.05; chown -h $(id -u) active
    critical definition_closed: antivir-v2.def in the snapshot in service cannot be read by anybody
rm $status                      critical status_missing: the status file {status} is missing
echo status_path = >>$conf      critical status_missing: the status file  is missing
rm $status; mkdir $status       critical status_not_regular: the status file {status} is no regular file
mv $status $away; ln -s $away $status # heals
    critical status_not_regular: the status file {status} is no regular file
rm $status; listen $status # heals      critical status_not_regular: the status file {status} is no regular file
: >$status                      unknown status_unfinished: the status file {status} is empty
printf %70000s >>$status; truncate -s 65537 $status
    unknown status_too_long: the status file {status} is not looked at: it is longer than 65536 bytes
printf %70000s >>$status; truncate -s 65536 $status             nothing
member last_check_epoch 4102444800
    warning check_in_future: the last check is in the future, at 2100-01-01 00:00:00 UTC
member last_check_epoch 9223372036854775807
    warning check_in_future: the last check is in the future, at @9223372036854775807
member last_check_epoch $((now + 50))           nothing
touch -hd @4102444800 active
    warning publication_in_future: the publication is in the future, at 2100-01-01 00:00:00 UTC
member last_check_epoch $((now - LONGEST - 90))
    warning check_late: the last check began 34 min ago, more than 33 min
member last_check_epoch $((now - 2 * LONGEST - 90))
    critical check_late: the last check began 1 h 7 min ago, more than 1 h 6 min
aged active $((2 * day + hour + 30))
    warning definitions_old: the definitions came into service 2 d 1 h ago, more than 2 d
aged active $((4 * day + hour + 30))
    critical definitions_old: the definitions came into service 4 d 1 h ago, more than 4 d
aged active $((5 * day + 30)); rm active/antivir-v2.def
member last_check_epoch $((now - LONGEST - 90)); member last_error '"download CAB"' # has a command
    critical definition_missing: antivir-v2.def is missing from the snapshot in service
    critical definitions_old: the definitions came into service 5 d ago, more than 4 d
    warning check_failed: the last check failed: download CAB
    warning check_late: the last check began 34 min ago, more than 33 min
"""


@pytest.mark.parametrize("change, expected", cases(LOOKS))
def test_verdict_follows_the_gravest_finding(watched, change, expected):
    """And a command that is pasted repairs it."""
    watched.change(change.replace("LONGEST", str(LONGEST)))
    (code, text, err), (_, report, _) = in_forms(watched, FORMS[:2])
    report = json.loads(report)
    findings = report["findings"]
    found = [f"{f['verdict']} {f['finding']}: " + re.sub(r"min \d+ s ago", "min ago", f["text"]) for f in findings]
    assert found == [watched.expand(line) for line in expected]
    verdict = found[0].split()[0] if found else "ok"
    assert (report["verdict"], code, err) == (verdict, EXITS[verdict], "")
    assert text.startswith(f"verdict      {verdict.upper()}\n")
    assert all(finding["advice"] for finding in findings)
    command = findings[0]["command"] if findings else None
    assert bool(command) == ("# " in change), command
    assert all(finding["text"].rpartition(" ago")[2] in text for finding in findings)  # the seconds go on
    if change.endswith("# heals\n"):
        assert f"\n             {command}\n" in text
        subprocess.run(["sh", "-ec", command], check=True)
        watched.check()
        assert watched.found() == []
        assert sorted(os.listdir(watched.link)) == sorted([FIRST, SECOND])


def test_every_finding_that_the_tool_names_is_tried_here():
    tried = set(re.findall(r"    (?:warning|critical|unknown) (\w+): ", LOOKS))
    elsewhere = {
        *("config_missing", "config_unreadable", "active_unreadable", "definition_unreadable"),
        *("snapshots_unreadable", "status_unreadable", "status_invalid", "status_schema"),
        *("directory_owner", "directory_mode", "writable_by_others"),
        *("definition_differs", "release_gone", "not_compared", "certificate_ends", "insecure_redirect"),
        # tests/packaging/test_status_timer.py
        *("service_failed", "service_stopped", "service_disabled", "service_unknown", "drop_in_left"),
    }
    assert tried | elsewhere == FINDINGS


def test_commands_spare_what_a_link_leads_to(watched):
    """The owner of the root can make snapshots lead anywhere, and active name any file there."""
    watched.change(f"mv snapshots $away; ln -s $away snapshots; point $one/../{FIRST}; echo spared >$away/{FIRST}")
    commands = [f["command"] for f in watched.report()["findings"] if f["command"]]
    assert len(commands) == 2
    for command in reversed(commands):
        subprocess.run(["sh", "-ec", command], check=True)
    assert (watched.gateway.directory / "elsewhere" / FIRST).read_text() == "spared\n"
    watched.check()
    assert watched.found() == []


def test_command_is_quoted_or_left_out(watched):
    root = watched.root
    for name, quoted in {"it's $HOME": r"it'\''s $HOME", "two\x1blines": None, "\u00e4": None}.items():
        watched.root.rename(root.parent / name)
        watched.root = root.parent / name
        watched.configure(def_root=watched.root)
        watched.link = watched.root / "active"
        watched.point("nowhere")
        expected = f"rm -f -- '{root.parent}/{quoted}/active'" if quoted else None
        assert [f["command"] for f in watched.report()["findings"] if f["finding"] == "active_dangling"] == [expected]


# ---- Who can write ----


@pytest.fixture
def reachable(gateway_in_memory, mirror):
    """A root that is closed to others, below directories that everybody may search."""
    gateway_in_memory.directory.chmod(0o755)
    made = Watched(gateway_in_memory, mirror)
    made.root.chmod(0o750)
    return made


# Who may write what, and the places that are named for that. Only root can give files away.
WRITERS = r"""
:                               nothing
chmod 755 .
    critical: {root}/snapshots/1001/antivir-v2.def by everybody
    critical: {root}/snapshots/1001/aivsecon-v2.def by everybody
chmod 752 .                     critical: {root} by everybody
chmod 1752 .                    critical: {root} by everybody
chmod 751 .; chmod 777 snapshots
    critical: {root}/snapshots by everybody
    critical: {root}/snapshots/1001/antivir-v2.def by everybody
    critical: {root}/snapshots/1001/aivsecon-v2.def by everybody
chmod 777 snapshots             nothing
chmod 751 .; chmod 772 $one     critical: {root}/snapshots/1001 by everybody
chmod 777 ../status             critical: {status_directory} by everybody
chmod 1777 ../status            nothing
chmod 666 $status               critical: {status} by everybody
setfacl -m u:54321:rwx .        warning: {root} by the user 54321
setfacl -m g:54321:w .          warning: {root} by the group 54321
setfacl -m u:54321:rwx,m::rx .          nothing
give 12345 12345 770            nothing
give 12345 54321 770
    warning: {root} by the group 54321
    warning: {root}/snapshots/1001/antivir-v2.def by the group 54321
    warning: {root}/snapshots/1001/aivsecon-v2.def by the group 54321
give games games 770            nothing
"""


@pytest.mark.parametrize("change, expected", cases(WRITERS))
def test_strangers_who_can_write_are_named(reachable, change, expected):
    if change.startswith("give") and not AS_ROOT:
        pytest.skip("only root can give files away")
    reachable.change(change)
    places = {"root": reachable.root, "status": reachable.status_path, "status_directory": reachable.status_path.parent}
    expected = sorted(line.format(**places).replace(" by ", " can be written by ") for line in expected)
    findings = reachable.report()["findings"]
    assert sorted(f"{finding['verdict']}: {finding['text']}" for finding in findings) == expected
    assert {finding["finding"] for finding in findings} <= {"writable_by_others"}
    while findings and findings[0]["command"]:
        subprocess.run(["sh", "-ec", findings[0]["command"]], check=True)
        assert findings[0] not in (rest := reachable.report()["findings"])
        findings = rest
    assert len(findings) == sum(line.startswith("warning") for line in expected)


@pytest.mark.skipif(not AS_ROOT, reason="only root can give files away")
def test_directories_of_two_owners_are_a_warning(watched):
    os.chown(watched.root / "snapshots", 12345, -1)
    assert watched.found() == [("directory_owner", "warning")]
    os.chown(watched.root, 12345, -1)
    assert watched.found() == []


# ---- The packages' layout ----

# Makes the machine look like one with the packages: the user, the configuration and the definitions root.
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
DEFS = SETTINGS["def_root"]
RESTART = "systemctl restart zel_quorin_updater"
OTHER_COMMANDS = {"status_unfinished": None, "definition_missing": f"rm -f -- '{DEFS}/active' && {RESTART}"}
# What is changed there, and what is found then.
ON_PACKAGES = r"""
:                               nothing
chown 64321 .                   directory_owner: {defs} does not belong to root and the group zel-quorin
chgrp 0 snapshots               directory_owner: {defs}/snapshots does not belong to root and the group zel-quorin
chown 64321 manifest/status.json
    directory_owner: {defs}/manifest/status.json does not belong to root and the group zel-quorin
chmod 770 .                     directory_mode: {defs} lacks the sticky bit
chmod 1755 manifest             directory_mode: {defs}/manifest is closed to the service
chmod 644 manifest/status.json          directory_mode: {defs}/manifest/status.json is closed to the service
chmod 1771 .; chmod 1777 manifest       nothing
chmod 1771 .; chmod 1772 snapshots      writable_by_others: {defs}/snapshots can be written by everybody
chmod 1771 .; chmod 666 manifest/status.json
    writable_by_others: {defs}/manifest/status.json can be written by everybody
setfacl -m g:54321:rx . snapshots       nothing
setfacl -m u:64321:rwx,g:64321:rwx . snapshots                  nothing
setfacl -m g::rx,m::rwx .       directory_mode: {defs} is closed to the service
setfacl -m g:54321:rwx .        writable_by_others: {defs} can be written by the group 54321
own=/usr/local/own
echo def_root = $own >../etc/zel_quorin_updater.conf
echo status_path = $own/manifest/status.json >>../etc/zel_quorin_updater.conf
cp -a . $own
    nothing
rm manifest/status.json         status_missing: the status file {defs}/manifest/status.json is missing
rm manifest/status.json; mkfifo manifest/status.json
    status_not_regular: the status file {defs}/manifest/status.json is no regular file
rm active; : >manifest/status.json
    active_missing: no definitions are in service: there is no {defs}/active
    status_unfinished: the status file {defs}/manifest/status.json is empty
rm active; mkdir active         active_no_link: {defs}/active is no link
ln -sfn snapshots/1002 active           active_dangling: {defs}/active leads nowhere: snapshots/1002 is no directory
ln -sfn /etc active             active_outside: {defs}/active leads to /etc, which is no snapshot
mv snapshots s; ln -s s snapshots       directory_kind: {defs}/snapshots is a link
rm snapshots/1001/*
    definition_missing: antivir-v2.def is missing from the snapshot in service
    definition_missing: aivsecon-v2.def is missing from the snapshot in service
"""


def on_packages(change, *words):
    prefix = ["unshare", "--mount", "sh", "-ec", PACKAGED, "sh", status_text("1001", int(time.time())), change]
    return json.loads(run("--json", *words, prefix=prefix)[1])["findings"]


@pytest.mark.skipif(not may_mount(), reason="this process may not make mount namespaces")
@pytest.mark.parametrize("change, expected", cases(ON_PACKAGES))
def test_layout_of_the_packages_is_checked(change, expected):
    findings = on_packages(change)
    assert [f"{f['finding']}: {f['text']}" for f in findings] == [line.format(defs=DEFS) for line in expected]
    for finding in findings:
        assert finding["command"] == OTHER_COMMANDS.get(finding["finding"], RESTART)


@pytest.mark.skipif(not may_mount(), reason="this process may not make mount namespaces")
def test_layout_of_another_configuration_is_its_own():
    other = "/usr/local/other.conf"
    assert on_packages(f"chmod 770 .; : >{other}", "--config", other) == []


# ---- What cannot be read ----


def test_missing_configuration_is_a_warning(tmp_path):
    """And the defaults are looked at."""
    code, out, err = run("--json", "--config", tmp_path / "none")
    report = json.loads(out)
    assert (code, err) == (0, "")
    assert [f["text"] for f in report["findings"] if f["finding"] == "config_missing"] == [
        f"the configuration {tmp_path}/none is missing: the daemon uses its defaults"
    ]
    assert report["configuration"]["state"] == "missing"
    assert report["configuration"]["settings"]["def_root"] == DEFS


LOCKED = {
    "../updater.conf": ["config_unreadable"],
    "../status/status.json": ["status_unreadable"],
    "../status": ["status_unreadable"],
    ".": ["active_unreadable", "snapshots_unreadable"],
    "snapshots": ["active_unreadable", "snapshots_unreadable"],
    "snapshots/1001": ["definition_unreadable", "definition_unreadable"],
}


@pytest.mark.parametrize("path", LOCKED)
def test_what_may_not_be_read_is_unknown(watched, path):
    path, expected = watched.root / path, LOCKED[path]
    path.chmod(0)
    found = watched.found(prefix=WITHOUT_OVERRIDES)
    path.chmod(0o700)
    assert found == [(name, "unknown") for name in expected]


def test_configuration_that_is_no_file_or_too_long_is_unknown(watched, tmp_path):
    """And nothing is waited for."""
    os.mkfifo(tmp_path / "pipe")
    os.truncate(watched.config, 1048577)
    reasons = {tmp_path / "pipe": "no regular file", tmp_path: "no regular file"}
    for path, reason in {**reasons, watched.config: "longer than 1048576 bytes"}.items():
        expected = f"DEFINITIONS UNKNOWN - the configuration {path} cannot be read: it is {reason}\n"
        assert run("--nagios", "--config", path) == (3, expected, "")
    os.truncate(watched.config, 1048576)
    assert watched.found() == []


def test_fifo_as_status_file_is_not_waited_for(watched):
    """And its writer still waits."""
    watched.change("rm $status; mkfifo $status")
    with subprocess.Popen(["sh", "-c", 'echo {} >"$0"', watched.status_path]) as writer:
        try:
            assert watched.found() == [("status_not_regular", "critical")]
            assert writer.poll() is None
        finally:
            writer.kill()


# ---- The status file ----


def test_status_cut_at_any_length_is_unfinished(watched):
    """But without its last line end."""
    text = watched.status_path.read_bytes()
    config = watched.config.read_text()

    def look(length):
        status = watched.gateway.directory / f"cut-{length}"
        status.write_bytes(text[:length])
        path = watched.gateway.directory / f"cut-{length}.conf"
        path.write_text(config + f"status_path = {status}\n")
        return json.loads(run("--json", "--config", path)[1])

    with ThreadPoolExecutor(64) as pool:  # they wait for the rest, most of the time
        reports = list(pool.map(look, range(len(text))))
    for length, report in enumerate(reports[:-1]):
        assert report["verdict"] == "unknown"
        assert [finding["finding"] for finding in report["findings"]] == ["status_unfinished"]
        assert report["status"]["reason"] == f"it ends after {length} bytes"
    assert reports[-1]["verdict"] == "ok"


def members(**changed):
    """A good status file's text with other members; "..." leaves one out."""
    now = int(time.time())
    document = {**json.loads(status_text("1001", now)), **changed}
    return json.dumps({name: value for name, value in document.items() if value is not ...})


MEMBERS = [name for name in json.loads(members()) if name != "schema_version"]
TIMES = [name for name in MEMBERS if name.endswith("epoch")]
TEXTS = [name for name in MEMBERS if name not in TIMES]
NO_TIME = "no whole number from 0 to 2^63 - 1"
BAD_STATUS = {
    "[]": "it is no JSON object",
    "no JSON": "it is no JSON at byte 2",
    "{}": '"active_version" is missing',
    members() + "{}": None,
    members().replace(": 1,", ": 1,,", 1): None,
    '{"schema_version": 1, "active_version": "\\x"}': None,
    '{"schema_version": 1, "schema_version": 1}': '"schema_version" is there twice',
    members()[:-1] + ', "last_error": ""}': '"last_error" is there twice',
    **{members(**{name: ...}): f'"{name}" is missing' for name in [*MEMBERS, "schema_version"]},
    **{members(**{name: value}): f'"{name}" is no text' for name in TEXTS for value in (7,)},
    **{members(**{name: value}): f'"{name}" is {NO_TIME}' for name in TIMES for value in ("7", 7.5, 2**63, -1)},
}


def test_status_that_is_none_is_unknown_and_said_why(watched):
    for text, reason in BAD_STATUS.items():
        watched.status_path.write_text(text)
        report = watched.report()
        assert [(f["finding"], f["verdict"]) for f in report["findings"]] == [("status_invalid", "unknown")], text
        assert reason is None or report["status"]["reason"] == reason, text
        assert report["status"]["contents"] is None
    for version in (2, 1.0, "1"):
        watched.status_path.write_text(members(schema_version=version))
        assert watched.found() == [("status_schema", "unknown")]
        assert watched.report()["status"]["reason"] == f"its schema_version is {json.dumps(version)}, not 1"
    watched.status_path.write_text(members(more={"last_error": 1, "x": [2]}))  # of later times
    assert watched.found() == []
    watched.status_path.write_text("[" * 60000 + "]" * 5000)
    assert watched.found() == [("status_unfinished", "unknown")]


def test_short_status_is_read_again_until_it_is_whole(watched):
    """strace lets the first three reads of the status file find nothing, as if it had just been truncated."""
    log = watched.gateway.directory / "strace"
    nothing_at_first = ["strace", "-f", "-o", log, "-P", watched.status_path]
    nothing_at_first += ["-e", "trace=openat,read", "-e", "inject=read:retval=0:when=1..3"]
    assert watched.found(prefix=nothing_at_first, env=under_strace()) == []
    assert log.read_text().count("openat(") == 4
    os.truncate(watched.status_path, 100)
    assert watched.found(prefix=nothing_at_first, env=under_strace()) == [("status_unfinished", "unknown")]
    assert log.read_text().count("openat(") == 26


def test_daemon_at_work_is_never_taken_for_a_fault(watched):
    """The daemon checks without a pause, and updates twenty times, while the tool looks."""
    watched.configure(poll_interval_s=0, poll_jitter_s=0, retained_snapshots=1)
    daemon = watched.gateway.start()
    bad = []

    def in_service():
        report = watched.report()
        if report["verdict"] != "ok":
            bad.append([finding["finding"] for finding in report["findings"]])
        return report["active"]["version"]

    for release in map(str, range(2000, 2020)):
        watched.mirror.publish(release)
        wait_for(lambda: in_service() == release, daemon)
    # The mirror's two INI files are not written in one step: a check may fall between, and fail.
    assert [findings for findings in bad if findings != ["check_failed"]] == []


# ---- Texts of the mirror and the daemon ----


def test_texts_of_mirror_and_disk_are_harmless_in_all_forms(watched):
    """The id comes from the mirror, and the daemon writes its control characters unchanged."""
    evil = b'9\x1b]0;x\x07\x01"\\|\xff\xe9\xc3\xa9\x7f\xc2\x9b'
    watched.mirror.write(HIT, b"[Current]\ndefId=" + evil + b"\n")
    watched.check()
    assert b"\x1b]0;x\x07\x01" in watched.status_path.read_bytes()
    shown = r'9\x1b]0;x\x07\x01"\x5c\x7c\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\x7f\xc2\x9b'
    text = f"the last check failed: complete-info fetch failed for {shown}"
    report = watched.report()
    assert [finding["text"] for finding in report["findings"]] == [text]
    assert report["status"]["contents"]["last_error"] == (
        'complete-info fetch failed for 9\x1b]0;x\x07\x01"\\|\ufffd\ufffd\xe9\x7f\x9b'
    )
    code, line, _ = watched.run("--nagios")
    assert (code, line.rpartition(" |")[0], line.count("|")) == (1, f"DEFINITIONS WARNING - {text}", 1)
    code, out, _ = watched.run()
    assert code == 1 and f"\nWARNING      {text}\n" in out
    target = 'snapshots/a\nverdict      OK\n"} 1\n|\\\x1b\udcff'
    (watched.root / target).mkdir()
    watched.point(target)
    for code, out, err in (results := in_forms(watched)):
        assert err == "" and re.fullmatch("[\n -~]*", out) and "\nverdict      OK" not in out
    assert [code for code, _, _ in results] == [2, 0, 2, 0]
    shown = r'version="a\\x0averdict      OK\\x0a\"} 1\\x0a\\x7c\\x5c\\x1b\\xff"'
    assert f"zelquorin_release_info{{{shown},flavor" in out
    check_metrics(out)
    assert json.loads(results[1][1])["active"]["target"] == target.replace("\udcff", "\ufffd")


def test_long_texts_are_cut_where_they_are_shown(watched):
    watched.rewrite(last_error="x" * 60000)
    _, line, _ = watched.run("--nagios")
    assert line.startswith("DEFINITIONS WARNING - the last check failed: " + "x" * 200 + "... |")
    assert watched.report()["status"]["contents"]["last_error"] == "x" * 60000


# The texts of last_error, with the beginning of what is advised. The last one is not a text of the daemon.
ADVICE = {
    "defId fetch failed": "The mirror's current id",
    "complete-info fetch failed for 7": "The mirror names this release",
    "download CAB": "The archive could not be downloaded",
    "CAB sha256 mismatch": "The archive is not the one",
    "CAB extract": "The archive could not be unpacked",
    f"CAB missing {SECOND}": "The archive lacks this definition file",
    f"sha256 mismatch {SECOND}": "This definition file is not the one",
    "publish/flip failed": "The link active could not be replaced",
    "download CAB!": "Not a text of this daemon",
}


def test_every_failure_of_the_daemon_has_its_own_advice(watched):
    source = (REPOSITORY / "src" / "updater.cpp").read_text()
    texts = {text.removesuffix("7").removesuffix(SECOND) for text in [*ADVICE][:-1]}
    assert texts == set(re.findall(r'return (?:fail\()?"([^"]+)"', source))
    for error, advice in ADVICE.items():
        watched.rewrite(last_error=error)
        (failed,) = watched.report()["findings"]
        assert (failed["text"], failed["verdict"]) == (f"the last check failed: {error}", "warning")
        assert failed["advice"].startswith(advice)


def test_nothing_of_the_mirrors_address_is_shown(watched):
    watched.configure(mirror_base_url="https://user:secret@mirror.example")
    assert "secret" not in str(in_forms(watched))


# ---- The forms ----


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
    assert report["findings"][0].pop("advice")
    shown = ("flavor", "poll_interval_s", "poll_jitter_s", "retained_snapshots")
    paths = {"def_root": str(watched.root), "status_path": str(watched.status_path)}
    missing = {"finding": "definition_missing", "verdict": "critical", "command": f"rm -f -- '{watched.link}'"}
    present = {"state": "present", "changed": False}
    assert checked <= report["observed_epoch"] <= time.time()
    assert report == {
        "format": 1,
        "verdict": "critical",
        "observed_epoch": report["observed_epoch"],
        "findings": [{**missing, "text": f"{SECOND} is missing from the snapshot in service"}],
        "configuration": {
            "path": str(watched.config),
            "state": "read",
            "settings": {**{key: SETTINGS[key] for key in shown}, **paths, "http_timeout_s": 60},
        },
        "active": {
            "state": "in_service",
            "version": "1001",
            "target": "snapshots/1001",
            "published_epoch": int(os.lstat(watched.link).st_mtime),
            "definitions": [
                {**present, "name": FIRST, "size": (watched.snapshot / FIRST).stat().st_size},
                {**present, "name": SECOND, "state": "missing", "size": None},
            ],
            "snapshots": 1,
        },
        "status": {"state": "valid", "reason": None, "contents": watched.gateway.status()},
        "next_check": {"earliest_epoch": checked + 900, "latest_epoch": checked + 1019},
        "comparison": None,
        "unit": None,
        "limits_s": {
            "definitions_age": {"warning": 0, "critical": 4 * DAY},
            "check_age": {"warning": LONGEST, "critical": 0},
        },
    }


def test_manual_page_lists_every_finding_and_no_other():
    page = (REPOSITORY / "docs" / "man" / "zqu-status.1").read_text()
    listed = page.partition(".Ss Findings\n")[2].partition(".El\n")[0]
    assert set(re.findall(r"^\.It Cm (\w+)$", listed, re.MULTILINE)) == FINDINGS


def test_sample_of_the_page_has_the_default_limits(watched):
    watched.published(int(time.time()))
    watched.configure(http_timeout_s=300)
    page = (REPOSITORY / "docs" / "monitoring.md").read_text()
    (sample,) = re.findall(r"^    DEFINITIONS OK .*$", page, re.MULTILINE)
    limits = [re.findall(r"s;(\d+);(\d+);0", line) for line in (sample, watched.run("--nagios")[1])]
    assert len(limits[0]) == 2 and limits[0] == limits[1]


def test_nagios_form_has_performance_data_with_its_limits(watched):
    watched.published(int(time.time()) - 2 * HOUR - 30)
    code, out, _ = watched.run("--nagios", "--warn-age", "3h", "--crit-age", "4h", "--warn-check", "0")
    match = re.fullmatch(
        r"DEFINITIONS OK - 1001 in service for 2 h, last check (\d) s ago "
        rf"\|age=(72\d\d)s;10800;14400;0 check_age=(\d)s;;{2 * LONGEST};0\n",
        out,
    )
    assert code == 0 and match and match[1] == match[3]
    watched.change("rm active $status")
    assert watched.run("--quiet") == (2, "", "")
    assert watched.run("--nagios")[:2] == (
        2,
        f"DEFINITIONS CRITICAL - no definitions are in service: there is no {watched.root}/active; "
        f"the status file {watched.status_path} is missing\n",
    )


def test_wrong_nagios_command_is_one_unknown_line(watched):
    for word, reason in (
        ("--crit-ag", "The following argument was not expected: --crit-ag"),
        ("--json", "--json excludes --nagios"),
        ("x\033|y", r"The following argument was not expected: x\x1b\x7cy"),
    ):
        code, out, err = watched.run("--nagios", word)
        assert (code, out, err) == (3, f"DEFINITIONS UNKNOWN - {reason} (see zqu-status --help)\n", "")


# Ages in seconds and limits on the command line, with the verdict.
LIMITS = [
    (DAY, "", "ok"),
    (5 * DAY, "--warn-age 3d", "warning"),
    (5 * DAY, "--warn-age 0", "critical"),
    (5 * DAY, "--crit-age 0", "warning"),
    (100, "--warn-age 90s --crit-age 95", "critical"),
    (100, "--warn-age 1m --crit-age 2m", "warning"),
    (100, "--warn-age 9999999999d", "ok"),
    (8 * DAY, "--warn-age 1w --crit-age 2w", "warning"),
]


def test_ages_have_the_limits_of_the_command_line(watched):
    for age, options, verdict in LIMITS:
        watched.published(int(time.time()) - age)
        assert watched.report(*options.split())["verdict"] == verdict, (age, options)


# Interval, jitter and time-out, with the longest time between two checks.
LATE = [
    (900, 120, 300, 900 + 120 + 2 * (900 + 300)),
    (0, 0, 1, 2 * (3 + 300)),
    (60, 0, 0, 60 + 2 * (900 + 300)),
    (60, 0, 2147483, 60 + 2 * (3 * 2147483 + 300)),
    (60, 0, 2147484, 60 + 2 * (900 + 300)),
    (4294967295, 4294967295, 4294967295, 2 * 4294967295 + 2 * (900 + 300)),
]


def test_check_is_late_by_the_settings(watched):
    checked = watched.gateway.status()["last_check_epoch"]
    for interval, jitter, timeout, longest in LATE:
        watched.configure(poll_interval_s=interval, poll_jitter_s=jitter, http_timeout_s=timeout)
        report = watched.report()
        assert report["limits_s"]["check_age"] == {"warning": longest, "critical": 2 * longest}
        assert report["verdict"] == "ok"
        latest = checked + interval + max(jitter - 1, 0)
        assert report["next_check"] == {"earliest_epoch": checked + interval, "latest_epoch": latest}


def on_terminal(watched, *words, **variables):
    """The output with a terminal for standard output."""
    environment = {name: value for name, value in os.environ.items() if name not in ("NO_COLOR", "TERM")}
    _, shown = run.on_terminal("stdout", "--config", watched.config, *words, env={**environment, **variables})
    return shown.decode().replace("\r\n", "\n")


def test_verdicts_are_coloured_on_a_terminal_that_wants_it(watched):
    for variables in ({"TERM": "xterm"}, {"TERM": "xterm", "NO_COLOR": ""}):
        assert on_terminal(watched, **variables).startswith("verdict      \033[32mOK\033[0m\n")
    for variables in ({"TERM": "dumb"}, {}, {"TERM": "xterm", "NO_COLOR": "1"}):
        assert on_terminal(watched, **variables).startswith("verdict      OK\n")
    assert "\033" not in on_terminal(watched, "--nagios", TERM="xterm")
    warning = "\033[33mWARNING\033[0m"
    watched.rewrite(last_error="CAB extract")
    shown = on_terminal(watched, TERM="xterm")
    assert shown.startswith(f"verdict      {warning}\n{warning}      the last check failed")
    watched.link.unlink()
    assert on_terminal(watched, TERM="xterm").startswith("verdict      \033[31mCRITICAL\033[0m\n")
    watched.status_path.write_text("7")
    watched.link.symlink_to("snapshots/1001")
    assert on_terminal(watched, TERM="xterm").startswith("verdict      \033[35mUNKNOWN\033[0m\n")


def test_output_replaces_the_file_in_one_step(watched, tmp_path):
    target = tmp_path / "out" / "status.prom"
    target.parent.mkdir()
    target.write_text("former")
    former = os.open(target, os.O_RDONLY)
    assert watched.run("--prometheus", "--output", target, umask=0o077) == (0, "", "")
    assert os.read(former, 100) == b"former"
    os.close(former)
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert target.read_text().startswith("# HELP zelquorin_verdict ")
    assert os.listdir(target.parent) == ["status.prom"]
    watched.link.unlink()
    assert watched.run("--output", "relative", cwd=tmp_path) == (2, "", "")
    assert (tmp_path / "relative").read_text().startswith("verdict      CRITICAL\n")


def test_output_that_cannot_be_written_leaves_nothing(watched, tmp_path):
    directory = tmp_path / "out"
    directory.mkdir()
    (directory / "kept").write_text("former")
    full_disk = ["sh", "-c", 'trap "" XFSZ; ulimit -f 1; exec "$@"', "sh"]
    for name, line, prefix in (
        ("none/y", "cannot write {}: No such file or directory", []),
        ("kept", "cannot write {}: File too large", full_disk),
    ):
        line = f"zqu-status: {line.format(directory / name)}\n"
        assert watched.run("--prometheus", "--output", directory / name, prefix=prefix) == (3, "", line)
    assert (directory / "kept").read_text() == "former"
    assert os.listdir(directory) == ["kept"]
    line = "zqu-status: cannot write to standard output: No space left on device\n"
    assert run.into_full_device("--config", watched.config) == (3, line)
    assert run.into_full_device("--config", watched.config, "--nagios") == (3, line)


def test_output_replaces_nothing_but_a_regular_file(watched, tmp_path):
    """As root, another tool would take /dev/null away."""
    target = tmp_path / "target"
    for make in (
        "mkdir",
        "mkfifo",
        "ln -s /dev/null",
        "ln -s nowhere",
        'touch "$0.other"; ln -s "$0.other"',
        *(["mknod -m 666 $0 c 1 3 && :"] if may_mount() else []),
    ):
        subprocess.run(["sh", "-ec", f'{make} "$0"', target], check=True)
        before = os.lstat(target)
        reason = f"cannot replace {target}: it is not a regular file; name another one"
        assert watched.run("--json", "--output", target) == (3, "", f"zqu-status: {reason}\n")
        assert watched.run("--nagios", "--output", target) == (3, f"DEFINITIONS UNKNOWN - {reason}\n", "")
        after = os.lstat(target)
        assert (after.st_ino, after.st_mode, after.st_ctime_ns) == (before.st_ino, before.st_mode, before.st_ctime_ns)
        os.rmdir(target) if stat.S_ISDIR(after.st_mode) else target.unlink()
    assert {path.name: path.read_text() for path in tmp_path.glob("target*")} == {"target.other": ""}


def metrics(watched, *words):
    """The samples that the tool writes, after a check by promtool."""
    code, out, err = watched.run("--prometheus", *words)
    assert (code, err) == (0, "")
    return check_metrics(out)


def test_prometheus_form_has_absolute_times_and_all_states(watched):
    watched.published(1700000000)
    watched.configure(engine_version='engine "7"')
    watched.check()
    found = metrics(watched, "--crit-check", "0")
    observed = int(found["zelquorin_observation_timestamp_seconds"])
    checked = watched.gateway.status()["last_check_epoch"]
    assert checked <= observed <= time.time()
    assert found == {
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
    watched.configure(poll_jitter_s="x")
    found = metrics(watched, "--warn-age", "0", "--crit-age", "0")
    names = ("zelquorin_verdict", "zelquorin_finding", "zelquorin_observation_timestamp_seconds")
    assert {name.partition("{")[0] for name in found} == {*names}
    assert found['zelquorin_finding{finding="config_malformed"}'] == "1"
    watched.configure(poll_jitter_s=0)
    watched.link.unlink()
    watched.rewrite(last_error="CAB extract")
    found = metrics(watched)
    assert [name for name in found if re.match("zelquorin_(release_info|publication)", name)] == []
    assert found["zelquorin_last_check_success"] == "0"
    raised = {name for name, value in found.items() if name.startswith("zelquorin_finding") and value == "1"}
    assert raised == {f'zelquorin_finding{{finding="{name}"}}' for name in ("active_missing", "check_failed")}


def test_nothing_is_created_or_changed_by_looking(watched):
    def everything():
        paths = [watched.root, *watched.root.rglob("*"), *watched.status_path.parent.glob("*")]
        return {path: (path.lstat().st_mtime_ns, path.lstat().st_mode) for path in paths}

    watched.configure(status_path=watched.gateway.directory / "nowhere" / "status.json")
    before = everything()
    assert watched.run("--json")[0] == 0
    assert everything() == before
    assert not (watched.gateway.directory / "nowhere").exists()


# ---- Beside the mirror's ----


# What is done to the gateway, and what is found beside the mirror's definitions. "heals" is as above.
BESIDE = r"""
:                               nothing
touch active/antivir-v2.def     nothing
printf x >>active/antivir-v2.def # heals
    critical definition_differs: antivir-v2.def in the snapshot in service differs from the mirror's file of that
        release
truncate -s -1 active/antivir-v2.def # heals
    critical definition_differs: antivir-v2.def in the snapshot in service differs from the mirror's file of that
        release
truncate -s -1 active/aivsecon-v2.def; truncate -s +1 active/aivsecon-v2.def # heals
    critical definition_differs: aivsecon-v2.def in the snapshot in service differs from the mirror's file of that
        release
mkdir snapshots/1000; mv active/*.def snapshots/1000; point snapshots/1000; member active_version '"1000"'
    unknown release_gone: the mirror no longer has the release 1000 to compare with: it names 1001
printf x >>active/antivir-v2.def; rm "$mirror/antivir-v2-c-1001.ini"
    unknown release_gone: the mirror no longer has the release 1001 to compare with: it names 1001, whose description
        is missing
    warning definition_changed: antivir-v2.def in the snapshot in service was changed after it was put into service
mkdir snapshots/1000; mv active/*.def snapshots/1000; point snapshots/1000; member active_version '"1000"'
echo "[Current]" >"$mirror/antivir-v2-c-1000.ini"
    unknown not_compared: the definitions could not be compared with the mirror's: antivir-v2-c-1000.ini names no
        archive or no digest
rm "$mirror"/*.ini
    unknown not_compared: the definitions could not be compared with the mirror's: GET {mirror}/antivir-v2-c-1001.ini:
        HTTP response code said error: 404
printf x >>active/antivir-v2.def; : >"$mirror/antivir-v2-1001.cab"
    unknown not_compared: the definitions could not be compared with the mirror's: antivir-v2-1001.cab does not have
        the digest that the mirror gives
    warning definition_changed: antivir-v2.def in the snapshot in service was changed after it was put into service
rm active                       critical active_missing: no definitions are in service: there is no {root}/active
"""


@pytest.mark.parametrize("change, expected", cases(BESIDE))
def test_definitions_are_compared_with_the_mirrors(watched, change, expected):
    watched.change(change)
    report = watched.report("--verify")
    found = [f"{f['verdict']} {f['finding']}: {f['text']}" for f in report["findings"]]
    assert found == [watched.expand(line) for line in expected]
    if change.endswith("# heals\n"):
        subprocess.run(["sh", "-ec", report["findings"][0]["command"]], check=True)
        watched.check()
    if not expected or change.endswith("# heals\n"):
        code, out, err = watched.run("--verify")
        assert (code, err) == (0, "") and "\nverified     the definitions are those of the mirror" in out
        assert report["comparison"]["state"] == ("differs" if expected else "same")


# What the mirror answers for the archive of a sound release, and why nothing was compared then.
UNUSABLE = {
    "antivir-v2-1001.cab does not have the digest that the mirror gives": [reply(b"other")],
    "GET {}/defs/antivir-v2-1001.cab: HTTP response code said error: 404": [reply(b"", "404 Not Found")],
    "GET {}/defs/antivir-v2-1001.cab: Timeout was reached": [stall],
    "GET {}/defs/antivir-v2-1001.cab: longer than 8589934592 bytes": [head("200 OK", f"Content-Length: {9 << 30}")],
    "antivir-v2-1001.cab cannot be unpacked: Unrecognized archive format": Release("1001", archive=b"no archive" * 99),
}


@pytest.mark.parametrize("reason", UNUSABLE)
def test_mirror_that_cannot_be_compared_with_is_unknown(watched, scripted, reason):
    release = UNUSABLE[reason]
    steps = {} if isinstance(release, Release) else {"antivir-v2-1001.cab": release}
    release = release if isinstance(release, Release) else Release("1001")
    scripted.server.script = {**release.script, **steps}
    watched.configure(mirror_base_url=scripted.url, mirror_subdir="defs", ca_path=scripted.ca_path)
    (finding,) = watched.report("--verify", "--timeout", "1s" if "Timeout" in reason else "1m")["findings"]
    text = "the definitions could not be compared with the mirror's: " + reason.format(scripted.url)
    assert (finding["finding"], finding["verdict"], finding["text"]) == ("not_compared", "unknown", text)


def test_redirect_to_http_is_a_warning(watched, scripted):
    with ScriptedServer() as plain:
        address = f"{plain.base()}/antivir-v2-1001.cab"
        plain.script = Release("1001").script
        moved = [reply(b"", "302 Found", f"Location: {address}")]
        scripted.server.script = {**plain.script, "antivir-v2-1001.cab": moved}
        watched.configure(mirror_base_url=scripted.url, mirror_subdir="defs", ca_path=scripted.ca_path)
        (finding,) = watched.report("--verify")["findings"]
    assert (finding["finding"], finding["verdict"]) == ("insecure_redirect", "warning")
    assert address in finding["text"]


@pytest.mark.parametrize("number", (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
def test_plugin_that_a_signal_ends_is_unknown(watched, scripted, number):
    scripted.server.script = {**Release("1001").script, "antivir-v2-1001.cab": [stall]}
    watched.configure(mirror_base_url=scripted.url, mirror_subdir="defs", ca_path=scripted.ca_path)
    command = [run.path, "--config", watched.config, "--nagios", "--verify"]
    for ignored in (False, True):
        scripted.server.requests.clear()
        prefix = ["env", f"--ignore-signal={int(number)}"] if ignored else []
        with subprocess.Popen([*prefix, *command, "--timeout", "2s"], stdout=subprocess.PIPE, text=True) as process:
            wait_for(lambda: "antivir-v2-1001.cab" in str(scripted.server.requests))
            process.send_signal(number)
            out = process.communicate(timeout=60)[0]
        reason = (
            "the definitions could not be compared" if ignored else f"ended by signal: {signal.strsignal(number)}\n"
        )
        assert process.returncode == 3 and out.startswith(f"DEFINITIONS UNKNOWN - {reason}")


def test_each_part_of_a_comparison_shows_its_progress(watched):
    """Each 420th read takes 1.6 seconds. Fetching reads none of these, and may last less than a second."""
    watched.mirror.publish("1002", [(FIRST, os.urandom(1_000_000) * 30), (SECOND, b"y")])
    watched.check()
    slow = ["strace", "-qq", "-f", "-o", "/dev/null", "-e", "inject=read:delay_enter=1600000:when=420+420"]
    words = ("--config", watched.config, "--verify")
    begun = time.monotonic()
    code, shown = run.on_terminal("stderr", *words, prefix=slow, env=under_strace())
    assert shown.count(b"MB") <= 5 * (time.monotonic() - begun)
    line = rb"\x1b\[Kzqu-status: ([a-z0-9. -]+): (\d+) MB\r"
    assert code == 0 and re.fullmatch(rb"((%s)+\x1b\[K)+" % line, shown), shown
    furthest = {part.decode(): int(megabytes) for part, megabytes in re.findall(line, shown)}
    furthest.pop("fetching antivir-v2-1002.cab", None)
    parts = ["reading the archive", "checking the archive", "reading the definitions"]
    assert list(furthest) == parts and min(furthest.values()) > 0, furthest


def test_comparing_needs_little_memory_for_large_definitions(watched):
    watched.mirror.publish("1002", [(FIRST, b"x" * (64 << 20)), (SECOND, b"y")])
    watched.check()
    (code, out, err), most = run.measured("--config", watched.config, "--nagios", "--verify")
    assert (code, err) == (0, "") and most < 60, (out, most)


def test_end_of_the_mirrors_chain_is_a_warning_14_days_before(watched, scripted, authority):
    end = datetime.now(timezone.utc).replace(microsecond=0, tzinfo=None) + timedelta(days=13)
    scripted.server.context = server_context(authority.issue_cert("127.0.0.1", not_after=end))
    scripted.server.script = Release("1001").script
    watched.configure(mirror_base_url=scripted.url, mirror_subdir="defs", ca_path=scripted.ca_path)
    assert watched.found("--verify") == [("certificate_ends", "warning")]
    epoch = int(end.replace(tzinfo=timezone.utc).timestamp())
    assert watched.report("--verify")["comparison"]["certificate_end_epoch"] == epoch
    found = metrics(watched, "--verify")
    assert found["zelquorin_mirror_certificate_end_timestamp_seconds"] == str(epoch)
