"""The --embedder option of the dashboard and the MCP server."""

import argparse

import pytest

import pets_embedder
from quenlith.embedder_option import embedder_option


@pytest.mark.parametrize(
    "text, expected",
    [("none", None), ("default", "default"), ("pets_embedder:pets", pets_embedder.pets)],
)
def test_a_named_embedder_is_what_the_runtime_takes(text, expected):
    assert embedder_option(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("minilm", "expected 'default', 'none' or MODULE:NAME"),
        ("pets_embedder:", "expected 'default', 'none' or MODULE:NAME"),
        (":pets", "expected 'default', 'none' or MODULE:NAME"),
        ("no_such_module_here:pets", "cannot import 'no_such_module_here'"),
        ("pets_embedder:cats", "'pets_embedder' has no 'cats'"),
        ("pets_embedder:not_an_embedder", "is neither a function of a list of texts nor an object"),
    ],
)
def test_a_bad_name_is_a_usage_error(text, message):
    with pytest.raises(argparse.ArgumentTypeError, match=message):
        embedder_option(text)
