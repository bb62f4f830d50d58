"""The .pyi stubs of the compiled modules say what the modules' parameter
tables say: the same functions in the same order, and for each the same
parameters, in order, with the same defaults (the text signatures are made
from the tables)."""

import ast
import importlib
import inspect
import pathlib

import pytest

import brellix

MODULES = ["_pairgrid", "_atomblock", "_extxyz", "_neighbors"]


def stub_of(name):
    path = pathlib.Path(brellix.__file__).with_name(f"{name}.pyi")
    return ast.parse(path.read_text())


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def stub_parameters(function):
    args = function.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    return [(a.arg, None if d is None else ast.literal_eval(d))
            for a, d in zip(args.args, defaults)]


def runtime_parameters(function):
    return [(p.name, None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(function).parameters.values()]


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_the_parameter_tables(name):
    module = importlib.import_module(f"brellix.{name}")
    tree = stub_of(name)
    assert stub_all(tree) == module.__all__
    stubs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert sorted(stubs) == sorted(module.__all__)
    for function in module.__all__:
        runtime = getattr(module, function)
        assert stub_parameters(stubs[function]) == runtime_parameters(runtime), function
        kinds = {p.kind for p in inspect.signature(runtime).parameters.values()}
        assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}, function
