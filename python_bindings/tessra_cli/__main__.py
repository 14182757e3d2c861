import sys

from tessra_cli.main import main

sys.exit(main())
