"""Sphinx configuration of the tolvar2 documentation (make docs)."""

import tolvar2

project = "tolvar2"
author = "the tolvar2 developers"
copyright = "the tolvar2 developers"
release = tolvar2.__version__.split()[0]
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.intersphinx"]
intersphinx_mapping = {}
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": True}
# Native callables expose their real signatures (text signatures, read by
# inspect); the call forms at the head of their docstrings stay as text.
autodoc_docstring_signature = False
autodoc_typehints = "none"

html_theme = "alabaster"
html_static_path = []
exclude_patterns = ["_build"]
