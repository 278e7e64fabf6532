"""The command line: `studio --api-only ...` serves; the other commands are the managed tool's."""

import sys

from vozev import home, tool


def _serve(args):
    host, port = "127.0.0.1", 8888
    i = 0
    while i < len(args):
        if args[i] == "-H" and i + 1 < len(args):
            host = args[i + 1]
            i += 2
        elif args[i] == "-p" and i + 1 < len(args):
            port = int(args[i + 1])
            i += 2
        else:
            i += 1
    from vozev.server import serve
    return serve(host, port)


def _provision():
    import os
    import time
    from vozev import faults
    log = faults.text("provision_log")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write("%d\n" % os.getpid())
    if faults.on("provision_hang"):
        time.sleep(faults.number("provision_hang"))
    if faults.on("provision_fail"):
        sys.stderr.write("\nprovisioning broke: the studio folder is read-only\n\n")
        return 1
    home.write_secret()
    return 0


def main(argv):
    rest = argv[1:]
    if argv[:1] == ["studio"] and "--api-only" in rest:
        return _serve(rest)
    tool.note_invocation(argv)
    if not argv or argv[0] in ("-h", "--help"):
        return tool.help_command()
    if argv[0] != "studio":
        sys.stderr.write("unknown command: %s\n%s" % (argv[0], tool.USAGE))
        return 2
    if rest[:1] == ["provision-desktop-auth"]:
        return _provision()
    if rest[:1] == ["desktop-capabilities"] and "--json" in rest:
        return tool.desktop_capabilities()
    if rest[:1] == ["update"]:
        from vozev import update
        return update.run()
    sys.stderr.write(tool.USAGE)
    return 2
