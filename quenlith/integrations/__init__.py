"""Quenlith as the memory of agent frameworks.

Each framework has a module of its own that imports the framework, installed
with the extra of the same name: ``pip install 'quenlith[langgraph]'`` for
:mod:`quenlith.integrations.langgraph`.
"""
