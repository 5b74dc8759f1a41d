"""Documents' commands as shown.py finds them: cases run what readers see."""
import os
import re

import shown
from harness import fail, read


def readme_section(source, heading):
    """The text of the README's section HEADING."""
    readme = read(os.path.join(source, "README.md")).decode()
    match = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    return match.group(1) if match else fail(f"README.md has no section {heading}")


def shown_commands(source, heading, doc="README.md"):
    """The commands of DOC's section HEADING."""
    try:
        return shown.commands(read(os.path.join(source, doc)).decode(), heading, doc)
    except shown.Unshown as error:
        fail(str(error))


def shown_command(source, heading, start, doc="README.md"):
    """The command of DOC's section HEADING that begins with START."""
    commands = [line for line in shown_commands(source, heading, doc) if line.startswith(start)]
    return commands[0] if commands else fail(f"{doc}'s {heading} has no command {start}...")
