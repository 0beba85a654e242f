"""The Debian package that `make deb` builds, and the install rules behind it: what the package
holds, the dependencies it declares, its binary run from the extracted package (also serving,
against the service's sandbox), its man page and its systemd units, and a second
`cmake --install` that keeps an edited configuration.

FRONTD_DEB_BUILD names the directory that `make deb` filled (build-deb by default).
"""
import functools
import gzip
import os
import pathlib
import re
import shutil
import signal
import subprocess

import pytest

from backend import Backend, reply
from conftest import harness

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEB_BUILD = pathlib.Path(os.environ.get("FRONTD_DEB_BUILD", str(ROOT / "build-deb")))
# The build directory that dpkg-buildpackage left in the copy of the tree (obj-<triplet>).
CMAKE_BUILD = next((DEB_BUILD / "frontd").glob("obj-*"), DEB_BUILD / "frontd" / "obj-missing")
CONFIG = "/etc/frontd/frontd.yaml"

USAGE = """\
Usage of {program}:
  -crt string
    \tpath to .crt
  -f string
    \tfile of {{domain:{{"":{{"": {{to:"", basicAuth:""}}}}}}}} (default "/dev/null")
  -key string
    \tpath to .key
  -p int
    \tport to listen on (default 56112)
"""


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kwargs)


@pytest.fixture(scope="module")
def deb():
    debs = list(DEB_BUILD.glob("frontd_*.deb"))
    assert len(debs) == 1, "make deb should leave one frontd_*.deb in %s: %s" % (DEB_BUILD, debs)
    return debs[0]


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    """The package's files, extracted as dpkg-deb -x does."""
    path = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(path)], check=True, timeout=60)
    return path


def control_file(deb, name, tmp_path):
    subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp_path / "DEBIAN")], check=True, timeout=60)
    return (tmp_path / "DEBIAN" / name).read_text()


def test_package_holds_binary_man_page_units_example_and_conffile(deb, root, tmp_path):
    for path, mode in [("usr/bin/frontd", 0o755),
                       ("usr/share/man/man1/frontd.1.gz", 0o644),
                       ("usr/share/doc/frontd/examples/frontd.yaml", 0o644),
                       ("lib/systemd/system/frontd.service", 0o644),
                       ("lib/systemd/system/frontd.socket", 0o644),
                       (CONFIG.lstrip("/"), 0o644)]:
        assert (root / path).is_file(), path
        assert (root / path).stat().st_mode & 0o7777 == mode, path
    assert control_file(deb, "conffiles", tmp_path).split() == [CONFIG]
    # The configuration file starts as the example.
    example = root / "usr/share/doc/frontd/examples/frontd.yaml"
    assert (root / CONFIG.lstrip("/")).read_bytes() == example.read_bytes()
    assert (ROOT / "examples/frontd.yaml").read_bytes() == example.read_bytes()


def linked_packages(binary):
    """The packages that hold the shared libraries the binary links (its NEEDED entries)."""
    dynamic = run(["readelf", "-d", str(binary)]).stdout
    sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert sonames, dynamic
    known = run(["ldconfig", "-p"]).stdout
    packages = set()
    for soname in sonames:
        found = re.search(r"^\s*%s \(libc6,x86-64[^)]*\) => (\S+)$" % re.escape(soname), known,
                          re.M)
        assert found, "no library %s on this machine" % soname
        owner = run(["dpkg", "-S", os.path.realpath(found.group(1))])
        if owner.returncode != 0:  # the path dpkg knows may be the one ldconfig names
            owner = run(["dpkg", "-S", found.group(1)])
        assert owner.returncode == 0, owner.stderr
        packages.add(owner.stdout.split(":")[0])
    return packages


def test_depends_names_exactly_the_packages_of_the_linked_libraries(deb, root):
    depends = run(["dpkg-deb", "-f", str(deb), "Depends"]).stdout.strip()
    assert depends
    names = {re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", part).group(1) for part in depends.split(",")}
    assert names == linked_packages(root / "usr/bin/frontd")
    # dpkg-shlibdeps writes the lowest version whose symbols the binary uses.
    assert re.search(r"libssl3 \(>= 3\.", depends), depends


def test_packaged_binary_prints_the_usage_listing_and_ends_with_status_2(root):
    binary = str(root / "usr/bin/frontd")
    done = run([binary, "-h"])
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith(USAGE.format(program=binary) + "panic: flag: help requested\n\n")


def rendered_man_page(root, tmp_path):
    page = tmp_path / "frontd.1"
    page.write_bytes(gzip.decompress((root / "usr/share/man/man1/frontd.1.gz").read_bytes()))
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    man = run(["man", "--warnings", "-l", str(page)], env=env)
    assert (man.returncode, man.stderr) == (0, "")
    groff = run(["groff", "-man", "-ww", "-z", str(page)], env=env)
    assert (groff.returncode, groff.stderr) == (0, "")
    return man.stdout


def test_man_page_renders_without_warnings_and_shows_the_usage_listing(root, tmp_path):
    rendered = rendered_man_page(root, tmp_path)
    text = " ".join(rendered.split())
    for line in USAGE.format(program="frontd").splitlines():
        assert " ".join(line.split()) in text, line
    for section in ["SYNOPSIS", "OPTIONS", "CONFIGURATION FILE", "HOST LOOKUP", "REPLIES",
                    "LOG LINES", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "CAVEATS"]:
        assert re.search(r"^%s$" % section, rendered, re.M), section


def unit_setting(unit, key):
    return re.findall(r"^%s=(.*)$" % key, unit.read_text(), re.M)


@pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                    reason="systemd-analyze is not installed (scripts/install-deps installs systemd)")
def test_units_pass_systemd_analyze_verify_and_security(root):
    # verify resolves the units' targets and commands under the root: the system's own targets
    # go beside the package's units, and man finds frontd(1) in the root.
    units = root / "lib/systemd/system"
    for target in pathlib.Path("/lib/systemd/system").glob("*.target"):
        if not (units / target.name).exists():
            shutil.copy(target, units / target.name)
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    service, socket = units / "frontd.service", units / "frontd.socket"
    verify = run(["systemd-analyze", "verify", "--root=%s" % root, str(service), str(socket)],
                 env=env)
    assert (verify.returncode, verify.stdout, verify.stderr) == (0, "", "")

    assert unit_setting(service, "ExecStart") == ["/usr/bin/frontd -f %s" % CONFIG]
    assert unit_setting(socket, "ListenStream") == ["443"]
    # systemd's own rating of the sandbox, from 0 (fully confined) to 10 (not at all), given to
    # --threshold in tenths; 2 or below is what a network service that writes no files can
    # reach (without the transient user and the system call filter it is 3.8).
    security = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                    "--root=%s" % root, str(service)])
    assert security.returncode == 0, security.stdout + security.stderr


@functools.lru_cache(maxsize=None)
def syscall_set(name):
    """The system calls of a systemd filter set (@name) or the one call name, nested sets
    expanded."""
    if not name.startswith("@"):
        return frozenset([name])
    listing = run(["systemd-analyze", "syscall-filter", name]).stdout.splitlines()[1:]
    words = [w.strip() for w in listing if w.strip() and not w.strip().startswith("#")]
    return frozenset().union(*map(syscall_set, words))


def unit_allows(service):
    """The system calls and address families that the service's sandbox lets frontd use."""
    allowed, denied = set(), set()
    for line in unit_setting(service, "SystemCallFilter"):
        target = denied if line.startswith("~") else allowed
        for word in line.lstrip("~").split():
            target |= syscall_set(word)
    families = {f for line in unit_setting(service, "RestrictAddressFamilies")
                for f in line.split()}
    return allowed - denied, families


@pytest.mark.skipif(shutil.which("systemd-analyze") is None or shutil.which("strace") is None,
                    reason="systemd-analyze or strace is not installed (scripts/install-deps)")
def test_serving_uses_only_what_the_service_sandbox_allows(root, certs, tmp_path):
    # A system call outside SystemCallFilter= kills the service with SIGSYS, a socket family
    # outside RestrictAddressFamilies= fails: neither shows anywhere but under systemd. So the
    # packaged binary serves HTTPS over HTTP/1.1 and HTTP/2, forwards, redirects and refuses
    # under strace, and every call it made must be one the unit allows.
    backend = Backend(reply(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    port = harness.free_port()
    config = tmp_path / "frontd.yaml"
    config.write_text('domains:\n  "":\n    localhost:%d:\n      to: http://localhost:%d/api\n'
                      '    r:\n      to: https://example.org/\n      redir: yes\n'
                      % (port, backend.port))
    trace = tmp_path / "trace"
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", str(trace), str(root / "usr/bin/frontd"), "-p", str(port),
         "-f", str(config), "-crt", certs["crt"], "-key", certs["key"]],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        harness.wait_for_port(port, proc=tracer)
        url = "https://localhost:%d/x" % port
        curl = ["curl", "-s", "--noproxy", "*", "--max-time", "10", "--cacert", certs["ca"],
                "-o", "/dev/null", "-w", "%{http_code}"]
        assert run(curl + ["--http1.1", url]).stdout == "200"
        assert run(curl + ["--http2", url]).stdout == "200"
        assert run(curl + ["-H", "Host: r", url]).stdout == "303"
        assert run(curl + ["-H", "Host: none", url]).stdout == "404"
    finally:
        # The first line of the trace is frontd's own; strace ends with it.
        os.kill(int(trace.read_text().split(None, 1)[0]), signal.SIGTERM)
        tracer.wait(timeout=10)
        backend.close()
    calls = set(re.findall(r"^\d+ +(\w+)\(", trace.read_text(), re.M))
    families = set(re.findall(r"\bsocket\((AF_\w+)", trace.read_text()))
    allowed_calls, allowed_families = unit_allows(root / "lib/systemd/system/frontd.service")
    assert "connect" in calls and calls & {"accept", "accept4"}, calls  # the trace saw serving
    assert calls - allowed_calls == set()
    assert families and families <= allowed_families, families


@pytest.mark.skipif(not CMAKE_BUILD.is_dir(), reason="no build directory of make deb")
def test_install_again_keeps_an_edited_configuration_and_follows_the_prefix(tmp_path):
    env = dict(os.environ, DESTDIR=str(tmp_path))

    def install():
        done = run(["cmake", "--install", str(CMAKE_BUILD), "--prefix", "/opt/frontd"], env=env)
        assert done.returncode == 0, done.stderr
        return done.stdout

    install()
    config = tmp_path / CONFIG.lstrip("/")
    assert config.read_bytes() == (ROOT / "examples/frontd.yaml").read_bytes()
    service = tmp_path / "lib/systemd/system/frontd.service"
    assert unit_setting(service, "ExecStart") == ["/opt/frontd/bin/frontd -f %s" % CONFIG]
    assert (tmp_path / "opt/frontd/bin/frontd").is_file()

    config.write_text("domains: {}\n")
    assert "Keeping: %s" % config in install()
    assert config.read_text() == "domains: {}\n"
