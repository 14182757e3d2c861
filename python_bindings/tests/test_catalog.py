"""The catalogue of a folder: one row per file, equal to what `tessra info --json`
says of it, errors kept as rows, hostile folders neither crash nor hang it, a
second run reads only what changed, and local processes and a Dask cluster
make the same table."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tessra
from test_cli import run, write_format

pa = pytest.importorskip("pyarrow", reason="pyarrow is installed by scripts/test.sh (tessra[catalog])")
pq = pytest.importorskip("pyarrow.parquet")

from tessra import cataloguing  # noqa: E402

KINDS = ["trq", "sponge", "mojang", "litematic", "mcedit"]
BEACON = "minecraft:beacon"


def write_detailed(path):
    """A Litematica file with metadata, block entities and entities: 5 stone, 2
    chests, a beacon."""
    palette = ["minecraft:air", "minecraft:stone", "minecraft:chest[facing=north,waterlogged=false]", BEACON]
    indices = np.array([1, 1, 1, 1, 1, 2, 2, 3], dtype=np.uint8).reshape(2, 2, 2)
    tessra.save_array(
        str(path),
        palette,
        indices,
        (10, 64, -3),
        format="litematic",
        block_entities=[(1, 0, 1, "minecraft:chest", {}), (1, 1, 0, "minecraft:chest", {}), (1, 1, 1, "minecraft:beacon", {})],
        entities=[(0.5, 1.0, 0.5, "minecraft:pig", {}), (1.5, 1.0, 0.5, "minecraft:pig", {}), (0.5, 1.0, 1.5, "minecraft:cow", {})],
        data_version=3465,
        metadata={"name": "Lighthouse", "author": "Ana", "description": "by the sea", "created": 1700000000000},
    )
    return path


@pytest.fixture
def folder(tmp_path):
    """Every format (by content: the names say nothing), a nested folder, a
    file that fails, an empty file and a folder named like a schematic."""
    root = tmp_path / "builds"
    (root / "nested" / "deeper").mkdir(parents=True)
    for number, kind in enumerate(KINDS):
        place = root / "nested" if number % 2 else root
        write_format(place / f"build{number}.dat", kind)
    write_detailed(root / "nested" / "deeper" / "lighthouse.bin")
    (root / "broken.schem").write_bytes(b"not a schematic at all")
    (root / "empty.litematic").write_bytes(b"")
    (root / "folder.schem").mkdir()
    write_format(root / "folder.schem" / "inside.nbt", "mojang")
    (root / ".hidden").write_bytes(b"left out")
    return root


def catalogue(*args):
    result = run("catalog", *args)
    assert result.returncode == 0, result.stderr
    return result


def rows_by_path(table):
    return {row["path"]: row for row in table.to_pylist()}


def test_rows_say_what_info_says(folder, tmp_path):
    output = tmp_path / "catalog.parquet"
    catalogue(folder, "-o", output, "--top", "3", "-j", "2")
    rows = rows_by_path(pq.read_table(output))
    found = {os.path.relpath(p, folder) for p in rows}
    assert found == {
        "build0.dat", "build2.dat", "build4.dat", "nested/build1.dat", "nested/build3.dat",
        "nested/deeper/lighthouse.bin", "broken.schem", "empty.litematic", "folder.schem/inside.nbt",
    }  # fmt: skip
    # In the order of a sorted walk: the same table every run.
    assert list(rows) == [str(p) for p in sorted(rows, key=lambda p: pathlib.Path(p).relative_to(folder).parts)]
    reports = json.loads(run("info", "--json", "--top", "3", *rows).stdout)
    assert len(reports) == len(rows)
    for report in reports:
        row = rows[report["file"]]
        path = pathlib.Path(row["path"])
        assert row["file_size"] == path.stat().st_size
        if "error" in report:
            assert row["error"] == report["error"] and row["format"] is None
            continue
        assert row["error"] is None
        box = report["boundary"]
        assert [row[k] for k in ("min_x", "min_y", "min_z")] == box["min"]
        assert [row[k] for k in ("size_x", "size_y", "size_z")] == box["size"]
        for key in ("format", "blocks", "distinct_states", "most_common", "unknown_as_air", "block_entities", "entities", "data_version"):
            assert row[key] == report[key], (path, key)
    assert {rows[str(folder / f"{'nested/' if n % 2 else ''}build{n}.dat")]["format"] for n in range(5)} == set(KINDS)
    assert rows[str(folder / "empty.litematic")]["error"]


def test_ids_metadata_hash_and_time(folder):
    table = tessra.catalog(folder / "nested" / "deeper")
    (row,) = table.to_pylist()
    path = folder / "nested" / "deeper" / "lighthouse.bin"
    import hashlib

    assert row["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()
    assert row["mtime"].timestamp() == pytest.approx(path.stat().st_mtime, abs=1e-5)
    assert row["block_entity_ids"] == [{"id": "minecraft:chest", "count": 2}, {"id": "minecraft:beacon", "count": 1}]
    assert row["entity_ids"] == [{"id": "minecraft:pig", "count": 2}, {"id": "minecraft:cow", "count": 1}]
    assert (row["name"], row["author"], row["description"]) == ("Lighthouse", "Ana", "by the sea")
    assert row["created"].timestamp() == 1700000000
    assert (row["min_x"], row["min_y"], row["min_z"], row["blocks"]) == (10, 64, -3, 8)
    assert table.schema == cataloguing.schema()


def test_states_table_holds_every_state_of_every_file(folder, tmp_path):
    output, states = tmp_path / "c.parquet", tmp_path / "s.parquet"
    catalogue(folder, "-o", output, "--states", states, "--top", "1")
    long = pq.read_table(states).to_pylist()
    path = str(folder / "nested" / "deeper" / "lighthouse.bin")
    mine = {r["state"]: r["count"] for r in long if r["path"] == path}
    assert mine == {"minecraft:stone": 5, "minecraft:chest[facing=north,waterlogged=false]": 2, BEACON: 1}
    # Every file that read has its states, and they add up to its blocks.
    rows = rows_by_path(pq.read_table(output))
    for p, row in rows.items():
        assert sum(r["count"] for r in long if r["path"] == p) == (row["blocks"] or 0)


def test_second_run_reads_only_what_changed(folder, tmp_path):
    output, states = tmp_path / "c.parquet", tmp_path / "s.parquet"
    first = cataloguing.write([folder], str(output), states_output=str(states))
    assert first == {"files": 9, "read": 9, "kept": 0, "failed": 2}
    before = rows_by_path(pq.read_table(output))

    # Same size and time, other bytes: size and time say unchanged, so its row stays unread.
    same = folder / "build0.dat"
    stamp = same.stat()
    same.write_bytes(b"\0" * stamp.st_size)
    os.utime(same, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    # Touched only: the hash says unchanged, the row keeps all but the time.
    touched = folder / "build2.dat"
    os.utime(touched, (1_600_000_000, 1_600_000_000))
    # Rewritten: read again.
    write_detailed(folder / "nested" / "build1.dat")
    (folder / "nested" / "build3.dat").unlink()
    write_format(folder / "new.schem", "sponge")

    second = cataloguing.write([folder], str(output), states_output=str(states))
    # The two files with errors are always read again.
    assert second == {"files": 9, "read": 4, "kept": 5, "failed": 2}
    after = rows_by_path(pq.read_table(output))
    assert after[str(same)] == before[str(same)]
    assert after[str(touched)]["mtime"].timestamp() == 1_600_000_000
    assert {k: v for k, v in after[str(touched)].items() if k != "mtime"} == {
        k: v for k, v in before[str(touched)].items() if k != "mtime"
    }
    assert after[str(folder / "nested" / "build1.dat")]["name"] == "Lighthouse"
    assert str(folder / "nested" / "build3.dat") not in after
    assert after[str(folder / "new.schem")]["format"] == "sponge"
    # The long table keeps the states of the kept files and drops the gone one's.
    long = pq.read_table(states).to_pylist()
    assert {r["path"] for r in long} == {p for p, r in after.items() if r["blocks"]}
    assert sum(r["count"] for r in long if r["path"] == str(same)) == before[str(same)]["blocks"]


def test_hostile_folder_gives_rows_or_messages(tmp_path):
    root = tmp_path / "hostile"
    root.mkdir()
    write_format(root / "good.schem", "sponge")
    (root / "zero.schem").write_bytes(b"")
    os.symlink("loop", root / "loop")  # a link to itself
    os.symlink(".", root / "again")  # a folder loop
    os.symlink("missing", root / "dangling")
    os.mkfifo(root / "pipe.schem")  # reading it would wait for ever
    (root / "named.litematic").mkdir()
    locked = root / "locked.schem"
    write_format(locked, "trq")
    locked.chmod(0)
    output = tmp_path / "c.parquet"
    result = run("catalog", root, "-o", output)
    assert result.returncode == 0, result.stderr
    rows = rows_by_path(pq.read_table(output))
    errors = {os.path.basename(p): r["error"] for p, r in rows.items()}
    assert errors["good.schem"] is None
    assert errors["zero.schem"] == "No matching format found"
    assert errors["loop"] == "Too many levels of symbolic links"
    assert errors["dangling"] == "No such file or directory"
    if os.geteuid() != 0:  # root reads a file whatever its mode
        assert errors["locked.schem"] == "Permission denied"
    assert "pipe.schem" not in errors and "named.litematic" not in errors
    assert f"tessra: {root / 'pipe.schem'}: skipped: not a regular file" in result.stderr
    assert f"tessra: {root / 'again'}: skipped: folder already visited (a loop of links)" in result.stderr


def test_file_that_changes_while_read_is_an_error_row_read_again_later(tmp_path, monkeypatch):
    path = write_format(tmp_path / "growing.schem", "sponge")
    real = cataloguing._read_bytes

    def while_it_grows(name, size):
        data = real(name, size)
        with open(name, "ab") as stream:
            stream.write(b"more")
        return data

    monkeypatch.setattr(cataloguing, "_read_bytes", while_it_grows)
    (row,) = tessra.catalog(path).to_pylist()
    assert row["error"] == "the file changed while it was read"
    assert row["format"] is None
    monkeypatch.setattr(cataloguing, "_read_bytes", real)
    stats = {}
    (row,) = pa.Table.from_batches([b.files for b in tessra.iter_catalog(path, previous=pa.Table.from_pylist([row], schema=cataloguing.schema()), stats=stats)]).to_pylist()
    assert stats["read"] == 1
    assert (row["error"], row["format"], row["file_size"]) == (None, "sponge", path.stat().st_size)


def test_batches_come_in_order_and_bounded(folder):
    batches = list(tessra.iter_catalog(folder, batch_size=4, states=True))
    assert [b.files.num_rows for b in batches] == [4, 4, 1]
    whole = tessra.catalog(folder)
    assert pa.Table.from_batches([b.files for b in batches]).equals(whole)
    assert all(set(b.states.column("path").to_pylist()) <= set(b.files.column("path").to_pylist()) for b in batches)


def test_without_pyarrow_the_message_names_the_extra(tmp_path):
    code = (
        "import sys; sys.modules['pyarrow'] = None\n"
        "import tessra\n"
        "try:\n    tessra.catalog('.')\nexcept ImportError as e:\n    print(e)\n"
        "from tessra.cli.main import main\n"
        f"sys.exit(main(['catalog', '.', '-o', {str(tmp_path / 'c.parquet')!r}]))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert result.stdout == "a catalogue needs pyarrow: pip install tessra[catalog]\n"
    assert result.stderr == "tessra: a catalogue needs pyarrow: pip install tessra[catalog]\n"
    assert not (tmp_path / "c.parquet").exists()


def test_import_tessra_stays_without_pyarrow_and_dask():
    code = "import sys, tessra; print(sorted(m for m in ('pyarrow', 'dask', 'distributed') if m in sys.modules))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout == "[]\n", result.stderr


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed", reason="Dask is installed by scripts/test.sh (tessra[catalog])")
    client = cataloguing.connect("local", 2)
    assert len(client.scheduler_info()["workers"]) == 2
    yield client
    cataloguing.disconnect(client)
    del distributed


def test_processes_and_cluster_make_the_same_tables(folder, cluster_client):
    def tables(**how):
        batches = list(tessra.iter_catalog(folder, states=True, batch_size=2, **how))
        return [pa.Table.from_batches([getattr(b, part) for b in batches]) for part in ("files", "states")]

    alone, processes, cluster = tables(), tables(jobs=2), tables(client=cluster_client)
    assert processes[0].num_rows == 9 and processes[1].num_rows > 9
    for one, other in zip(alone, processes):
        assert one.equals(other)
    for one, other in zip(alone, cluster):
        assert one.equals(other)


def test_cli_on_a_cluster_writes_the_table_of_local_processes(folder, tmp_path, cluster_client):
    address = cluster_client.scheduler.address
    catalogue(folder, "-o", tmp_path / "local.parquet", "-j", "2")
    catalogue(folder, "-o", tmp_path / "cluster.parquet", "--scheduler", address)
    assert pq.read_table(tmp_path / "local.parquet").equals(pq.read_table(tmp_path / "cluster.parquet"))


def test_a_reading_process_that_dies_fails_only_its_file(folder, monkeypatch):
    real = cataloguing.read_file

    def dies_on_one(path, *args):
        if path.endswith("build2.dat"):
            os._exit(3)  # as a crash would end it
        return real(path, *args)

    # The worker processes are forked, so they read with this too.
    monkeypatch.setattr(cataloguing, "read_file", dies_on_one)
    rows = rows_by_path(tessra.catalog(folder, jobs=2, batch_size=2))
    assert len(rows) == 9
    failed = {os.path.basename(p): r["error"] for p, r in rows.items() if r["error"]}
    assert failed == {
        "build2.dat": "the reading process ended abnormally",
        "broken.schem": "No matching format found",
        "empty.litematic": "No matching format found",
    }
