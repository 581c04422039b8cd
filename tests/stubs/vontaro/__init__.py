"""Test-only stand-in for the sibling data-science package (never installed)."""
