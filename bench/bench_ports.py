"""The loopback ports of a bench written in Python: taken from the range the
bench is given (BENCH_PORT_COUNT ports from BENCH_PORT_BASE), as bench/lib.sh
takes them, so that it never meets a client the user runs or another bench."""
import os
import socket
import sys

# The port the agent API takes unless it is moved (src/agent_context).
AGENT_API_DEFAULT_PORT = 17651


def bench_port(k):
    """The k-th port of the range; ends the bench when that cannot serve."""
    base = int(os.environ.get("BENCH_PORT_BASE", "61000"))
    count = int(os.environ.get("BENCH_PORT_COUNT", "16"))
    port = base + k
    if not 0 <= k < count or port > 65535:
        sys.exit(f"bench: port {k} is past the range given ({count} from BENCH_PORT_BASE={base})")
    if port == AGENT_API_DEFAULT_PORT:
        sys.exit(f"bench: BENCH_PORT_BASE={base} covers the agent API's default port {port}; give another")
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            sys.exit(f"bench: port {port} (BENCH_PORT_BASE={base} + {k}) is held already; give another BENCH_PORT_BASE")
    return port
