"""Running out of memory is a MemoryError that leaves the reader closed and the process
usable, never an abort. Each case runs in a fresh process under an address-space limit."""

import gzip
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import nbt_builder as nb
import trq_builder as tb

LIMIT = 4 << 30
HERE = os.path.dirname(os.path.abspath(__file__))


def run_limited(code, *args, limit=LIMIT):
    """Runs `code` in a fresh interpreter limited to `limit` bytes of address space."""
    prelude = textwrap.dedent(
        f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
        sys.path.insert(0, {HERE!r})
        """
    )
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
        capture_output=True, text=True, timeout=600,
    )


def huge_sponge(path):
    """A Sponge file of a 32767^3 box whose 256 MiB block array names stone everywhere:
    a few hundred kilobytes whose box, as one array, asks for 70 TB."""
    count = 256 << 20
    body = (
        bytes([10]) + nb._name("Schematic")
        + bytes([3]) + nb._name("Version") + struct.pack(">i", 2)
        + bytes([2]) + nb._name("Width") + struct.pack(">h", 32767)
        + bytes([2]) + nb._name("Height") + struct.pack(">h", 32767)
        + bytes([2]) + nb._name("Length") + struct.pack(">h", 32767)
        + bytes([10]) + nb._name("Palette") + nb.compound({"minecraft:stone": nb.int_(0)}).payload
        + bytes([7]) + nb._name("BlockData") + struct.pack(">i", count)
    )
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(body)
        zeros = bytes(16 << 20)
        for _ in range(count // len(zeros)):
            out.write(zeros)
        out.write(b"\x00")  # the end of the root compound
    return path


def huge_litematic(path):
    """A Litematica file of one 1024^3 region whose 256 MiB of packed longs (two
    bits a position, all air) are all there: a few hundred kilobytes whose grid of
    16-bit ids asks for 2 GiB."""
    edge = 1024
    longs = edge**3 * 2 // 64
    xyz = nb.compound({"x": nb.int_(edge), "y": nb.int_(edge), "z": nb.int_(edge)})
    palette = nb.list_(10, [nb.compound({"Name": nb.string("minecraft:air")}),
                            nb.compound({"Name": nb.string("minecraft:stone")})])
    region_head = (
        bytes([10]) + nb._name("Position") + nb.compound({"x": nb.int_(0), "y": nb.int_(0), "z": nb.int_(0)}).payload
        + bytes([10]) + nb._name("Size") + xyz.payload
        + bytes([9]) + nb._name("BlockStatePalette") + palette.payload
        + bytes([12]) + nb._name("BlockStates") + struct.pack(">i", longs)
    )
    head = (
        bytes([10]) + nb._name("")
        + bytes([3]) + nb._name("Version") + struct.pack(">i", 6)
        + bytes([10]) + nb._name("Regions")
        + bytes([10]) + nb._name("r") + region_head
    )
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(head)
        zeros = bytes(16 << 20)
        for _ in range(longs * 8 // len(zeros)):
            out.write(zeros)
        out.write(b"\x00\x00\x00")  # the ends of the region, of "Regions" and of the root
    return path


@pytest.fixture(scope="module")
def sponge_bomb(tmp_path_factory):
    return huge_sponge(tmp_path_factory.mktemp("memory") / "bomb.schem")


@pytest.fixture(scope="module")
def litematic_bomb(tmp_path_factory):
    return huge_litematic(tmp_path_factory.mktemp("memory") / "bomb.litematic")


# The Litematica reader keeps the packed indices where they lie (256 MiB
# here), so its block stream reads the bomb within the limit; an array of its
# 2^30 positions is what asks for more than there is.
@pytest.mark.parametrize("kind", ["litematic", "auto"], ids=["by keyword", "through detection"])
def test_a_litematic_bomb_streams_but_its_array_is_a_memory_error(litematic_bomb, kind):
    result = run_limited(
        "import tessra\n"
        "with tessra.open(sys.argv[1], sys.argv[2]) as reader:\n"
        "    print(reader.boundary().d_x(), len(reader.read_full()))\n",
        litematic_bomb, kind, limit=1 << 30)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["1024", "0"]
    result = run_limited(
        "import tessra\n"
        "with tessra.open(sys.argv[1], sys.argv[2]) as reader:\n"
        "    try:\n"
        "        reader.read_array()\n"
        "    except RuntimeError as error:\n"
        "        print(error)\n"
        "data = bytearray(256 << 20)  # memory was given back\n"
        "print('recovered', len(data))\n"
        # A limit is checked before a position is unpacked.
        "with tessra.open(sys.argv[1], sys.argv[2]) as reader:\n"
        "    try:\n"
        "        reader.read_array(max_positions=1000)\n"
        "    except RuntimeError as error:\n"
        "        print(str(error).split(' = ')[0])\n",
        litematic_bomb, kind, limit=1 << 30)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [f"Not enough memory for an array of {1 << 30} positions",
                                          f"recovered {256 << 20}", "Array of 1024 x 1024 x 1024"]


def test_a_sponge_file_asking_for_a_vast_box_reads_within_a_few_times_its_data(sponge_bomb):
    # 256 MiB of block data covering a quarter of the bottom layer of a 32767^3
    # box: pages two layers high keep it near a gigabyte, inside 4 GiB.
    result = run_limited(
        "import tessra\n"
        "with tessra.open(sys.argv[1], 'sponge') as reader:\n"
        "    print(reader.boundary().d_x(), next(iter(reader.iter_bulks()))[0].state)\n",
        sponge_bomb,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["32767", "minecraft:stone"]


def test_saving_a_tiny_trq_with_a_vast_box_as_sponge_never_aborts():
    """Two blocks in a 32767 x 32767 x 2 box: the Sponge writer writes every position. Either
    it streams them (and succeeds), or it runs out of memory and says so."""
    source = tb.trq_file((0, 0, 0), (32767, 32767, 2), [("minecraft:stone", 1)])
    code = """
    import io, tessra
    class Discard:
        def write(self, data):
            return len(data)
        def flush(self):
            pass
    reader = tessra.open(bytes.fromhex(sys.argv[1]))
    try:
        with reader:
            reader.save(Discard(), "sponge")
        print("saved")
    except MemoryError:
        print("MemoryError")
        print(reader.format())
    """
    result = run_limited(code, source.hex())
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() in (["saved"], ["MemoryError", "trq"])
