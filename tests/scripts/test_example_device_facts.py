"""examples/device.c stands alone, so it spells out the ports, codes and sizes of the wire
itself; these checks hold each of its #define values equal to the constant in wire/ that
the gateway, the client and the library use, and fail when either side moves."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The example's name for a fact, and wire/'s.
PAIRS = {
    "ANNOUNCE_PORT": "kAnnouncePort",
    "GATEWAY_PORT": "kGatewayTcpPort",
    "CODE_ANNOUNCE": "kCodeAnnounce",
    "CODE_NAME": "kCodeRegisterAnswer",
    "CODE_REGISTER": "kCodeRegister",
    "HEADER_SIZE": "kFrameHeaderSize",
    "MAX_PAYLOAD": "kMaxFramePayload",
}

DEFINE = re.compile(r"^#define\s+([A-Z_][A-Z0-9_]*)\s+(\d+)\b", re.M)
# wire/'s constants: a number, or a sum, difference or product of numbers and constants.
CONSTANT = re.compile(r"^inline constexpr [\w:]+ (k\w+) = ([^;{]+);", re.M)
TERM = re.compile(r"\s*(0x[0-9A-Fa-f]+|\d+|k\w+)\s*([-+*]|$)")


def example_defines(text):
    return {name: int(value) for name, value in DEFINE.findall(text)}


def wire_constants(headers):
    found = {}
    for text in headers:
        for name, expression in CONSTANT.findall(text):
            found[name] = expression.strip()
    values = {}

    def value(name):
        if name not in values:
            total, operator = None, "+"
            for term, next_operator in TERM.findall(found[name]):
                number = int(term, 0) if term[0].isdigit() else value(term)
                if total is None:
                    total = number
                elif operator == "+":
                    total += number
                elif operator == "-":
                    total -= number
                else:
                    total *= number
                operator = next_operator
            values[name] = total
        return values[name]

    return {name: value(name) for name in found}


def drifts(example_text, headers):
    """One line per fact the example does not state as wire/ does."""
    defines = example_defines(example_text)
    wire = wire_constants(headers)
    lines = []
    for define, constant in PAIRS.items():
        if define not in defines:
            lines.append(f"{define}: missing from the example")
        elif constant not in wire:
            lines.append(f"{constant}: missing from wire/")
        elif defines[define] != wire[constant]:
            lines.append(f"{define} is {defines[define]}, {constant} is {wire[constant]}")
    return lines


def tree_headers():
    return [path.read_text() for path in sorted((ROOT / "wire").glob("*.h"))]


def test_the_example_states_the_wire_as_wire_does():
    assert drifts((ROOT / "examples" / "device.c").read_text(), tree_headers()) == []


def test_wire_constants_are_read_with_their_expressions():
    wire = wire_constants(tree_headers())
    assert wire["kMaxFramePayload"] == wire["kGatewayInputSize"] - wire["kFrameHeaderSize"]
    assert wire["kSearchLifetimeMs"] == wire["kAnnouncePeriodMs"] * wire["kSearchMaxAge"]


@pytest.mark.parametrize("define", sorted(PAIRS))
def test_a_drifted_or_renamed_define_is_reported(define):
    text = (ROOT / "examples" / "device.c").read_text()
    pattern = re.compile(rf"^(#define\s+{define}\s+)(\d+)", re.M)
    assert pattern.search(text), define
    moved = pattern.sub(lambda m: m.group(1) + str(int(m.group(2)) + 1), text)
    assert [line.split()[0] for line in drifts(moved, tree_headers())] == [define]
    renamed = pattern.sub(lambda m: "#define OTHER_NAME " + m.group(2), text)
    assert drifts(renamed, tree_headers()) == [f"{define}: missing from the example"]


def test_a_moved_wire_constant_is_reported():
    headers = [re.sub(r"kAnnouncePort = \d+", "kAnnouncePort = 12391", text)
               for text in tree_headers()]
    text = (ROOT / "examples" / "device.c").read_text()
    assert drifts(text, headers) == ["ANNOUNCE_PORT is 12390, kAnnouncePort is 12391"]
