"""Entry point of the ``tessra`` command."""

import argparse
import json
import os
import sys

import tessra

from tessra.cli import notices
from tessra.cli.convert import KNOWN_EXTENSIONS, WRITABLE, convert_batch, convert_file, format_for
from tessra.cli.detect import NAMED_FORMATS, Failure, inspect
from tessra.cli.progress import Progress
from tessra.cli.render import add_parser as add_render_parser, run_render


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _version():
    text = f"tessra {tessra.__version__}"
    backend = getattr(tessra, "inflate_backend", None)
    if isinstance(backend, str):
        text += f" (inflate: {backend})"
    return text


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tessra",
        description="Inspect, convert, draw and catalogue Minecraft block schematics "
        "(TRQ, Sponge, Mojang structure, Litematica; MCEdit read only).",
    )
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    # Options both commands take.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--from", dest="from_kind", type=str.lower, choices=NAMED_FORMATS, metavar="FORMAT",
                        help="read the input as this format instead of detecting it: " + ", ".join(NAMED_FORMATS))
    said = common.add_mutually_exclusive_group()
    said.add_argument("-v", "--verbose", action="store_true",
                      help="also show the readers' notices (legacy blocks converted or unknown), after the file's name")
    said.add_argument("-q", "--quiet", action="store_true", help="show nothing but errors (and the report)")

    info = commands.add_parser(
        "info",
        parents=[common],
        help="show the format, box and block statistics of schematics",
        description="Show each file's detected format, its box, its number of "
        "non-air blocks (and of positions that became air because their block id is unknown), "
        "its distinct states, block entities, entities and data version, and its most common states.",
    )
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print a JSON list with one object per file")
    info.add_argument("--top", type=int, default=5, metavar="N", help="how many of the most common states to list (default 5)")

    convert = commands.add_parser(
        "convert",
        parents=[common],
        help="convert schematics to another format",
        description="Convert IN into OUT, or every IN into the folder given with -o. "
        "The output format is --to, or else the extension of OUT: "
        + KNOWN_EXTENSIONS
        + "; an extension that names "
        "another format than --to is refused. The input format is detected unless --from names it. "
        "Block entities and entities that the output format cannot hold are dropped with one line on "
        "stderr. Ctrl-C or SIGTERM stops the conversion and removes its temporary file.",
        usage="%(prog)s [-h] [--from FORMAT] [--to FORMAT] [--sponge-version N] [--no-preview] [-v | -q] [--progress] IN OUT\n"
        "       %(prog)s [-h] [--from FORMAT] --to FORMAT -o DIR [-j N] [--sponge-version N] [--no-preview] [-v | -q] [--progress] "
        "IN [IN ...]",
    )
    convert.add_argument("paths", nargs="+", metavar="IN [OUT]")
    convert.add_argument("--to", type=str.lower, choices=WRITABLE, metavar="FORMAT", help="output format: " + ", ".join(WRITABLE))
    convert.add_argument("-o", "--output-dir", metavar="DIR", help="convert every IN into DIR (created if missing), keeping its name with the new extension")
    convert.add_argument(
        "--sponge-version",
        type=int,
        choices=(2, 3),
        metavar="N",
        help="Sponge output version: 3 (the default) or 2, which older tools read",
    )
    convert.add_argument(
        "--no-preview",
        dest="preview",
        action="store_false",
        help="Litematica output: leave out the picture of the build that Litematica's file browser shows "
        "(a Litematica source's own picture is kept either way)",
    )
    convert.add_argument("-j", "--jobs", type=_positive, default=_cores(), metavar="N", help="with -o, how many files to convert at once (default: the number of cores)")
    convert.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    parser.convert_parser = convert
    from tessra.cli import catalog, gallery

    catalog.add_parser(commands, _cores())
    gallery.add_parser(commands, _cores())
    add_render_parser(commands, _positive, _cores)
    return parser


def _print_summary(summary, top, out, verbose=False):
    out.write(f"{summary.name}\n")
    out.write(f"  format:         {summary.format or 'unidentified (read by detection)'}\n")
    if summary.boundary is None:
        out.write("  box:            not available\n")
    else:
        (x, y, z), (dx, dy, dz) = summary.boundary
        out.write(f"  box:            {dx} x {dy} x {dz} from ({x}, {y}, {z})\n")
    out.write(f"  blocks:         {summary.blocks} non-air\n")
    unknown = summary.unknown_positions
    if unknown:
        line = f"  unknown ids:    {unknown} {'position' if unknown == 1 else 'positions'} became air"
        if verbose:
            line += ": ids " + ", ".join(map(str, summary.notices.unknown_ids))
        out.write(line + "\n")
    out.write(f"  states:         {len(summary.counts)} distinct\n")
    out.write(f"  block entities: {summary.block_entities}\n")
    out.write(f"  entities:       {summary.entities}\n")
    out.write(f"  data version:   {'none' if summary.data_version is None else summary.data_version}\n")
    ranked = summary.most_common(top)
    if ranked:
        out.write("  most common:\n")
        width = len(str(ranked[0][1]))
        for text, count in ranked:
            out.write(f"    {count:>{width}}  {text}\n")


def run_info(args, out, err):
    notices.show_notices(args.verbose)
    reports, failed = [], 0
    top = max(args.top, 0)
    for number, name in enumerate(args.files):
        try:
            summary = inspect(name, args.from_kind)
        except Failure as failure:
            failed += 1
            err.write(failure.line() + "\n")
            err.flush()
            reports.append({"file": name, "error": failure.message})
            continue
        if args.json:
            reports.append(summary.as_dict(top))
        else:
            if number:
                out.write("\n")
            _print_summary(summary, top, out, args.verbose)
            out.flush()
    if args.json:
        json.dump(reports, out, indent=2)
        out.write("\n")
    return 1 if failed else 0


def _writer_options(args, kind):
    """The keywords of ``save`` the options give; refuses those that do not
    apply to `kind`."""
    options = {}
    if args.sponge_version is not None:
        if kind != "sponge":
            raise Failure("--sponge-version", f"applies to sponge output only, not {kind}")
        options["version"] = args.sponge_version
    if not args.preview:
        if kind != "litematic":
            raise Failure("--no-preview", f"applies to litematic output only, not {kind}")
        options["preview"] = False
    return options


def run_convert(args, err):
    show = args.progress or (not args.quiet and err.isatty())
    display = Progress(err, show, delay=0.0 if args.progress else 0.5)
    notices.show_notices(args.verbose, display.note)
    if args.output_dir is None:
        source, output = args.paths
        try:
            kind = format_for(output, args.to)
            options = _writer_options(args, kind)
            notes = convert_file(source, output, kind, display, args.from_kind, options)
        except Failure as failure:
            display.clear()
            err.write(failure.line() + "\n")
            return 1
        finally:
            display.clear()
        for note in notes:
            display.note(note)
        return 0
    try:
        options = _writer_options(args, args.to)
    except Failure as failure:
        err.write(failure.line() + "\n")
        return 1
    failed = convert_batch(
        args.paths, args.output_dir, args.to, args.jobs, display, args.from_kind, args.verbose, options
    )
    if failed:
        err.write(f"tessra: {failed} of {len(args.paths)} conversions failed\n")
    return 1 if failed else 0


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "convert":
        if args.output_dir is None and len(args.paths) != 2:
            parser.convert_parser.error("needs IN and OUT, or -o DIR to convert several files")
        if args.output_dir is not None and args.to is None:
            parser.convert_parser.error("-o DIR needs --to FORMAT")
        if args.quiet and args.progress:
            parser.convert_parser.error("-q/--quiet and --progress exclude each other")
    notices.handle_termination()
    try:
        if args.command == "info":
            return run_info(args, sys.stdout, sys.stderr)
        if args.command in ("catalog", "gallery"):
            return args.run(args, sys.stdout, sys.stderr)
        if args.command == "render":
            return run_render(args, sys.stderr)
        return run_convert(args, sys.stderr)
    except KeyboardInterrupt:
        sys.stderr.write("\ntessra: interrupted\n")
        return 130
    except notices.Terminated:
        notices.die_of_termination()
        return 143  # reached only if the signal could not end the process
    except BrokenPipeError:
        # Whoever read the report went away: drop what is left of it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1


if __name__ == "__main__":
    sys.exit(main())
