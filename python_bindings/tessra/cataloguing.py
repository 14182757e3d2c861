"""A catalogue of folders of schematics: one row per file, as a pyarrow table.

``tessra.catalog`` and ``tessra.iter_catalog`` are the public entry points; the
``tessra catalog`` and ``tessra gallery`` commands are built on them. pyarrow
(and Dask, for a cluster) are imported only when a catalogue is made, so that
``import tessra`` stays light without them (``pip install tessra[catalog]``).
"""

import collections
import datetime
import hashlib
import os
import stat
from typing import TYPE_CHECKING, Any, Iterable, Iterator, NamedTuple, Optional, Union

if TYPE_CHECKING:
    import pyarrow

_Paths = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]

INSTALL_HINT = "pip install tessra[catalog]"
DEFAULT_TOP = 10
DEFAULT_BATCH = 64
# Files up to this size are read into memory once, so that the hash and the
# facts describe the same bytes however the file changes meanwhile.
WHOLE_READ = 256 << 20
HASH_CHUNK = 1 << 20

class CatalogBatch(NamedTuple):
    """One batch of a catalogue, from ``iter_catalog``."""

    files: "pyarrow.RecordBatch"
    """Rows of the catalogue's schema, one per file, in the order of the files."""
    states: "Optional[pyarrow.RecordBatch]"
    """The long table (path, state, count) of those files, or None unless asked for."""


def _require(module):
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"a catalogue needs {module.split('.')[0]}: {INSTALL_HINT}") from error


def _pa():
    return _require("pyarrow")


def schema():
    """The catalogue's schema (a ``pyarrow.Schema``)."""
    pa = _pa()
    counted = lambda key: pa.list_(pa.struct([(key, pa.string()), ("count", pa.int64())]))  # noqa: E731
    return pa.schema(
        [
            ("path", pa.string()),
            ("file_size", pa.int64()),
            ("mtime", pa.timestamp("us", tz="UTC")),
            ("sha256", pa.string()),
            ("format", pa.string()),
            ("error", pa.string()),
            ("min_x", pa.int64()),
            ("min_y", pa.int64()),
            ("min_z", pa.int64()),
            ("size_x", pa.int64()),
            ("size_y", pa.int64()),
            ("size_z", pa.int64()),
            ("blocks", pa.int64()),
            ("distinct_states", pa.int64()),
            ("unknown_as_air", pa.int64()),
            ("most_common", counted("state")),
            ("block_entities", pa.int64()),
            ("block_entity_ids", counted("id")),
            ("entities", pa.int64()),
            ("entity_ids", counted("id")),
            ("data_version", pa.int64()),
            ("name", pa.string()),
            ("author", pa.string()),
            ("description", pa.string()),
            ("created", pa.timestamp("ms", tz="UTC")),
        ]
    )


def states_schema():
    """The schema of the long table of states: path, state, count."""
    pa = _pa()
    return pa.schema([("path", pa.string()), ("state", pa.string()), ("count", pa.int64())])


COLUMNS = (
    "path file_size mtime sha256 format error min_x min_y min_z size_x size_y size_z blocks distinct_states "
    "unknown_as_air most_common block_entities block_entity_ids entities entity_ids data_version name author "
    "description created"
).split()


# --- finding the files ------------------------------------------------------


def walk(paths, skip=(), on_skip=None):
    """Every file under `paths` (files given are taken as they are), in a
    stable order: each folder's entries sorted by name. Symbolic links to
    folders are followed once (a loop is noticed by the folder's identity);
    names starting with "." are left out, and so are the paths in `skip`.
    `on_skip(path, why)` hears of folders that could not be listed and of
    entries that are neither files nor folders."""
    skipped = {os.path.abspath(p) for p in skip}
    seen = set()

    def tell(path, why):
        if on_skip is not None:
            on_skip(path, why)

    def visit(path, given):
        if os.path.abspath(path) in skipped:
            return
        try:
            info = os.stat(path)
        except OSError:
            # A dangling link or a loop of links: its row says why.
            yield path
            return
        if stat.S_ISDIR(info.st_mode):
            key = (info.st_dev, info.st_ino)
            if key in seen:
                tell(path, "folder already visited (a loop of links)")
                return
            seen.add(key)
            try:
                with os.scandir(path) as entries:
                    names = sorted(entry.name for entry in entries)
            except OSError as error:
                tell(path, error.strerror or str(error))
                return
            for name in names:
                if not name.startswith("."):
                    yield from visit(os.path.join(path, name), False)
        elif stat.S_ISREG(info.st_mode) or given:
            yield path
        else:
            tell(path, "not a regular file")

    for path in paths:
        yield from visit(os.fspath(path), True)


# --- one file ---------------------------------------------------------------


def _text(value):
    return None if value is None else str(value)


def _created(value):
    if value is None:
        return None
    try:
        return datetime.datetime.fromtimestamp(int(value) / 1000, tz=datetime.timezone.utc)
    except (TypeError, ValueError, OverflowError, OSError):
        return None


def _counted(counts, key):
    return [{key: k, "count": n} for k, n in sorted(counts.items(), key=lambda item: (-item[1], item[0]))]


def _file_parts(path, size):
    """At most `size` bytes of the file (what it held when it was looked at), in parts."""
    left = size
    with open(path, "rb") as stream:
        while left > 0:
            part = stream.read(min(left, HASH_CHUNK))
            if not part:
                break
            yield part
            left -= len(part)


def _read_bytes(path, size):
    return b"".join(_file_parts(path, size))


def _hash(path, size):
    digest = hashlib.sha256()
    for part in _file_parts(path, size):
        digest.update(part)
    return digest.hexdigest()


def _empty_row(path):
    row = dict.fromkeys(COLUMNS)
    row["path"] = path
    return row


def _stat_row(path):
    """The row of `path` filled with what the file system says, and its stat."""
    row = _empty_row(path)
    info = os.stat(path)
    row["file_size"] = info.st_size
    row["mtime"] = datetime.datetime.fromtimestamp(info.st_mtime_ns // 1_000_000_000, tz=datetime.timezone.utc)
    row["mtime"] += datetime.timedelta(microseconds=(info.st_mtime_ns % 1_000_000_000) // 1000)
    row["_mtime_ns"] = info.st_mtime_ns
    return row, info


def read_file(path, top=DEFAULT_TOP, states=False, thumbnails=None):
    """The catalogue's row of one file as a dict, and with `states` the list of
    its ``(state, count)`` pairs (else None). A file that does not read is a
    row with its error text; this never raises for the file's sake.
    With `thumbnails`, a folder, a picture of the file is written there as
    ``<sha256>.png`` when this build can draw one."""
    from tessra.cli.detect import Failure, inspect, os_message

    try:
        row, info = _stat_row(path)
    except OSError as error:
        row = _empty_row(path)
        row["error"] = os_message(error)
        return row, None
    if stat.S_ISDIR(info.st_mode):
        row["error"] = os.strerror(21)
        return row, None
    if not stat.S_ISREG(info.st_mode):
        row["error"] = "not a regular file"
        return row, None
    data = None
    try:
        if info.st_size <= WHOLE_READ:
            data = _read_bytes(path, info.st_size)
            row["sha256"] = hashlib.sha256(data).hexdigest()
        else:
            row["sha256"] = _hash(path, info.st_size)
        summary = inspect(path, data=data, details=True)
    except OSError as error:
        row["error"] = os_message(error)
        return row, None
    except Failure as failure:
        row["error"] = failure.message
        return row, None
    finally:
        try:
            after = os.stat(path)
            if (after.st_size, after.st_mtime_ns) != (info.st_size, info.st_mtime_ns):
                row["error"] = "the file changed while it was read"
        except OSError:
            row["error"] = "the file went away while it was read"
    if row["error"] is not None:
        return row, None
    # The row says what `tessra info --json` says of the file.
    facts = summary.as_dict(top)
    row["format"] = facts["format"]
    if summary.boundary is not None:
        (row["min_x"], row["min_y"], row["min_z"]), (row["size_x"], row["size_y"], row["size_z"]) = summary.boundary
    for key in ("blocks", "distinct_states", "unknown_as_air", "most_common", "block_entities", "entities", "data_version"):
        row[key] = facts[key]
    row["block_entity_ids"] = _counted(summary.block_entity_ids or {}, "id")
    row["entity_ids"] = _counted(summary.entity_ids or {}, "id")
    metadata = summary.metadata or {}
    for key in ("name", "author", "description"):
        row[key] = _text(metadata.get(key))
    row["created"] = _created(metadata.get("created"))
    if thumbnails is not None:
        thumbnail(data if data is not None else path, os.path.join(thumbnails, row["sha256"] + ".png"))
    return row, (summary.most_common(None) if states else None)


def thumbnail(source, output, size=256):
    """Writes a PNG picture of `source` (a path or a file's bytes) to `output`
    when this build can draw one (``tessra.render`` and Pillow); returns
    whether the picture is there. Failing to draw is no error of the file."""
    if os.path.exists(output):
        return True
    import tessra

    render = getattr(tessra, "render", None)
    if render is None:
        return False
    try:
        from PIL import Image
    except ImportError:
        return False
    try:
        pixels = render(source, view="iso", size=size)
        temporary = f"{output}.{os.getpid()}.tmp"
        Image.fromarray(pixels, "RGBA").save(temporary, format="PNG")
        os.replace(temporary, output)
        return True
    except Exception:
        return False


def read_batch(paths, top=DEFAULT_TOP, states=False, thumbnails=None):
    """`read_file` over `paths`: the list of ``(row, states)`` pairs, in
    order. What a worker process or a Dask task runs."""
    return [read_file(path, top, states, thumbnails) for path in paths]


# --- many files ---------------------------------------------------------------


def _local_results(batches, arguments, jobs):
    """The results of `batches` in order, read in `jobs` processes with a
    bounded number of batches under way. Should a process die, the files of
    its batches are read again each alone, so only the file at fault fails."""
    if jobs <= 1:
        for batch in batches:
            yield read_batch(batch, *arguments)
        return
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool

    window = collections.deque()

    def new_pool(workers):
        return ProcessPoolExecutor(max_workers=workers, initializer=_worker_start)

    pool = new_pool(jobs)

    def submit(batch):
        try:
            return pool.submit(read_batch, batch, *arguments)
        except BrokenProcessPool:
            return None  # read again once the pool is made anew

    def take():
        nonlocal pool, window
        batch, future = window.popleft()
        try:
            if future is None:
                raise BrokenProcessPool("the pool broke before this batch was sent")
            return future.result()
        except BrokenProcessPool:
            # Whichever batch held the file at fault, it is alone when it fails again.
            pool.shutdown(wait=True, cancel_futures=True)
            result = _alone(batch, arguments)
            pool = new_pool(jobs)
            window = collections.deque((b, submit(b)) for b, _ in window)
            return result

    try:
        for batch in batches:
            window.append((batch, submit(batch)))
            if len(window) >= 2 * jobs:
                yield take()
        while window:
            yield take()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _worker_start():
    # Ctrl-C is the parent's to handle: it stops the run, and the workers with it.
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _alone(batch, arguments):
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool

    results = []
    for path in batch:
        with ProcessPoolExecutor(max_workers=1, initializer=_worker_start) as pool:
            try:
                results.extend(pool.submit(read_batch, [path], *arguments).result())
            except BrokenProcessPool:
                row = _empty_row(path)
                row["error"] = "the reading process ended abnormally"
                results.append((row, None))
    return results


def _dask_results(batches, arguments, client):
    """The results of `batches` in order, read as tasks of a Dask cluster, a
    bounded number under way so that the client holds little at a time."""
    window = collections.deque()
    workers = max(len(client.scheduler_info().get("workers", {})), 1)

    def take():
        batch, future = window.popleft()
        try:
            return future.result()
        except Exception:
            # A task that failed (its worker died, say): each file again alone,
            # so that only the file at fault fails.
            return [_task_alone(client, path, arguments) for path in batch]
        finally:
            future.release()

    for batch in batches:
        window.append((batch, client.submit(read_batch, batch, *arguments, pure=False)))
        if len(window) >= 2 * workers:
            yield take()
    while window:
        yield take()


def _task_alone(client, path, arguments):
    future = client.submit(read_batch, [path], *arguments, pure=False)
    try:
        return future.result()[0]
    except Exception as error:
        row = _empty_row(path)
        row["error"] = f"the reading task failed: {type(error).__name__}: {error}"
        return row, None
    finally:
        future.release()


def _chunks(items, size):
    chunk = []
    for item in items:
        chunk.append(item)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _read_table(source, columns):
    """A table given, or read from the Parquet file at `source`; None when
    there is none or it is not one of ours (everything is then read again)."""
    pa = _pa()
    if source is None:
        return None
    if isinstance(source, (str, os.PathLike)):
        if not os.path.exists(source):
            return None
        import pyarrow.parquet as pq

        try:
            source = pq.read_table(source)
        except (OSError, pa.ArrowException):
            return None
    if not set(columns) <= set(source.column_names):
        return None
    # One chunk: rows are taken from it by number.
    return source.select(columns).combine_chunks()


class _Earlier:
    """An earlier catalogue, kept as Arrow tables: only a small entry per
    file is a Python object, so that a large one costs little to hold."""

    def __init__(self, table, states=None):
        self.table, self.states = table, states
        self.entries = {}  # path -> (row number, size, mtime in µs, sha256)
        self.ranges = {}  # path -> (first row, rows) in the table of states
        if table is None:
            return
        pa = _pa()
        columns = [table.column(name) for name in ("path", "file_size", "sha256", "error")]
        mtimes = table.column("mtime").cast(pa.int64())
        start = 0
        for batch in pa.Table.from_arrays(columns + [mtimes], names=["p", "s", "h", "e", "m"]).to_batches(65536):
            paths, sizes, hashes, errors, times = (c.to_pylist() for c in batch.columns)
            for number, (path, size, digest, error, mtime) in enumerate(zip(paths, sizes, hashes, errors, times)):
                # Rows with an error are read again: what kept them from reading may be gone.
                if error is None and digest is not None:
                    self.entries[path] = (start + number, size, mtime, digest)
            start += batch.num_rows
        if states is not None:
            # Each file's states are together, as they were written.
            start = 0
            for batch in states.select(["path"]).to_batches(65536):
                for path in batch.column(0).to_pylist():
                    first, rows = self.ranges.get(path, (start, 0))
                    self.ranges[path] = (first, rows + 1)
                    start += 1

    def rows(self, numbers):
        """The earlier rows with these row numbers, in that order."""
        return self.table.take(numbers).to_pylist() if numbers else []

    def states_of(self, path):
        first, rows = self.ranges.get(path, (0, 0))
        part = self.states.slice(first, rows)
        return list(zip(part.column("state").to_pylist(), part.column("count").to_pylist()))

    def unchanged(self, path):
        """Whether the earlier row of `path` still describes the file: the
        same size and modification time, or else the same hash. Returns its
        row number and the time to give it (None: as it was), or None when
        the file is to be read."""
        entry = self.entries.get(path)
        if entry is None:
            return None
        number, size, mtime, digest = entry
        try:
            row, info = _stat_row(path)
        except OSError:
            return None
        if not stat.S_ISREG(info.st_mode) or info.st_size != size:
            return None
        if info.st_mtime_ns // 1000 == mtime:
            return number, None
        try:
            if info.st_size > WHOLE_READ:
                now = _hash(path, info.st_size)
            else:
                now = hashlib.sha256(_read_bytes(path, info.st_size)).hexdigest()
        except OSError:
            return None
        if now != digest:
            return None
        return number, row["mtime"]


def iter_catalog(
    paths: _Paths,
    client: Any = None,
    *,
    jobs: int = 1,
    top: int = DEFAULT_TOP,
    states: bool = False,
    previous: "Union[str, os.PathLike[str], pyarrow.Table, None]" = None,
    previous_states: "Union[str, os.PathLike[str], pyarrow.Table, None]" = None,
    batch_size: int = DEFAULT_BATCH,
    skip: Iterable[str] = (),
    on_skip: Any = None,
    thumbnails: Optional[str] = None,
    stats: Optional[dict] = None,
) -> Iterator[CatalogBatch]:
    """Catalogues every file under `paths` (folders, walked in name order,
    and files), yielding a ``CatalogBatch`` per `batch_size` files, in the
    order of the files, as they are read: the caller holds one batch at a
    time, however many files there are.

    Files are read in `jobs` local processes, or, given `client` (a
    ``dask.distributed.Client``), as tasks of its cluster, a batch of files
    each. Every file is read by content, whatever its name; one that does not
    read is a row with its error text and never stops the run. Names
    starting with "." are left out, and so are the files in `skip`; links to
    folders are followed once each (a loop ends there); `on_skip(path,
    why)` hears of what is neither file nor folder and of folders that could
    not be listed.

    `previous`, an earlier catalogue (a table, or the path of its Parquet
    file, which need not exist), saves work: a file whose size and
    modification time (else SHA-256) are those of its earlier row keeps that
    row unread; rows with an error are read again. With `states`, each batch
    also holds the count of every state of each file (`previous_states` is
    then the earlier long table, without which every file is read again).
    `top` is how many of the most common states a row lists. `stats`, a dict,
    is kept up to date with the counts "files", "read", "kept" and "failed".
    Needs pyarrow (``pip install tessra[catalog]``); raises ImportError
    naming it when it is missing."""
    pa = _pa()
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    if client is not None and not hasattr(client, "submit"):
        raise TypeError("client must be a dask.distributed Client or None")
    file_schema, long_schema = schema(), states_schema()
    earlier = _Earlier(_read_table(previous, COLUMNS))
    if states and earlier.table is not None:
        long_table = _read_table(previous_states, ["path", "state", "count"])
        # Without the states of kept files, every file is read again.
        earlier = _Earlier(earlier.table if long_table is not None else None, long_table)
    stats = stats if stats is not None else {}
    stats.update(files=0, read=0, kept=0, failed=0)
    arguments = (top, states, thumbnails)

    def plans():
        for chunk in _chunks(walk(paths, skip, on_skip), batch_size):
            plan = []
            for path in chunk:
                kept = earlier.unchanged(path)
                if kept is not None and thumbnails is not None:
                    # A picture that went missing is drawn again.
                    digest = earlier.entries[path][3]
                    if not os.path.exists(os.path.join(thumbnails, digest + ".png")) and _can_draw():
                        kept = None
                plan.append((path, kept))
            yield plan

    def to_read(plan):
        return [path for path, kept in plan if kept is None]

    plan_queue = collections.deque()

    def batches():
        for plan in plans():
            plan_queue.append(plan)
            yield to_read(plan)

    if client is not None:
        results = _dask_results(batches(), arguments, client)
    else:
        results = _local_results(batches(), arguments, max(int(jobs), 1))
    for result in results:
        plan = plan_queue.popleft()
        fresh = iter(result)
        old = iter(earlier.rows([kept[0] for _, kept in plan if kept is not None]))
        rows, long_rows = [], {"path": [], "state": [], "count": []}
        for path, kept in plan:
            if kept is None:
                row, counts = next(fresh)
                stats["read"] += 1
            else:
                row, counts = next(old), earlier.states_of(path) if states else None
                if kept[1] is not None:
                    row["mtime"] = kept[1]
                stats["kept"] += 1
            row.pop("_mtime_ns", None)
            stats["files"] += 1
            stats["failed"] += row["error"] is not None
            rows.append(row)
            for state, count in counts or ():
                long_rows["path"].append(path)
                long_rows["state"].append(state)
                long_rows["count"].append(count)
        files = pa.RecordBatch.from_pylist(rows, schema=file_schema)
        long = pa.RecordBatch.from_pydict(long_rows, schema=long_schema) if states else None
        yield CatalogBatch(files, long)


def _can_draw():
    import tessra

    if getattr(tessra, "render", None) is None:
        return False
    try:
        import PIL  # noqa: F401
    except ImportError:
        return False
    return True


def catalog(
    paths: _Paths,
    client: Any = None,
    *,
    jobs: int = 1,
    top: int = DEFAULT_TOP,
    previous: "Union[str, os.PathLike[str], pyarrow.Table, None]" = None,
    batch_size: int = DEFAULT_BATCH,
) -> "pyarrow.Table":
    """The catalogue of every file under `paths` as one ``pyarrow.Table``,
    one row per file: path, file_size, mtime, sha256, format, error (the text
    that kept the file from reading, else null), the box (min_x, min_y,
    min_z, size_x, size_y, size_z), blocks (not air), distinct_states,
    unknown_as_air, most_common (a list of {state, count}), block_entities
    and entities (how many) with block_entity_ids and entity_ids (lists of
    {id, count}), data_version, and the metadata name, author, description
    and created where the format has them. The facts are those ``tessra
    info --json`` gives. Files are read in `jobs` local processes, or as
    tasks of the Dask cluster of `client`; see ``iter_catalog`` for the
    rest, and for a catalogue too large to hold at once."""
    pa = _pa()
    batches = [b.files for b in iter_catalog(paths, client, jobs=jobs, top=top, previous=previous, batch_size=batch_size)]
    return pa.Table.from_batches(batches, schema=schema())


# Rows of a Parquet row group: batches are gathered up to this many before
# they are written, rather than one small group per batch.
GROUP_ROWS = 2048


class _Grouped:
    """A ParquetWriter fed batches, writing them a row group at a time."""

    def __init__(self, writer, rows):
        self.writer, self.rows, self.held = writer, rows, []

    def write_batch(self, batch):
        self.held.append(batch)
        if sum(b.num_rows for b in self.held) >= self.rows:
            self._flush()

    def _flush(self):
        if self.held:
            self.writer.write_table(_pa().Table.from_batches(self.held))
            self.held = []

    def close(self, written=True):
        if written:
            self._flush()
        self.held = []
        self.writer.close()


def write(
    paths,
    output,
    *,
    states_output=None,
    client=None,
    jobs=1,
    top=DEFAULT_TOP,
    batch_size=DEFAULT_BATCH,
    on_skip=None,
    on_batch=None,
    thumbnails=None,
):
    """Writes the catalogue to the Parquet file `output` (and the long table
    of states to `states_output`), batch by batch as they are read; an
    existing catalogue there is the previous one, whose rows of unchanged
    files are kept. Each file is written beside its target and renamed over
    it at the end, so a run that fails leaves the earlier catalogue as it was.
    Returns the counts: files, read, kept, failed."""
    _pa()  # says what to install when it is missing
    import pyarrow.parquet as pq

    stats: dict = {}
    skip = [output] + ([states_output] if states_output else [])
    temporaries = []

    def temporary(target):
        name = f"{target}.{os.getpid()}.tmp"
        temporaries.append((name, target))
        return name

    file_writer = _Grouped(pq.ParquetWriter(temporary(output), schema()), GROUP_ROWS)
    long_writer = None
    if states_output:
        long_writer = _Grouped(pq.ParquetWriter(temporary(states_output), states_schema()), 16 * GROUP_ROWS)
    try:
        for batch in iter_catalog(
            paths,
            client,
            jobs=jobs,
            top=top,
            states=states_output is not None,
            previous=output,
            previous_states=states_output,
            batch_size=batch_size,
            skip=skip,
            on_skip=on_skip,
            thumbnails=thumbnails,
            stats=stats,
        ):
            file_writer.write_batch(batch.files)
            if long_writer is not None:
                long_writer.write_batch(batch.states)
            if on_batch is not None:
                on_batch(batch, stats)
        file_writer.close()
        if long_writer is not None:
            long_writer.close()
        for name, target in temporaries:
            os.replace(name, target)
        temporaries.clear()
    finally:
        file_writer.close(written=False)
        if long_writer is not None:
            long_writer.close(written=False)
        for name, _ in temporaries:
            try:
                os.remove(name)
            except OSError:
                pass
    return stats


def connect(scheduler, workers=2):
    """A Dask client for `scheduler`: "local" starts a ``LocalCluster`` of
    `workers` processes; anything else is the address of a scheduler
    (``tcp://HOST:PORT``). Returns the client; closing it closes its cluster."""
    distributed = _require("distributed")
    if scheduler == "local":
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
        )
        client = distributed.Client(cluster)
        # Closing the client closes the cluster it started.
        client._tessra_cluster = cluster
        return client
    return distributed.Client(scheduler)


def disconnect(client):
    cluster = getattr(client, "_tessra_cluster", None)
    client.close()
    if cluster is not None:
        cluster.close()
