"""The three descriptions of every function of the extension agree: the stub
(quenlith_runtime.pyi, what type checkers and editors read), the doc string's
text signature (what ``help`` and ``inspect`` show) and the binding's
parameter table (what a call is actually bound by).

The table is read through binding errors alone, which come before any
argument is converted, so no probe ever reaches the store."""

from __future__ import annotations

import ast
import pathlib
import re
from collections.abc import Callable
from typing import NamedTuple

import pytest

import quenlith
import quenlith.quenlith_runtime as extension
from quenlith import Runtime

STUB = ast.parse(pathlib.Path(quenlith.__file__).with_name("quenlith_runtime.pyi").read_text())
STUB_CLASS = next(node for node in STUB.body if isinstance(node, ast.ClassDef) and node.name == "Runtime")
STUB_METHODS = {node.name: node for node in STUB_CLASS.body if isinstance(node, ast.FunctionDef)}
STUB_FUNCTIONS = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}

# The first methods' text signatures are kept as they were first published;
# the keyword-only parameters added since are in the stub and the binding only.
KEYWORDS_BEYOND_THE_DOC_STRING = {
    "__new__": ["busy_timeout_ms", "replay_at", "embedder", "reembed", "embed_on_record", "reranker", "create"],
    "record": ["metadata"],
    "query": ["kind", "since", "until", "include_forgotten", "after"],
}
# Not bound by a parameter table: `__exit__` takes the interpreter's *exc_info,
# which the stub spells out as the three values a `with` block passes.
NOT_BOUND_BY_A_TABLE = {"__exit__"}
NOT_IN_THE_STUB = {"_sweep_pausing"}  # a hook for the tests, no part of the interface
NOT_A_PARAMETER = "_not_a_parameter_of_any_function"


class Parameter(NamedTuple):
    name: str
    keyword_only: bool
    default: str | None  # the default's source text, None when required


def parameters_of(function: ast.FunctionDef, method: bool) -> list[Parameter]:
    arguments = function.args
    assert not arguments.posonlyargs and arguments.vararg is None and arguments.kwarg is None, function.name
    positional = arguments.args[1:] if method else arguments.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    listed = [
        Parameter(a.arg, False, None if d is None else ast.unparse(d)) for a, d in zip(positional, defaults)
    ]
    listed += [
        Parameter(a.arg, True, None if d is None else ast.unparse(d))
        for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)
    ]
    return listed


def text_signature_parameters(signature: str, method: bool) -> list[Parameter]:
    """The parameters of a text signature such as "($self, a, b=1, *, c=None)"."""
    source = f"def f{signature.replace('$self', 'self').replace('$type', 'self')}: pass"
    function = ast.parse(source).body[0]
    assert isinstance(function, ast.FunctionDef)
    return parameters_of(function, method)


def public_methods() -> list[str]:
    return [
        name
        for name, value in vars(Runtime).items()
        if callable(value) and name not in NOT_IN_THE_STUB and name != "__new__"
    ]


def stub_parameters(name: str) -> list[Parameter]:
    return parameters_of(STUB_METHODS[name], method=True)


def documented_parameters(name: str) -> list[Parameter]:
    if name == "__new__":
        signature = Runtime.__text_signature__
        return text_signature_parameters(signature, method=False)
    signature = getattr(Runtime, name).__text_signature__
    assert signature is not None, f"{name} has no text signature in its doc string"
    return text_signature_parameters(signature, method=True)


# --- stub and doc strings ----------------------------------------------------------


def test_every_method_is_in_the_stub_and_nothing_else():
    assert set(STUB_METHODS) == set(public_methods()) | {"__new__"}
    assert set(STUB_FUNCTIONS) == {"policies", "events_to_index", "recorded_policy"}


@pytest.mark.parametrize("name", public_methods())
def test_the_stub_documents_each_method_as_the_module_does(name):
    assert ast.get_docstring(STUB_METHODS[name]) == getattr(Runtime, name).__doc__


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_the_stub_documents_each_function_as_the_module_does(name):
    function = getattr(extension, name)
    assert ast.get_docstring(STUB_FUNCTIONS[name]) == function.__doc__
    assert parameters_of(STUB_FUNCTIONS[name], method=False) == text_signature_parameters(
        function.__text_signature__, method=False
    )


def bound_by_a_table() -> list[str]:
    return [name for name in ["__new__", *public_methods()] if name not in NOT_BOUND_BY_A_TABLE]


@pytest.mark.parametrize("name", bound_by_a_table())
def test_the_stub_has_the_parameters_of_the_text_signature(name):
    stubbed = stub_parameters(name)
    documented = documented_parameters(name)
    beyond = KEYWORDS_BEYOND_THE_DOC_STRING.get(name, [])
    # Names, order, keyword-only or not, and defaults, as the doc string has them...
    assert stubbed[: len(documented)] == documented
    # ...and after them only the keyword-only parameters the doc string leaves out.
    assert [p.name for p in stubbed[len(documented) :]] == beyond
    assert all(p.keyword_only and p.default is not None for p in stubbed[len(documented) :])


# --- the binding's parameter tables --------------------------------------------------


@pytest.fixture(scope="module")
def runtime(tmp_path_factory):
    with Runtime(str(tmp_path_factory.mktemp("signatures") / "memory.db")) as rt:
        yield rt


def binding_error(call: Callable[..., object], *args: object, **kwargs: object) -> str:
    with pytest.raises(TypeError) as raised:
        call(*args, **kwargs)
    return str(raised.value)


def callable_of(runtime: Runtime, name: str) -> Callable[..., object]:
    return Runtime if name == "__new__" else getattr(runtime, name)


SENTINEL = object()


@pytest.mark.parametrize("name", bound_by_a_table())
def test_the_binding_takes_the_parameters_of_the_stub(runtime, name):
    call = callable_of(runtime, name)
    stubbed = stub_parameters(name)
    positional = [p for p in stubbed if not p.keyword_only]
    too_many = binding_error(call, *[SENTINEL] * 17)
    if not stubbed:
        assert re.search(r"takes no arguments \(17 given\)$", too_many), too_many
        return
    # How many may come by position, how many must, and the name it reports.
    required = sum(p.default is None for p in stubbed)
    wording = (
        f"takes {len(positional)} positional argument{'' if len(positional) == 1 else 's'}"
        if required == len(positional)
        else f"takes from {required} to {len(positional)} positional arguments"
    )
    assert too_many == f"Runtime.{name}() {wording} but 17 were given"
    # Each parameter by its name: a positional one at its place, so that the
    # keyword collides with the value given by position; a keyword-only one
    # accepted, so that binding stops at the unknown keyword after it.
    for index, parameter in enumerate(stubbed):
        given = [SENTINEL] * (index + 1) if not parameter.keyword_only else []
        message = binding_error(call, *given, **{parameter.name: SENTINEL, NOT_A_PARAMETER: SENTINEL})
        expected = (
            f"got an unexpected keyword argument '{NOT_A_PARAMETER}'"
            if parameter.keyword_only
            else f"got multiple values for argument '{parameter.name}'"
        )
        assert message == f"Runtime.{name}() {expected}", parameter
    if required:
        names = [p.name for p in stubbed if p.default is None]
        message = binding_error(call)
        assert message.startswith(f"Runtime.{name}() missing {required} required positional argument")
        assert all(f"'{n}'" in message for n in names), message
