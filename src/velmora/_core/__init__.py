"""The native core of velmora: thirteen extension modules.

Nothing is imported here; each module is imported where it is used.
"""
