"""Example apps of the encrypted cookie sessions, one per framework."""
