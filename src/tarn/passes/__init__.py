"""Compiler passes. ``base`` is the framework; the others are native modules."""
