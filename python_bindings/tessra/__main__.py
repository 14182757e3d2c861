"""``python -m tessra``: the ``tessra`` command."""
import sys

from tessra.cli.main import main

sys.exit(main())
