"""What several record tests check against."""
import re

ALPHABET = "23456789ABCDEFGHIJKLMNPQRSTVWXYZ"
ID_FORM = re.compile(f"[{ALPHABET}]{{8,16}}")
