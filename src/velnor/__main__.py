"""``python -m velnor``: the command line (see velnor.cli)."""

from velnor.cli import main

raise SystemExit(main())
