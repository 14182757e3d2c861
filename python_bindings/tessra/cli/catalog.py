"""The ``catalog`` command: a Parquet table of every schematic under folders."""

import os

from tessra.cli.progress import Progress


def add_common(parser, cores):
    """The options ``catalog`` and ``gallery`` share."""
    from tessra.cli.main import _positive

    parser.add_argument("paths", nargs="+", metavar="DIR", help="folders (and files) to catalogue")
    parser.add_argument(
        "-j",
        "--jobs",
        type=_positive,
        default=cores,
        metavar="N",
        help="how many files to read at once: local processes, or the workers of --scheduler local (default: the number of cores)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="read on a Dask cluster: tcp://HOST:PORT of its scheduler, or 'local' for a LocalCluster of -j worker processes",
    )
    parser.add_argument("--top", type=int, default=10, metavar="N", help="how many of the most common states each row lists (default 10)")
    said = parser.add_mutually_exclusive_group()
    said.add_argument("-q", "--quiet", action="store_true", help="show nothing but errors")
    said.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")


def add_parser(commands, cores):
    parser = commands.add_parser(
        "catalog",
        help="write a Parquet table describing every schematic under folders",
        description="Read every file under the folders (all formats, found by content) and write one Parquet "
        "row per file: path, size, modification time, SHA-256, format or the error that kept it from reading, "
        "box, non-air blocks, distinct states, the most common states, block entities and entities by id, data "
        "version and metadata (name, author, description, created). An existing table at -o is the previous "
        "run's: only files whose size and modification time (then hash) changed are read again. Files whose "
        "names start with '.' are left out. Needs pyarrow (and Dask for --scheduler): pip install tessra[catalog].",
    )
    add_common(parser, cores)
    parser.add_argument("-o", "--output", required=True, metavar="FILE", help="the Parquet file to write")
    parser.add_argument("--states", metavar="FILE", help="also write every file's count of every state, one row per (path, state, count)")
    parser.set_defaults(run=run)
    return parser


def open_client(args, err):
    """The Dask client the options ask for, or None for local processes."""
    if args.scheduler is None:
        return None
    from tessra import cataloguing

    return cataloguing.connect(args.scheduler, args.jobs)


def catalogue(args, output, states_output, err, thumbnails=None):
    """Writes the catalogue the options describe; returns its counts, or
    None after saying why it could not be written."""
    from tessra import cataloguing

    show = args.progress or (not args.quiet and err.isatty())
    display = Progress(err, show, delay=0.0 if args.progress else 0.5)

    def skipped(path, why):
        if not args.quiet:
            display.note(f"tessra: {path}: skipped: {why}")

    def advanced(batch, stats):
        if display.due():
            failed = f" ({stats['failed']} failed)" if stats["failed"] else ""
            display.draw(f"cataloguing  {stats['files']} files{failed}")

    client = None
    try:
        client = open_client(args, err)
        return cataloguing.write(
            args.paths,
            output,
            states_output=states_output,
            client=client,
            jobs=args.jobs,
            top=max(args.top, 0),
            on_skip=skipped,
            on_batch=advanced,
            thumbnails=thumbnails,
        )
    except ImportError as error:
        err.write(f"tessra: {error}\n")
    except OSError as error:
        err.write(f"tessra: {error.filename or output}: {error.strerror or error}\n")
    finally:
        display.clear()
        if client is not None:
            cataloguing.disconnect(client)
    return None


def report(stats, where, err):
    err.write(
        f"tessra: catalogued {stats['files']} files into {where}: {stats['read']} read, "
        f"{stats['kept']} unchanged, {stats['failed']} with errors\n"
    )


def run(args, out, err):
    directory = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(directory):
        err.write(f"tessra: {args.output}: no such folder: {directory}\n")
        return 1
    stats = catalogue(args, args.output, args.states, err)
    if stats is None:
        return 1
    if not args.quiet:
        report(stats, args.output, err)
    return 0
