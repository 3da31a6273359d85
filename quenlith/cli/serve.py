"""mcp: the memory served to an agent host over the Model Context Protocol."""

from __future__ import annotations

import argparse

from .. import mcp_server
from ..embedder_option import add_embedder_option
from .common import Commands, InputError, UsageError


def cmd_mcp(args: argparse.Namespace) -> int:
    if args.db is None:
        raise UsageError("mcp needs --db PATH: an MCP host starts the server in a directory of its own choosing")
    try:
        return mcp_server.run(str(args.db), args.policy, args.allow_forget, embedder=args.embedder)
    except ImportError as missing:  # the semantic extra, for --embedder default
        raise InputError(str(missing)) from missing


def add_commands(commands: Commands) -> None:
    mcp = commands.add("mcp", cmd_mcp, "serve the memory to an MCP host (agent, IDE) on stdin and stdout",
                 "Serve the memory over the Model Context Protocol on stdin and stdout, for an MCP host to start "
                 "as a subprocess: tools to remember, recall, sweep and read statistics, and resources with the "
                 "tier counts and the salience distribution. Needs --db and the mcp package (quenlith[mcp]).")
    mcp.add_argument("--allow-forget", action="store_true",
                     help="offer the destructive 'forget' tool, which deletes memories for good")
    add_embedder_option(mcp)
