"""Start-up failures: option messages, the usage listing, the configuration file and the
listener, each ending the process abnormally with exit status 2."""
import re
import socket

import pytest

from conftest import BINARY

# The usage listing, headed by the program name as invoked (the harness runs BINARY).
USAGE = (
    "Usage of " + BINARY + ":\n"
    "  -crt string\n"
    "    \tpath to .crt\n"
    "  -f string\n"
    '    \tfile of {domain:{"":{"": {to:"", basicAuth:""}}}} (default "/dev/null")\n'
    "  -key string\n"
    "    \tpath to .key\n"
    "  -p int\n"
    "    \tport to listen on (default 56112)\n"
)

ONE_DOMAIN = """\
domains:
  .example.net:
    app:
      to: http://127.0.0.1:9
"""

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def assert_abnormal_end(status, stderr, before, message):
    """stderr is `before`, then "panic: " and the message with a tab after each line break, a
    line break, an empty line and a trace; the exit status is 2."""
    head = before + "panic: " + message.replace("\n", "\n\t") + "\n\n"
    assert stderr[:len(head)] == head, stderr
    assert stderr[len(head):].strip(), "no trace after the panic line:\n" + stderr
    assert status == 2, stderr


def panic_lines(stderr):
    """The lines from the panic line up to the empty line that ends the error text."""
    start = stderr.index("panic: ")
    return stderr[start:].split("\n\n", 1)[0].split("\n")


def test_no_configuration_file(frontd):
    status, err = frontd.run([])
    assert_abnormal_end(status, err, "", "no domains configured")


@pytest.mark.parametrize("word", ["-h", "-help", "--h", "--help"])
def test_help_writes_the_listing_alone(frontd, word):
    status, err = frontd.run([word])
    assert_abnormal_end(status, err, USAGE, "flag: help requested")


@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x"),
    (["--x=1"], "flag provided but not defined: -x"),
    (["-p", "abc"], 'invalid value "abc" for flag -p: parse error'),
    (["-p="], 'invalid value "" for flag -p: parse error'),
    (["-p", "1_"], 'invalid value "1_" for flag -p: parse error'),
    (["-p", 'a"b'], 'invalid value "a\\"b" for flag -p: parse error'),
    (["-p", "9223372036854775808"],
     'invalid value "9223372036854775808" for flag -p: value out of range'),
    (["-p"], "flag needs an argument: -p"),
    (["-f"], "flag needs an argument: -f"),
    (["-p", "1", "--crt"], "flag needs an argument: -crt"),
    (["---p", "1"], "bad flag syntax: ---p"),
    (["-=1"], "bad flag syntax: -=1"),
])
def test_option_errors_write_message_and_listing(frontd, args, message):
    status, err = frontd.run(args)
    assert_abnormal_end(status, err, message + "\n" + USAGE, message)


@pytest.mark.parametrize("args", [
    ["--", "-x"],
    ["-", "-x"],
    ["x", "-p", "abc"],
    ["-p", "1", "stop", "-h"],
])
def test_words_after_the_options_are_ignored(frontd, args):
    status, err = frontd.run(args)
    assert_abnormal_end(status, err, "", "no domains configured")


def test_missing_file(frontd, tmp_path):
    path = str(tmp_path / "absent.yaml")
    status, err = frontd.run(["-f", path])
    assert_abnormal_end(status, err, "", "open " + path + ": no such file or directory")


def test_directory_as_file(frontd, tmp_path):
    status, err = frontd.run(["-f", str(tmp_path)])
    assert_abnormal_end(status, err, "", "read " + str(tmp_path) + ": is a directory")


@pytest.mark.parametrize("args, listening, message", [
    (["-f", "/dev/zero"], False, "read /dev/zero: file larger than 16777216 bytes"),
    (["-crt", "/dev/zero", "-key", "/dev/zero"], True,
     "read /dev/zero: file larger than 1048576 bytes"),
])
def test_endless_files_are_refused(frontd, args, listening, message):
    if "-f" not in args:
        args = args + ["-p", "0", "-f", str(frontd.write_config(ONE_DOMAIN))]
    status, err = frontd.run(args)
    before = err.split("\n", 1)[0] + "\n" if listening else ""
    if listening:
        assert re.fullmatch(LOG_PREFIX + re.escape("listening on :0..."), before[:-1]), err
    assert_abnormal_end(status, err, before, message)


@pytest.mark.parametrize("config", ["", "# only a comment\n", "domains:\n", "domains: {}\n"])
def test_file_without_domains(frontd, config):
    status, err = frontd.run([], config=config)
    assert_abnormal_end(status, err, "", "no domains configured")


def test_yaml_syntax_error(frontd):
    status, err = frontd.run([], config="port: 1: 2\n")
    assert status == 2, err
    assert err.startswith("panic: yaml: line 1: mapping values are not allowed in this context\n\n"), err


def test_yaml_type_error(frontd):
    status, err = frontd.run([], config="domains:\n  .a:\n    b:\n      to: x\nport: abc\n")
    assert status == 2, err
    assert err.startswith("panic: yaml: unmarshal errors:\n"), err
    assert panic_lines(err) == ["panic: yaml: unmarshal errors:",
                                "\t  line 5: cannot unmarshal !!str `abc` into int"], err


@pytest.fixture
def busy_port():
    """A port on which something already listens on all IPv4 addresses."""
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.mark.parametrize("spelling", ["%d", "0x%x", "0o%o", "0%o", "+%d"])
def test_port_in_use(frontd, busy_port, spelling):
    status, err = frontd.run(["-p", spelling % busy_port], config=ONE_DOMAIN)
    address = ":%d" % busy_port
    lines = err.split("\n")
    assert re.fullmatch(LOG_PREFIX + re.escape("listening on " + address + "..."), lines[0]), err
    assert_abnormal_end(status, err, lines[0] + "\n",
                        "listen tcp " + address + ": bind: address already in use")
