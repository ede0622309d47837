"""What the framework sessions (flask, django, starlette) share: sealing a
session into a cookie and ending it in a ledger. Not public."""
